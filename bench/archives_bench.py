# SPDX-License-Identifier: MIT
"""scripts/bench's archives section, run by Debian's /usr/bin/python3 with
QOR_LIBRARY at the release build's library: qor-probe --archives --check
on tar shards of photos against `tar -xOf SHARD >/dev/null`, and
qor.scan(archives=True, check=True) against reading the same members with
tarfile alone; a plain shard and a gzipped one, in the page cache. The
four ways run in turn, round after round. Each shard holds the photos,
over and over, up to its size, as img2dataset writes them (NNNNNNNNN.jpg).
Prints the section's method and table in Markdown; appends its goals'
rows to GOALS.

usage: archives_bench.py ROUNDS GOALS PLAIN_BYTES GZIP_BYTES QOR_PROBE PHOTO..."""

import gzip
import io
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from typing import Callable, Dict, List, Tuple

import qor

# Reads of the members through tarfile, as a loader's would be.
READ_SIZE = 128 * 1024
GOAL = 1.2

MinMedian = Tuple[float, float]


def make_shard(photos: List[bytes], size: int, compress: bool) -> Tuple[bytes, int, int]:
    """A tar file of the photos in turn, as many as reach size bytes of
    them; gzipped (level 6) if compress. Its bytes, its members and its
    size as a tar file."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        total, members = 0, 0
        while total < size:
            data = photos[members % len(photos)]
            info = tarfile.TarInfo(f"{members:09d}.jpg")
            info.size, info.mtime = len(data), 0
            tar.addfile(info, io.BytesIO(data))
            total += len(data)
            members += 1
    data = out.getvalue()
    return (gzip.compress(data, 6) if compress else data), members, len(data)


def spawned(words: List[str]) -> Callable[[], None]:
    def run() -> None:
        subprocess.run(words, stdout=subprocess.DEVNULL, check=True)

    return run


def tarfile_alone(path: str) -> Callable[[], None]:
    def run() -> None:
        with tarfile.open(path, mode="r|*") as tar:
            for info in tar:
                member = tar.extractfile(info)
                if member is not None:
                    while member.read(READ_SIZE):
                        pass

    return run


def qor_scan(path: str) -> Callable[[], None]:
    def run() -> None:
        for record in qor.scan([path], archives=True, check=True):
            assert record["verdict"] == "whole", record

    return run


def in_turn(rounds: int, ways: Dict[str, Callable[[], None]]) -> Dict[str, MinMedian]:
    """Each way's seconds, min and median, the ways in turn, round after round."""
    times: Dict[str, List[float]] = {name: [] for name in ways}
    for _ in range(rounds):
        for name, way in ways.items():
            start = time.perf_counter()
            way()
            times[name].append(time.perf_counter() - start)
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def ratio(a: MinMedian, b: MinMedian) -> MinMedian:
    return a[0] / b[0], a[1] / b[1]


def ms(values: MinMedian) -> str:
    return f"{values[0] * 1000:.1f} / {values[1] * 1000:.1f}"


def main() -> None:
    rounds, goals, plain_bytes, gzip_bytes, tool = sys.argv[1:6]
    photos = [open(p, "rb").read() for p in sys.argv[6:]]
    cpus = ", ".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    probe = [os.path.abspath(tool), "--archives", "--check", "-q"]
    rows, goal_rows = [], []
    with tempfile.TemporaryDirectory() as folder:
        for compress, size in ((False, int(plain_bytes)), (True, int(gzip_bytes))):
            data, members, tar_size = make_shard(photos, size, compress)
            path = os.path.join(folder, "shard.tar" + (".gz" if compress else ""))
            with open(path, "wb") as out:
                out.write(data)
            # The ways must agree that every member is whole before their
            # times mean anything.
            subprocess.run(probe + [path], check=True)
            qor_scan(path)()
            figures = in_turn(int(rounds), {
                "tar": spawned(["tar", "-xOf", path]),
                "probe": spawned(probe + [path]),
                "tarfile": tarfile_alone(path),
                "scan": qor_scan(path),
            })
            shard = f"plain tar shard of {tar_size / 1e6:.0f} MB"
            if compress:
                shard = f"gzipped tar shard of {tar_size / 1e6:.0f} MB ({len(data) / 1e6:.0f} MB gzipped)"
            to_tar, to_tarfile = ratio(figures["probe"], figures["tar"]), ratio(figures["scan"], figures["tarfile"])
            rows.append(f"| {shard} | {members:,} | {ms(figures['tar'])} | {ms(figures['probe'])} "
                        f"| {to_tar[0]:.2f} / {to_tar[1]:.2f} | {ms(figures['tarfile'])} | {ms(figures['scan'])} "
                        f"| {to_tarfile[0]:.2f} / {to_tarfile[1]:.2f} |")
            for job, r in ((f"`qor-probe --archives --check` / `tar -xOf SHARD >/dev/null`, {shard}", to_tar),
                           (f"`qor.scan(archives=True, check=True)` / the members read with `tarfile` alone, {shard}",
                            to_tarfile)):
                met = "yes" if r[1] <= GOAL else "no"
                goal_rows.append(f"| {job} | ≤ {GOAL} | {r[0]:.2f} | {r[1]:.2f} | - | {met} |\n")
    with open(goals, "a") as out:
        out.writelines(goal_rows)
    print(f"`bench/archives_bench.py` on CPUs {cpus} (taskset), with {sys.executable} (Python {sys.version.split()[0]}):")
    print(f"{rounds} rounds of four ways in turn over each shard, in the page cache: `tar -xOf SHARD` and")
    print(f"`{' '.join(['qor-probe'] + probe[1:])} SHARD`, spawned with their output to /dev/null, and in the process,")
    print(f"each member read through `tarfile.open(SHARD, mode=\"r|*\")` in reads of {READ_SIZE // 1024} KiB, and")
    print("`qor.scan([SHARD], archives=True, check=True)`, every member whole. Times are ms")
    print("for the whole shard (min / median); ratios of the mins and of the medians.")
    print()
    print("| shard | members | `tar -xOf` ms | `qor-probe --archives --check` ms | / `tar -xOf` "
          "| `tarfile` alone ms | `qor.scan(archives=True, check=True)` ms | / `tarfile` alone |")
    print("|---|---|---|---|---|---|---|---|")
    print(*rows, sep="\n")


if __name__ == "__main__":
    main()
