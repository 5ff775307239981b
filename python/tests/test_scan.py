# SPDX-License-Identifier: MIT
"""scan: one record per path, in input order, on threads, probed or
checked, with the tool's fields; the input read as the records are taken."""

import errno
import itertools
import json
import os
import threading
from pathlib import Path
from typing import Dict, Iterator, List, Union

import pytest

import qor
from qor import _library, _scan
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
        {"path": jpeg, "verdict": "whole", "size": size, "end": size - 8, "trailing": {"size": 8, "kind": "other"}},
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


def scanned_within(paths: List[str], seconds: float, **options: object) -> List[dict]:
    """The records of paths, checked by default, from a thread that a wait
    for ever cannot keep the test from ending."""
    records: List[dict] = []
    options = options or {"check": True}
    thread = threading.Thread(target=lambda: records.extend(qor.scan(paths, **options)), daemon=True)  # type: ignore[arg-type]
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


def test_a_batch_naming_a_descriptor_is_read_by_the_calling_thread_in_its_turn(tree: Path) -> None:
    """The workers' tables of descriptors are their own: a name that means
    one of the caller's is read with the caller's table, and the records
    keep their order around it."""
    files = names_in(tree)[: _scan.BATCH] * 3
    # The check reads a pipe to its end: the image's pipe has its writer
    # closed; the other's write end is named.
    reader, writer = os.pipe()
    unread, open_writer = os.pipe()
    try:
        named = [f"/dev/fd/{open_writer}", f"/proc/self/fd/{reader}"]
        os.write(writer, (CORPUS_DIR / "greyscale.jpg").read_bytes())
        os.close(writer)
        records = scanned_within(files[:-1] + named + files, 20, check=True, workers=8)
    finally:
        for fd in (reader, unread, open_writer):
            os.close(fd)
    checker = _scan.checker_for(True, False, None)
    one_at_a_time = [_scan.path_record(path, checker) for path in files]
    assert records[: len(files) - 1] + records[len(files) + 1 :] == one_at_a_time[:-1] + one_at_a_time
    written, read = records[len(files) - 1 : len(files) + 1]
    assert written == {"path": named[0], "verdict": "error", "error": "not read: a descriptor not open for reading"}
    assert read["path"] == named[1] and read["size"] is None and read["verdict"] == "whole"


def test_a_worker_thread_has_a_table_of_descriptors_of_its_own(tmp_path: Path) -> None:
    """own_descriptors, which each of scan's workers runs first: of the
    caller's descriptors the thread has standard input, output and error
    alone, and those that it opens are not the caller's."""
    reader, writer = os.pipe()
    seen: Dict[str, object] = {}

    def worker() -> None:
        _scan.own_descriptors()
        seen["error"] = os.fstat(2).st_ino
        try:
            os.fstat(reader)
        except OSError as failure:
            seen["reader"] = failure.errno
        fd = os.open(tmp_path / "opened", os.O_RDONLY | os.O_CREAT)
        seen["opened"] = (fd, os.fstat(fd).st_ino)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    try:
        assert seen["error"] == os.fstat(2).st_ino and seen["reader"] == errno.EBADF
        fd, inode = seen["opened"]  # type: ignore[misc]
        try:
            here = os.fstat(fd).st_ino
        except OSError:
            here = None
        assert here != inode
    finally:
        os.close(reader)
        os.close(writer)


def test_a_scan_holds_none_of_the_callers_descriptors_open(tree: Path) -> None:
    """A pipe's write end that the caller closes during a scan is closed:
    its reader sees the end at once, not data still to come."""
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    try:
        records = qor.scan(names_in(tree)[:100] * 20, check=True)
        next(records)  # its worker has started, and read a batch
        os.close(writer)
        assert os.read(reader, 1) == b""
        assert len(list(records)) == 100 * 20 - 1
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


def kinds_of_file(folder: Path) -> List[Union[str, bytes]]:
    """A name of every kind that a batch meets: files of 0, 1 and 2 bytes,
    whole, cut and damaged images, one that is not JPEG, a name that is not
    UTF-8, a FIFO, a device, a folder, a missing file."""
    whole = (CORPUS_DIR / "greyscale.jpg").read_bytes()
    files = {
        "empty": b"",
        "one": b"\xff",
        "two": b"\xff\xd8",
        "whole.jpg": whole,
        "cut.jpg": whole[: len(whole) // 2],
        "damaged.jpg": whole[:-200] + whole[-2:],
        "ring.png": (SAMPLES_DIR / "ring.png").read_bytes(),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    odd = os.fsencode(folder) + b"/\xff\xfe odd.jpg"
    with open(odd, "wb") as out:
        out.write(whole)
    os.mkfifo(folder / "fifo")
    (folder / "folder").mkdir()
    named: List[Union[str, bytes]] = [str(folder / name) for name in files]
    return named + [odd, folder / "fifo", "/dev/null", str(folder / "folder"), str(folder / "missing")]


LEVELS = [{}, {"check": True}, {"deep": True}]


@pytest.mark.parametrize("level", LEVELS, ids=["probe", "check", "deep"])
def test_batches_give_the_records_of_one_file_at_a_time(tmp_path: Path, level: Dict[str, bool]) -> None:
    """Batches that span errors, and more names than one batch holds: the
    records of the library's batch are those of a file at a time."""
    kinds = kinds_of_file(tmp_path)
    paths = kinds * (_scan.BATCH // len(kinds) + 2)
    checker = _scan.checker_for(level.get("check", False), level.get("deep", False), None)
    one_at_a_time = [_scan.path_record(path, checker) for path in paths]
    for workers in (1, 8):
        assert scanned_within(paths, 20, workers=workers, **level) == one_at_a_time


@pytest.mark.parametrize("level", LEVELS, ids=["probe", "check", "deep"])
def test_batches_of_regular_files_alone_give_the_records_of_one_file_at_a_time(
    tmp_path: Path, level: Dict[str, bool]
) -> None:
    """Batches whose files are all regular and read, none whole: their
    records are made a field at a time, and are those of a file at a time."""
    kinds_of_file(tmp_path)
    plain = [str(tmp_path / name) for name in ("empty", "one", "two", "cut.jpg", "ring.png")]
    paths = plain * (_scan.BATCH // len(plain) + 2)
    checker = _scan.checker_for(level.get("check", False), level.get("deep", False), None)
    one_at_a_time = [_scan.path_record(path, checker) for path in paths]
    assert {record["verdict"] for record in one_at_a_time} > {"not jpeg"}
    assert scanned_within(paths, 20, workers=4, **level) == one_at_a_time


def test_batch_records(tmp_path: Path) -> None:
    kinds = kinds_of_file(tmp_path)
    probed = {record["path"]: record for record in qor.scan(kinds)}
    checked = {record["path"]: record for record in qor.scan(kinds, check=True)}
    deep = {record["path"]: record for record in qor.scan(kinds, deep=True)}
    folder = str(tmp_path)
    for name, size, probe, check in (("empty", 0, "not jpeg", "not jpeg"), ("one", 1, "not jpeg", "not jpeg"),
                                     ("two", 2, "jpeg", "truncated")):
        path = f"{folder}/{name}"
        assert probed[path] == {"path": path, "verdict": probe, "size": size}
        assert checked[path] == {"path": path, "verdict": check, "size": size}
    assert checked[f"{folder}/damaged.jpg"]["verdict"] == "whole" and deep[f"{folder}/damaged.jpg"]["verdict"] == "corrupt"
    assert deep[f"{folder}/damaged.jpg"]["decoded"]["mcus"] < deep[f"{folder}/damaged.jpg"]["decoded"]["total"]
    assert checked[os.fsdecode(os.fsencode(folder) + b"/\xff\xfe odd.jpg")]["verdict"] == "whole"
    for records in (probed, checked, deep):
        assert records[f"{folder}/folder"] == {"path": f"{folder}/folder", "verdict": "error", "error": "Is a directory"}
        assert records[f"{folder}/fifo"]["error"] == "not read: a FIFO"


def test_a_file_gone_between_listing_and_opening_is_an_error_record(tmp_path: Path) -> None:
    names = [tmp_path / f"{n}.jpg" for n in range(3)]
    for name in names:
        name.write_bytes((CORPUS_DIR / "greyscale.jpg").read_bytes())

    def listed() -> Iterator[str]:
        for name in names:
            yield str(name)
        names[1].unlink()

    assert [record.get("error", record["verdict"]) for record in qor.scan(listed(), check=True)] == [
        "whole", "No such file or directory", "whole"]


def test_a_batch_is_one_call_into_the_library(monkeypatch: pytest.MonkeyPatch, tree: Path) -> None:
    assert _library.files_joined, "the library under test has jpg_check_files_joined"
    calls: List[int] = []
    batch = _library.lib.jpg_check_files_joined

    def counted(names: bytes, count: int, *rest: object) -> int:
        assert names.count(b"\0") == count
        calls.append(count)
        return batch(names, count, *rest)  # type: ignore[no-any-return]

    monkeypatch.setattr(_library.lib, "jpg_check_files_joined", counted)
    names = names_in(tree)[:50]
    one_at_a_time = [_scan.path_record(path, None) for path in names]
    long = names * 400
    assert list(qor.scan(long, workers=4)) == one_at_a_time * 400
    assert sum(calls) == len(long) and max(calls) == _scan.BATCH


def paced(seconds_a_file: float) -> "_scan._Pace":
    pace = _scan._Pace()
    if seconds_a_file:
        pace.add(1000, 1000 * seconds_a_file)
    return pace


@pytest.mark.parametrize("seconds_a_file, least", [(0, _scan.SHARED_BATCH), (1e-6, 1000), (1e-3, _scan.SHARED_BATCH)])
def test_batches_grow_then_shrink_to_what_the_pace_allows(seconds_a_file: float, least: int) -> None:
    workers = 4
    count = 5 * workers * _scan.AHEAD * _scan.BATCH + 7
    sizes = [len(batch) for batch in _scan._batches(iter(range(count)), workers, paced(seconds_a_file))]
    assert sum(sizes) == count
    # The workers' first batches grow from a quarter of BATCH, one each,
    # to BATCH; once the end is read, batches shrink to the least that the
    # pace allows, then the rest.
    ramp = [_scan.BATCH * n // workers for n in range(1, workers + 1)]
    assert sizes[:workers] == ramp and max(sizes) == _scan.BATCH
    rest = sizes[workers:]
    assert rest == sorted(rest, reverse=True)
    assert min(rest[:-1]) == least and rest[-1] <= least


def test_paths_fewer_than_the_workers_hold_are_shared_among_them() -> None:
    workers, count = 4, 650
    batches = list(_scan._batches(iter(range(count)), workers, paced(0)))
    assert [path for batch in batches for path in batch] == list(range(count))
    assert len(batches) > workers and max(map(len, batches)) <= -(-count // workers)


def test_a_library_without_the_joined_batch_gets_the_names_as_an_array(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    paths = kinds_of_file(tmp_path) * 3
    joined = list(qor.scan(paths, check=True, workers=2))
    monkeypatch.setattr(_library, "files_joined", False)
    monkeypatch.delattr(_library.lib, "jpg_check_files_joined")
    assert list(qor.scan(paths, check=True, workers=2)) == joined
