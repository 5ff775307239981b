# SPDX-License-Identifier: MIT
"""The Dask scan on a real cluster: a distributed.LocalCluster of worker
processes on 127.0.0.1 checks a tree that aiohttp serves on 127.0.0.1,
through fsspec's HTTP filesystem; the records equal qor-probe --check
--json's of the same tree."""

import asyncio
import json
import os
import threading
from pathlib import Path
from typing import Iterator, List

import pytest

pytest.importorskip("dask", reason="the Dask scan needs python3-dask")
import dask.bag  # noqa: E402
from aiohttp import web  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import qor.dask  # noqa: E402
from conftest import tool_records  # noqa: E402


@pytest.fixture(scope="module")
def served(tree: Path) -> Iterator[str]:
    """The tree served over HTTP on a port of 127.0.0.1; yields its URL."""
    loop = asyncio.new_event_loop()
    app = web.Application()
    app.router.add_static("/", tree)
    runner = web.AppRunner(app)
    loop.run_until_complete(runner.setup())
    site = web.TCPSite(runner, "127.0.0.1", 0)
    loop.run_until_complete(site.start())
    port = runner.addresses[0][1]
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{port}"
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


def test_a_cluster_checks_a_served_tree_as_the_tool_does(client: Client, served: str, tree: Path, tool: str) -> None:
    names = sorted(os.listdir(tree))[::4] + ["missing"]
    urls = [f"{served}/{name}" for name in names]
    bag = qor.dask.check(urls, block_size=1024)  # a few pieces per object
    assert isinstance(bag, dask.bag.Bag) and bag.npartitions > 1
    assert bag.compute() == served_records(tool, tree, names, served)


def test_a_manifest_read_on_the_workers_and_written_as_json_lines(
    client: Client, served: str, tree: Path, tool: str, tmp_path: Path
) -> None:
    names = sorted(os.listdir(tree))[1::8]
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("".join(f"{served}/{name}\n" for name in names))
    urls = dask.bag.read_text(str(manifest), blocksize=4096).map(str.strip)
    qor.dask.check(urls).map(json.dumps).to_textfiles(str(tmp_path / "records" / "*.jsonl"))
    written = [
        json.loads(line) for part in sorted((tmp_path / "records").glob("*.jsonl"), key=lambda p: int(p.stem)) for line in part.open()
    ]
    assert written == served_records(tool, tree, names, served)


def test_a_failed_object_is_an_error_record_and_the_job_goes_on(client: Client, served: str) -> None:
    records = qor.dask.check([f"{served}/missing", "nosuchprotocol://x", f"{served}/ring.png"]).compute()
    assert records[0] == {"path": f"{served}/missing", "verdict": "error", "error": "No such file or directory"}
    assert records[1]["verdict"] == "error" and records[2]["verdict"] == "not jpeg"
