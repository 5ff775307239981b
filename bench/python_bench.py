# SPDX-License-Identifier: MIT
"""scripts/bench's Python section, run by Debian's /usr/bin/python3 with
QOR_LIBRARY at the release build's library: qor.check against Pillow's
full decode on the bench photos, the per-call cost of qor.is_jpeg on
bytes against filetype.guess, qor.scan at 1 and 8 workers, and the Dask
scan's records per second on a LocalCluster of 1 and of 4 worker processes
reading over HTTP on 127.0.0.1, against the older read of each object
(fsspec.open, then read). Prints the section in Markdown; appends its
goals' rows to GOALS.

usage: python_bench.py ROUNDS GOALS BIG_LIST SMALL_LIST MIX_DIR DASK_OBJECTS"""

import asyncio
import functools
import multiprocessing
import os
import statistics
import sys
import time
import timeit
from typing import Callable, Dict, Iterator, List, Sequence, Tuple

import filetype
import fsspec
from PIL import Image

import qor

Timings = Dict[str, List[float]]

# The mix's first files that scan goes over: enough to time, and few enough
# that the slower worker count does not hold the run up for minutes.
SCANNED = 20_000
# The HTTP servers of the Dask scan's objects, one process each.
SERVERS = 6
# The objects of the Dask scan's untimed first run of each way.
WARM_UP = 200


def in_turn(rounds: int, ways: Dict[str, Callable[[], object]]) -> Timings:
    """Seconds of each way's run, the ways in turn, round after round."""
    times: Timings = {name: [] for name in ways}
    for _ in range(rounds):
        for name, way in ways.items():
            start = time.perf_counter()
            way()
            times[name].append(time.perf_counter() - start)
    return times


def min_median(values: Sequence[float], scale: float = 1.0) -> Tuple[float, float]:
    return min(values) * scale, statistics.median(values) * scale


def ratio(times: Timings, a: str, b: str) -> Tuple[float, float]:
    return min(times[a]) / min(times[b]), statistics.median(times[a]) / statistics.median(times[b])


def cell(pair: Tuple[float, float], form: str = "{:.1f}") -> str:
    return f"{form.format(pair[0])} / {form.format(pair[1])}"


def decode_all(photos: List[str]) -> None:
    for photo in photos:
        with Image.open(photo) as image:
            image.load()


def check_all(photos: List[str]) -> None:
    for photo in photos:
        assert qor.check(photo) is qor.Verdict.WHOLE


def photos_rows(rounds: int, sets: Dict[str, List[str]], goals: str) -> Iterator[str]:
    yield "| photos | `qor.check` ms per photo (min / median) | Pillow `Image.open().load()` ms per photo (min / median) | check / Pillow (min) | check / Pillow (median) | Pillow / check (median) |"
    yield "|---|---|---|---|---|---|"
    for label, photos in sets.items():
        times = in_turn(rounds, {"check": lambda: check_all(photos), "pillow": lambda: decode_all(photos)})
        r = ratio(times, "check", "pillow")
        per = 1000 / len(photos)
        yield f"| {label} | {cell(min_median(times['check'], per), '{:.2f}')} | {cell(min_median(times['pillow'], per))} | {r[0]:.4f} | {r[1]:.4f} | {1 / r[1]:.0f}× |"
        with open(goals, "a") as out:
            met = "yes" if r[1] <= 0.02 else "no"
            out.write(f"| `qor.check` / Pillow's `Image.open().load()`, {label} | ≤ 0.02 (50× faster) | {r[0]:.4f} | {r[1]:.4f} | - | {met} |\n")


def goal_row(goals: str, job: str, target: str, r: Tuple[float, float], met: bool) -> None:
    with open(goals, "a") as out:
        out.write(f"| {job} | {target} | {r[0]:.2f} | {r[1]:.2f} | - | {'yes' if met else 'no'} |\n")


def call_rows(rounds: int, goals: str) -> Iterator[str]:
    """ns per call of qor.is_jpeg, of filetype.guess and of qor.check on
    the same bytes, against a slice compare and an empty Python call: the
    ways in turn, round after round, 100,000 calls each."""
    data = b"\xff\xd8\xff\xe0" + bytes(60)
    calls = 100_000

    def nothing(data: bytes) -> bool:
        return True

    statements: Dict[str, Callable[[], object]] = {
        "`qor.is_jpeg(data)`, 64 bytes": lambda: qor.is_jpeg(data),
        "`filetype.guess(data)`, the same bytes": lambda: filetype.guess(data),
        "`qor.check(data)`, the same bytes (a truncated image: the checker's start, feed and end)": lambda: qor.check(data),
        "`data[:2] == b'\\xff\\xd8'`, for scale": lambda: data[:2] == b"\xff\xd8",
        "a Python function that returns True, for scale": lambda: nothing(data),
    }
    assert qor.is_jpeg(data) and filetype.guess(data).mime == "image/jpeg"
    timers = {name: timeit.Timer(statement) for name, statement in statements.items()}
    times = in_turn(rounds, {name: functools.partial(timer.timeit, calls) for name, timer in timers.items()})
    is_jpeg, guess = list(statements)[:2]
    r = ratio(times, is_jpeg, guess)
    goal_row(goals, "`qor.is_jpeg(data)` / `filetype.guess(data)`, 64 bytes beginning FF D8 FF E0", "≤ 0.5", r,
             r[1] <= 0.5)
    yield f"| call | ns per call (min / median of {rounds} rounds of {calls:,}) | / `filetype.guess` (median) |"
    yield "|---|---|---|"
    for name, seconds in times.items():
        ns = min_median(seconds, 1e9 / calls)
        yield f"| {name} | {cell(ns, '{:.0f}')} | {statistics.median(seconds) / statistics.median(times[guess]):.2f} |"


def scan_rows(rounds: int, names: List[str], photos: List[str], goals: str) -> Iterator[str]:
    yield "| job | workers=1 ms (min / median) | workers=8 ms (min / median) | speed-up (min) | speed-up (median) |"
    yield "|---|---|---|---|---|"
    jobs = {
        f"probe {len(names):,} small files": (names, False),
        f"check {len(names):,} small files": (names, True),
        f"check {len(photos)} photos of 100-300 KB": (photos, True),
    }
    for label, (paths, check) in jobs.items():
        ways = {f"w{n}": (lambda n=n: sum(1 for _ in qor.scan(paths, check=check, workers=n))) for n in (1, 8)}
        times = in_turn(rounds, ways)
        r = ratio(times, "w1", "w8")
        yield f"| {label} | {cell(min_median(times['w1'], 1000))} | {cell(min_median(times['w8'], 1000))} | {r[0]:.2f} | {r[1]:.2f} |"
        if paths is names:
            with open(goals, "a") as out:
                met = "yes" if 1 / r[1] <= 0.15 else "no"
                out.write(f"| `qor.scan` workers=8 / workers=1, {label} | ≤ 0.15 | {1 / r[0]:.2f} | {1 / r[1]:.2f} | - | {met} |\n")


def serve_forever(folder: str, ports: "multiprocessing.Queue[int]") -> None:
    """Serves folder's files over HTTP on a port of 127.0.0.1, which it puts
    on ports: /ROUND/NAME is the file NAME, whatever ROUND is."""
    from aiohttp import web

    async def file(request: web.Request) -> web.FileResponse:
        return web.FileResponse(os.path.join(folder, request.match_info["name"]))

    loop = asyncio.new_event_loop()
    app = web.Application()
    app.router.add_get("/{round}/{name}", file)
    runner = web.AppRunner(app, access_log=None)
    loop.run_until_complete(runner.setup())
    loop.run_until_complete(web.TCPSite(runner, "127.0.0.1", 0).start())
    ports.put(runner.addresses[0][1])
    loop.run_forever()


def older_record(url: str) -> Dict[str, object]:
    """The older way's record of one object: opened through fsspec (a HEAD
    for its size, then a GET), read whole, and its bytes checked."""
    with fsspec.open(url, "rb") as source:
        data = source.read()
    return {"path": url, "verdict": qor.check(data).value, "size": len(data)}


def dask_rows(rounds: int, mix: str, names: List[str], goals: str) -> Iterator[str]:
    """The objects are served by SERVERS processes, so that the server is
    not what is measured; each way of each round asks for them under new
    URLs (a folder that the server ignores), which neither fsspec nor the
    cluster has seen: not a query, which fsspec.open would take for a glob
    and look for with a GET of its own. The two ways' bags are made alike:
    from_sequence of the URLs, mapped, then repartitioned the same. Before
    the rounds each way runs once, untimed, over the first WARM_UP objects,
    so that the workers' imports and connections, which the ways share,
    are made by neither way's timed run."""
    from dask.bag import Bag, from_sequence
    from distributed import Client, LocalCluster

    import qor.dask

    ports: "multiprocessing.Queue[int]" = multiprocessing.Queue()
    servers = [multiprocessing.Process(target=serve_forever, args=(mix, ports), daemon=True) for _ in range(SERVERS)]
    for server in servers:
        server.start()
    bases = [f"http://127.0.0.1:{ports.get()}" for _ in servers]
    asked = iter(range(1 << 30))

    def urls(count: int = len(names)) -> List[str]:
        tag = next(asked)
        return [f"{bases[i % len(bases)]}/{tag}/{name}" for i, name in enumerate(names[:count])]

    yield "| worker processes (1 thread each) | records | `qor.dask.check` s (min / median) | records per second (median) | older read s (min / median) | records per second (median) | `qor.dask.check` / older, records per second (min / median) |"
    yield "|---|---|---|---|---|---|---|"
    for workers in (1, 4):
        with LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster, Client(cluster):
            bags: Dict[str, Callable[[List[str]], Bag]] = {
                "dask": qor.dask.check,
                "older": lambda listed: from_sequence(listed).map(older_record),
            }
            for made in bags.values():
                made(urls(WARM_UP)).compute()
            times: Timings = {way: [] for way in bags}
            for _ in range(rounds):
                for way, made in bags.items():
                    bag = made(urls()).repartition(npartitions=4 * workers)
                    start = time.perf_counter()
                    records = bag.compute()
                    times[way].append(time.perf_counter() - start)
                    assert len(records) == len(names)
                    assert sum(record["verdict"] == "error" for record in records) == 0
            speed = ratio(times, "older", "dask")
            goal_row(goals, f"`qor.dask.check` / the older read (`fsspec.open(url, \"rb\")`, `.read()`, `qor.check`), records per second, "
                     f"{workers} worker process{'es' if workers > 1 else ''}", "≥ 1.8", speed, speed[1] >= 1.8)
            per_second = {way: f"{len(names) / statistics.median(t):,.0f}" for way, t in times.items()}
            yield (f"| {workers} | {len(names):,} | {cell(min_median(times['dask']), '{:.2f}')} | {per_second['dask']} "
                   f"| {cell(min_median(times['older']), '{:.2f}')} | {per_second['older']} | {cell(speed, '{:.2f}')} |")
    for server in servers:
        server.terminate()
        server.join()


def main() -> None:
    rounds, goals, big_list, small_list, mix, dask_objects = sys.argv[1:]
    big = open(big_list).read().split("\n")[:-1]
    small = open(small_list).read().split("\n")[:-1]
    names = sorted(os.listdir(mix), key=int)
    count = int(rounds)
    dask_rounds = max(2, count // 2)
    print("## Python: the package qor")
    print()
    print(f"`bench/python_bench.py` with {sys.executable} (Python {sys.version.split()[0]}), Pillow {Image.__version__},")
    print(f"filetype {filetype.__version__}, fsspec {fsspec.__version__}; {count} rounds with the ways in turn ({dask_rounds} for the Dask")
    print("scan); times of whole loops in one process, or of a whole bag's compute.")
    print()
    print("### `qor.check` against Pillow's full decode")
    print()
    print(*photos_rows(count, {f"{len(big)} photos of 4-6 MB": big, f"{len(small)} photos of 100-300 KB": small}, goals), sep="\n")
    print()
    print("### The cost of one call")
    print()
    print("On the same 64 bytes: FF D8 FF E0 (a start-of-image and an APP0 marker), then zeros. Ratios of medians.")
    print()
    print(*call_rows(count, goals), sep="\n")
    print()
    print("### `qor.scan` on threads")
    print()
    print(f"Paths in {os.path.dirname(mix)} (the mix of small files, the photos), warm cache; `qor.scan`")
    print("yields the records of one batch of paths after another, each from one of its threads.")
    print()
    print(*scan_rows(count, [os.path.join(mix, name) for name in names[:SCANNED]], small, goals), sep="\n")
    print()
    print("### The Dask scan")
    print()
    print(f"`qor.dask.check` over {int(dask_objects):,} files of the mix served by aiohttp on 127.0.0.1 ({SERVERS} server")
    print("processes), each fetched in one GET through fsspec's HTTP file system, by a")
    print("`distributed.LocalCluster` on 127.0.0.1, against the older read of each object, on the same")
    print("cluster from the same servers, in a bag made alike (`from_sequence` of the URLs, repartitioned")
    print("to 4 partitions a worker): `fsspec.open(url, \"rb\")` (a HEAD for the object's size), `.read()`")
    print("(a GET), then `qor.check` on the bytes. The two ways in turn, round after round, with")
    print("URLs new to both each time. Not timed: the cluster's start, and a first run of each way over")
    print(f"{WARM_UP} of the objects, in which the workers import what the ways need and connect to the servers.")
    print()
    print(*dask_rows(dask_rounds, mix, names[: int(dask_objects)], goals), sep="\n")
    print()


if __name__ == "__main__":
    main()
