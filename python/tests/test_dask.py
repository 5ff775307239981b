# SPDX-License-Identifier: MIT
"""The Dask scan on a real cluster: a distributed.LocalCluster of worker
processes on 127.0.0.1 checks a tree that aiohttp serves on 127.0.0.1,
through fsspec's HTTP filesystem; the records equal qor-probe --check
--json's of the same tree, each object fetched in one GET; failures of an
object are its record, failures of the setup fail the job; a stalled
server is given up on after the timeout."""

import asyncio
import collections
import importlib.metadata
import importlib.util
import json
import os
import re
import socket
import threading
import tomllib
from pathlib import Path
from typing import Counter, Iterator, List, Tuple

import pytest

pytest.importorskip("dask", reason="the Dask scan needs python3-dask")
import dask.bag  # noqa: E402
from aiohttp import web  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import qor  # noqa: E402
import qor.dask  # noqa: E402
import fsspec  # noqa: E402
from qor._scan import error_record  # noqa: E402
from conftest import ROOT, tool_records  # noqa: E402
from jpeg_trailers import trailed_files  # noqa: E402


@pytest.fixture(scope="module")
def served(tree: Path) -> Iterator[Tuple[str, Counter[str]]]:
    """The tree served over HTTP on a port of 127.0.0.1; yields its URL and
    the count of the requests that the server has had, by method."""
    requests: Counter[str] = collections.Counter()

    @web.middleware
    async def count(request: web.Request, handler: object) -> web.StreamResponse:
        requests[request.method] += 1
        return await handler(request)  # type: ignore[operator, no-any-return]

    loop = asyncio.new_event_loop()
    app = web.Application(middlewares=[count])
    app.router.add_static("/", tree)
    runner = web.AppRunner(app)
    loop.run_until_complete(runner.setup())
    site = web.TCPSite(runner, "127.0.0.1", 0)
    loop.run_until_complete(site.start())
    port = runner.addresses[0][1]
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{port}", requests
    asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result()
    loop.call_soon_threadsafe(loop.stop)
    thread.join()
    loop.close()


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with LocalCluster(
        n_workers=3, threads_per_worker=2, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster, Client(cluster) as client:
        yield client


def served_records(tool: str, tree: Path, names: List[str], base: str) -> List[dict]:
    """The tool's records of the names in the tree, each path as its URL."""
    return [{**record, "path": f"{base}/{record['path']}"} for record in tool_records(tool, names, tree)]


def test_a_cluster_checks_a_served_tree_as_the_tool_does(
    client: Client, served: Tuple[str, Counter[str]], tree: Path, tool: str
) -> None:
    base, requests = served
    names = sorted(os.listdir(tree))[::4] + ["missing"]
    urls = [f"{base}/{name}" for name in names]
    requests.clear()
    bag = qor.dask.check(urls, block_size=1024)  # storage options reach the file system
    assert isinstance(bag, dask.bag.Bag) and bag.npartitions > 1
    assert bag.compute() == served_records(tool, tree, names, base)
    assert requests == {"GET": len(urls)}  # one request an object, no HEAD


def test_a_manifest_read_on_the_workers_and_written_as_json_lines(
    client: Client, served: Tuple[str, Counter[str]], tree: Path, tool: str, tmp_path: Path
) -> None:
    base = served[0]
    names = sorted(os.listdir(tree))[1::8]
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("".join(f"{base}/{name}\n" for name in names))
    urls = dask.bag.read_text(str(manifest), blocksize=4096).map(str.strip)
    qor.dask.check(urls).map(json.dumps).to_textfiles(str(tmp_path / "records" / "*.jsonl"))
    written = [
        json.loads(line) for part in sorted((tmp_path / "records").glob("*.jsonl"), key=lambda p: int(p.stem)) for line in part.open()
    ]
    assert written == served_records(tool, tree, names, base)


def test_the_deep_check_on_a_cluster_gives_the_records_of_a_deep_scan(
    client: Client, served: Tuple[str, Counter[str]], tree: Path
) -> None:
    base = served[0]
    names = sorted(os.listdir(tree))[2::5]
    want = [{**record, "path": f"{base}/{name}"} for name, record in zip(names, qor.scan([tree / n for n in names], deep=True))]
    assert qor.dask.check([f"{base}/{name}" for name in names], deep=True).compute() == want
    assert any("decoded" in record for record in want)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
@pytest.mark.parametrize("reject_trailing", [False, True], ids=["kept", "rejected"])
def test_what_follows_the_image_in_the_records(tmp_path: Path, reject_trailing: bool) -> None:
    """Files followed by images, a video, a zip... (tests/jpeg_trailers.py),
    through fsspec's local file system: the records of qor.scan."""
    paths = []
    for name, file in trailed_files().items():
        paths.append(tmp_path / name)
        paths[-1].write_bytes(file.data)
    urls = [f"file://{path}" for path in paths]
    got = qor.dask.check(urls, reject_trailing=reject_trailing).compute(scheduler="sync")
    scanned = qor.scan(paths, check=True, reject_trailing=reject_trailing)
    assert got == [{**record, "path": url} for url, record in zip(urls, scanned)]
    assert any(record["verdict"] == "rejected" for record in got) is reject_trailing


def refused_url() -> str:
    """A URL of a port of 127.0.0.1 that nothing listens on."""
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    return f"http://127.0.0.1:{port}/a.jpg"


def test_a_failed_object_is_an_error_record_that_tells_its_cause(
    client: Client, served: Tuple[str, Counter[str]], tree: Path
) -> None:
    base = served[0]
    refused = refused_url()
    assert qor.dask.check([f"{base}/missing", refused, f"{base}/ring.png"]).compute() == [
        {"path": f"{base}/missing", "verdict": "error", "error": "No such file or directory"},
        {"path": refused, "verdict": "error", "error": "Connection refused"},
        {"path": f"{base}/ring.png", "verdict": "not jpeg", "size": (tree / "ring.png").stat().st_size},
    ]


def test_an_error_wrapped_by_fsspec_is_told_by_its_cause() -> None:
    """fsspec's open() asks for the object's size first, and wraps a refused
    connection in FileNotFoundError(url): a record tells the cause."""
    with pytest.raises(FileNotFoundError) as raised:
        fsspec.open(refused_url(), "rb").open()
    assert error_record("x", raised.value) == {"path": "x", "verdict": "error", "error": "Connection refused"}


@pytest.mark.skipif(importlib.util.find_spec("s3fs") is not None, reason="s3fs, S3's driver, is installed here")
@pytest.mark.parametrize("url, error", [("nosuchprotocol://bucket/a.jpg", ValueError), ("s3://bucket/a.jpg", ImportError)])
def test_a_setup_error_fails_the_job_at_once(client: Client, served: Tuple[str, Counter[str]], url: str, error: type) -> None:
    urls = [f"{served[0]}/ring.png", url, url]
    with pytest.raises(error):
        qor.dask.check(urls)
    # Met by the workers, in a Bag of URLs that the client never sees.
    with pytest.raises(error):
        qor.dask.check(dask.bag.from_sequence(urls, npartitions=1)).compute()


@pytest.fixture
def stalled() -> Iterator[str]:
    """A URL of a server on 127.0.0.1 that takes connections (the kernel's
    backlog does) and never answers."""
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        yield f"http://127.0.0.1:{server.getsockname()[1]}/a.jpg"


def test_a_stalled_server_is_given_up_on_after_the_timeout(client: Client, stalled: str, served: Tuple[str, Counter[str]]) -> None:
    bag = qor.dask.check([stalled, f"{served[0]}/ring.png"], timeout=1)
    # Bounded, so that a fetch that waits for ever fails the test, not hangs it.
    records = client.compute(bag).result(timeout=120)
    assert records[0] == {"path": stalled, "verdict": "error", "error": "Connection timed out"}
    assert records[1]["verdict"] == "not jpeg"


def test_the_dask_extra_brings_what_http_needs() -> None:
    """What fsspec's HTTP file system needs, as fsspec's own http extra
    names it, is among the distributions that qor[dask] installs."""
    extra = tomllib.loads((ROOT / "python" / "pyproject.toml").read_text())["project"]["optional-dependencies"]["dask"]
    installed = set()
    for requirement in extra:
        match = re.match(r"([A-Za-z0-9_.-]+)(?:\[([^\]]*)\])?", requirement)
        assert match
        installed.add(match.group(1).lower())
        for extra_name in filter(None, (match.group(2) or "").split(",")):
            installed |= set(requirements_of(match.group(1), extra_name.strip()))
    http = requirements_of("fsspec", "http")
    assert http and set(http) <= installed


def requirements_of(distribution: str, extra: str) -> List[str]:
    """The names of the distributions that distribution's extra adds."""
    names = []
    for requirement in importlib.metadata.requires(distribution) or []:
        if re.search(rf"""extra\s*==\s*['"]{re.escape(extra)}['"]""", requirement):
            names.append(re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower())  # type: ignore[union-attr]
    return names
