# SPDX-License-Identifier: MIT
"""scan: one record per path, in input order, on threads, probed or
checked, with the tool's fields; the input read as the records are taken."""

import itertools
import json
import os
import threading
from pathlib import Path
from typing import List

import pytest

import qor
from conftest import CORPUS_DIR, SAMPLES_DIR, tool_records


def names_in(folder: Path) -> List[str]:
    return [str(folder / name) for name in sorted(os.listdir(folder))]


def test_probe_records_equal_the_tools(tool: str, tree: Path, tmp_path: Path) -> None:
    odd = tmp_path / os.fsdecode(b"\xff odd\nname \\ \x01.jpg")
    odd.write_bytes((CORPUS_DIR / "greyscale.jpg").read_bytes())
    paths = names_in(tree)[:200] + [str(odd), str(tmp_path / "missing"), str(tmp_path)]
    for workers in (1, 8):
        assert list(qor.scan(paths, workers=workers)) == tool_records(tool, paths, check=False)


def test_records_in_input_order_at_any_worker_count(tree: Path) -> None:
    paths = names_in(tree) + ["missing"]
    one = list(qor.scan(paths, check=True, workers=1))
    assert [record["path"] for record in one] == paths
    for workers in (2, 8, 32):
        assert list(qor.scan(paths, check=True, workers=workers)) == one


def test_record_fields() -> None:
    jpeg, png, missing = str(CORPUS_DIR / "trailing_bytes.jpg"), str(SAMPLES_DIR / "ring.png"), "missing"
    size = os.path.getsize(jpeg)
    assert list(qor.scan([jpeg, png, missing], check=True)) == [
        {"path": jpeg, "verdict": "whole", "size": size, "end": size - 8},
        {"path": png, "verdict": "not jpeg", "size": os.path.getsize(png)},
        {"path": missing, "verdict": "error", "error": "No such file or directory"},
    ]
    assert list(json.dumps(record) for record in qor.scan([jpeg])) == [json.dumps({"path": jpeg, "verdict": "jpeg", "size": size})]


def test_a_pipe_has_no_size() -> None:
    reader, writer = os.pipe()
    os.write(writer, (CORPUS_DIR / "greyscale.jpg").read_bytes())
    os.close(writer)
    try:
        [record] = qor.scan([f"/dev/fd/{reader}"], check=True)
    finally:
        os.close(reader)
    assert record["verdict"] == "whole" and record["size"] is None and isinstance(record["end"], int)


def scanned_within(paths: List[str], seconds: float) -> List[dict]:
    """The records of paths, from a thread that a wait for ever cannot keep
    the test from ending."""
    records: List[dict] = []
    thread = threading.Thread(target=lambda: records.extend(qor.scan(paths, check=True)), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"scan of {paths} still waits"
    return records


def test_fifos_and_devices_by_name_are_not_read_and_never_waited_for(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert scanned_within([str(fifo), "/dev/null"], 10) == [
        {"path": str(fifo), "verdict": "error", "error": "not read: a FIFO"},
        {"path": "/dev/null", "verdict": "error", "error": "not read: a character device"},
    ]


def test_a_descriptor_named_is_read_unless_open_for_writing_only() -> None:
    reader, writer = os.pipe()
    try:
        [record] = scanned_within([f"/dev/fd/{writer}"], 10)
        assert record == {"path": f"/dev/fd/{writer}", "verdict": "error", "error": "not read: a descriptor not open for reading"}
        os.write(writer, (CORPUS_DIR / "greyscale.jpg").read_bytes())
        os.close(writer)
        [record] = scanned_within([f"/proc/self/fd/{reader}"], 10)
        assert record["verdict"] == "whole"
    finally:
        os.close(reader)


def test_paths_are_read_as_records_are_taken() -> None:
    endless = itertools.cycle([str(CORPUS_DIR / "greyscale.jpg"), "missing"])
    records = list(itertools.islice(qor.scan(endless, workers=4), 10))
    assert [record["verdict"] for record in records] == ["jpeg", "error"] * 5


def test_bytes_names_are_recorded_as_the_tool_writes_them(tmp_path: Path) -> None:
    name = os.fsencode(tmp_path) + b"/\xff\xfe.jpg"
    with open(name, "wb") as out:
        out.write((CORPUS_DIR / "greyscale.jpg").read_bytes())
    [record] = qor.scan([name], check=True)
    assert os.fsencode(record["path"]) == name  # type: ignore[arg-type]


def test_a_wrong_type_raises_typeerror() -> None:
    with pytest.raises(TypeError):
        list(qor.scan([42]))  # type: ignore[list-item]
    # One path, where an iterable of them is wanted, is not its characters.
    for one in ("a.jpg", b"a.jpg", Path("a.jpg")):
        with pytest.raises(TypeError):
            list(qor.scan(one))  # type: ignore[arg-type]


def test_a_path_no_file_can_have_raises_valueerror() -> None:
    for impossible in ("a\0.jpg", b"a\0.jpg", "\ud800.jpg"):
        with pytest.raises(ValueError):
            list(qor.scan([impossible]))


def test_workers_must_be_positive() -> None:
    with pytest.raises(ValueError):
        list(qor.scan(["a"], workers=0))
