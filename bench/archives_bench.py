# SPDX-License-Identifier: MIT
"""Archives: qor-probe --archives --check on tar shards of real photos
against `tar -xOf SHARD >/dev/null`, and qor.scan(archives=True,
check=True) against reading the same members with tarfile alone; plain
and gzipped shards, all in the page cache. Each figure is the min and the
median of RUNS runs, taken in turns.

  QOR_LIBRARY=build/release/libqor.so.1 /usr/bin/python3 bench/archives_bench.py \\
      build/release/tools/qor-probe [PHOTO...]

With no PHOTO, the photos of 100 KB and more that the machine's packages
ship under /usr/share. Each shard holds the photos, over and over, up to
SHARD_BYTES, as img2dataset writes them (NNNNNNNNN.jpg)."""

import gzip
import io
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

RUNS = 9
SHARD_BYTES = 128 << 20


def photos_under(root="/usr/share"):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if name.lower().endswith((".jpg", ".jpeg")) and os.path.isfile(path) and os.path.getsize(path) >= 100_000:
                found.append(path)
    return sorted(found)


def make_shard(photos, compress):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        total, i = 0, 0
        while total < SHARD_BYTES:
            data = photos[i % len(photos)]
            info = tarfile.TarInfo(f"{i:09d}.jpg")
            info.size, info.mtime = len(data), 0
            tar.addfile(info, io.BytesIO(data))
            total += len(data)
            i += 1
    data = out.getvalue()
    return (gzip.compress(data, 6) if compress else data), i


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def command(words):
    def run():
        subprocess.run(words, stdout=subprocess.DEVNULL, check=False)
    return run


def shell(script):
    def run():
        subprocess.run(["sh", "-c", script], check=True)
    return run


def tarfile_alone(path):
    def run():
        with tarfile.open(path, mode="r|*") as tar:
            for info in tar:
                data = tar.extractfile(info)
                if data is not None:
                    while data.raw.read(128 * 1024):
                        pass
    return run


def qor_scan(path):
    import qor

    def run():
        for record in qor.scan([path], archives=True, check=True):
            assert record["verdict"] == "whole", record
    return run


def measure(pairs):
    """Runs each (name, run) RUNS times, in turns; the min and median."""
    times = {name: [] for name, _ in pairs}
    for _ in range(RUNS):
        for name, run in pairs:
            times[name].append(seconds(run))
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def main():
    tool = os.path.abspath(sys.argv[1])
    photos = sys.argv[2:] or photos_under()
    images = [open(p, "rb").read() for p in photos]
    print(f"{len(photos)} photos, {sum(map(len, images)) / 1e6:.1f} MB: " + ", ".join(map(os.path.basename, photos)))
    with tempfile.TemporaryDirectory() as folder:
        for compress in (False, True):
            data, members = make_shard(images, compress)
            path = os.path.join(folder, "shard.tar" + (".gz" if compress else ""))
            with open(path, "wb") as f:
                f.write(data)
            check = subprocess.run([tool, "--archives", "--check", "-q", path])
            assert check.returncode == 0
            figures = measure([
                ("tar -xOf", shell(f"tar -xOf '{path}' >/dev/null")),
                ("qor-probe --archives --check", command([tool, "--archives", "--check", "-q", path])),
                ("tarfile alone", tarfile_alone(path)),
                ("qor.scan(archives=True, check=True)", qor_scan(path)),
            ])
            print(f"\n{os.path.basename(path)}: {members} members, {len(data) / 1e6:.1f} MB")
            for name, (low, middle) in figures.items():
                print(f"  {name:40s} min {low * 1000:8.1f} ms  median {middle * 1000:8.1f} ms")
            for ours, theirs in [("qor-probe --archives --check", "tar -xOf"),
                                 ("qor.scan(archives=True, check=True)", "tarfile alone")]:
                ratio_min = figures[ours][0] / figures[theirs][0]
                ratio_median = figures[ours][1] / figures[theirs][1]
                print(f"  {ours} / {theirs}: min {ratio_min:.2f}x, median {ratio_median:.2f}x (goal: at most 1.2x)")


if __name__ == "__main__":
    main()
