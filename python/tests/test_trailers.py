# SPDX-License-Identifier: MIT
"""What follows the first image: MPOs, a gain map, a Motion Photo, zero
padding, a zip, a script, the tail of an older image, other bytes, and
cut-short and damaged copies (tests/jpeg_trailers.py makes them), through
every way in: check on bytes, a path and file objects, the Checker in
pieces, scan on threads and in archives, whole_samples, is_whole; each
with and without reject_trailing, at both levels; the records equal
qor-probe's; and a library without the file check."""

import io
import os
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List

import pytest

import qor
from conftest import pipe, tool_records
import jpeg_trailers
from jpeg_trailers import Trailed, record_of, trailed_files
from qor import _library

FILES = trailed_files()
LEVELS = {"structure": False, "deep": True}


def verdict_of(file: Trailed, reject_trailing: bool) -> qor.Verdict:
    return qor.Verdict(jpeg_trailers.verdict_of(file, reject_trailing))


def without_decoded(record: qor.Record) -> Dict[str, Any]:
    return {field: value for field, value in record.items() if field != "decoded"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    made = tmp_path_factory.mktemp("trailed")
    for name, file in FILES.items():
        (made / name).write_bytes(file.data)
    return made


def test_the_table_is_what_the_files_hold() -> None:
    assert {file.kind for file in FILES.values()} >= {None, "zeros", "jpeg", "mp4", "zip", "script", "jpeg-tail", "other"}
    assert {file.verdict for file in FILES.values()} == {"whole", "truncated", "corrupt"}
    # The first image alone is whole in each file whose first image is,
    # unless its MPF index lists images that are not there.
    for file in FILES.values():
        if file.end is not None:
            indexed = file.data[6:10] == b"MPF\0"
            assert qor.check(file.data[: file.end]) is (qor.Verdict.TRUNCATED if indexed else qor.Verdict.WHOLE)


@pytest.mark.parametrize("deep", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("reject_trailing", [False, True], ids=["kept", "rejected"])
@pytest.mark.parametrize("name", FILES)
def test_check_on_bytes_paths_and_file_objects(folder: Path, name: str, reject_trailing: bool, deep: bool) -> None:
    file = FILES[name]
    expected = verdict_of(file, reject_trailing)
    sources = {
        "bytes": file.data,
        "memoryview": memoryview(bytearray(file.data)),
        "path": folder / name,
        "BytesIO": io.BytesIO(file.data),
        "buffered pipe": pipe(file.data, -1),
        "unbuffered pipe": pipe(file.data, 0),
    }
    for way, source in sources.items():
        assert qor.check(source, deep=deep, reject_trailing=reject_trailing) is expected, way  # type: ignore[arg-type]
        if isinstance(source, io.IOBase):
            if expected in (qor.Verdict.WHOLE, qor.Verdict.REJECTED):
                assert source.read() == b"", f"{way}: read to its end"
            source.close()
    assert qor.is_whole(folder / name, deep, reject_trailing=reject_trailing) is (expected is qor.Verdict.WHOLE)


@pytest.mark.parametrize("deep", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("piece", [1, 7, 4096])
@pytest.mark.parametrize("name", FILES)
def test_the_checker_in_pieces(name: str, piece: int, deep: bool) -> None:
    file = FILES[name]
    for reject_trailing in (False, True):
        checker = qor.Checker(deep=deep, reject_trailing=reject_trailing)
        for _ in range(2):  # and again after reset
            verdict = None
            for at in range(0, len(file.data), piece):
                verdict = checker.feed(file.data[at : at + piece])
                if verdict is not None:
                    break
                if file.end is not None and at + piece >= file.end:
                    assert checker.end_offset == file.end
            if verdict is None:
                verdict = checker.end()
            assert verdict is verdict_of(file, reject_trailing)
            if file.end is None:
                assert checker.trailing is None and checker.images == 1
            else:
                assert checker.end_offset == file.end
                trailing = record_of("", file, reject_trailing).get("trailing")
                assert checker.trailing == trailing and checker.images == file.images
            assert (checker.decoded is not None) is (deep and verdict in (qor.Verdict.CORRUPT, qor.Verdict.TRUNCATED))
            checker.reset()


def test_a_further_image_that_is_corrupt_is_final_at_once() -> None:
    file = FILES["gainmap-damaged.jpg"]
    checker = qor.Checker()
    assert checker.feed(file.data) is qor.Verdict.CORRUPT
    assert checker.trailing is None and checker.images == 1


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("deep", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("reject_trailing", [False, True], ids=["kept", "rejected"])
def test_scan(folder: Path, reject_trailing: bool, deep: bool, workers: int) -> None:
    paths = [str(folder / name) for name in FILES] * 3
    records = list(qor.scan(paths, check=True, deep=deep, reject_trailing=reject_trailing, workers=workers))
    expected = [record_of(path, FILES[os.path.basename(path)], reject_trailing) for path in paths]
    assert [without_decoded(record) for record in records] == expected
    assert all(("decoded" in record) is (deep and record["verdict"] in ("corrupt", "truncated")) for record in records)
    # A file at a time, as a library without the batch call is called.
    checker = qor._scan.checker_for(True, deep, None, reject_trailing)
    assert [qor._scan.path_record(path, checker) for path in paths] == records


def test_reject_trailing_needs_a_check() -> None:
    with pytest.raises(ValueError, match="check=True"):
        list(qor.scan(["a.jpg"], reject_trailing=True))


def archives(folder: Path, into: Path) -> List[Path]:
    """A tar file, a gzipped one and a zip file of the table's files."""
    made = [into / "files.tar", into / "files.tar.gz", into / "files.zip"]
    for path, mode in zip(made[:2], ("w", "w:gz")):
        with tarfile.open(path, mode) as tar:
            for name in FILES:
                tar.add(folder / name, arcname=name)
    with zipfile.ZipFile(made[2], "w") as archive:
        for name in FILES:
            archive.write(folder / name, name)
    return made


@pytest.mark.parametrize("reject_trailing", [False, True], ids=["kept", "rejected"])
def test_scan_of_archives_gives_each_member_the_record_of_its_bytes(
    tmp_path: Path, folder: Path, reject_trailing: bool
) -> None:
    for archive in archives(folder, tmp_path):
        records = list(qor.scan([archive], check=True, reject_trailing=reject_trailing, archives=True))
        expected = []
        for name, file in FILES.items():
            record = record_of(str(archive), file, reject_trailing)
            expected.append({"path": str(archive), "member": name, **{k: v for k, v in record.items() if k != "path"}})
        assert records == expected, archive.name


@pytest.mark.parametrize("deep", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("reject_trailing", [False, True], ids=["kept", "rejected"])
def test_the_records_are_qor_probes(tool: str, folder: Path, reject_trailing: bool, deep: bool) -> None:
    options = ["--reject-trailing"] if reject_trailing else []
    records = list(qor.scan([str(folder / name) for name in FILES], check=True, deep=deep, reject_trailing=reject_trailing))
    assert records == tool_records(tool, [str(folder / name) for name in FILES], deep=deep, options=options)


def test_whole_samples_keeps_the_samples_whose_files_are_whole() -> None:
    samples = [{"__key__": name, "jpg": file.data} for name, file in FILES.items()]
    reported: List[qor.Record] = []
    kept = [sample["__key__"] for sample in qor.whole_samples(samples, report=reported.append)]
    assert kept == [name for name, file in FILES.items() if file.verdict == "whole"]
    assert {record["path"]: record["verdict"] for record in reported} == {
        f"{name}.jpg": file.verdict for name, file in FILES.items() if file.verdict != "whole"
    }


def test_a_library_without_the_file_check_checks_the_first_image(monkeypatch: pytest.MonkeyPatch) -> None:
    """A library of 1.3 before the file check (or of 1.2): the first image
    alone, as before; reject_trailing says what it needs."""
    monkeypatch.setattr(_library, "file_check", False)
    monkeypatch.setattr(_library, "files", False)
    cut = FILES["mpo-cut.jpg"]
    assert qor.check(cut.data) is qor.Verdict.WHOLE
    source = io.BytesIO(cut.data)
    assert qor.check(source) is qor.Verdict.WHOLE and source.tell() == FILES["mpo.jpg"].end
    checker = qor.Checker()
    assert checker.feed(cut.data) is qor.Verdict.WHOLE and checker.trailing is None
    for call in (
        lambda: qor.check(cut.data, reject_trailing=True),
        lambda: qor.Checker(reject_trailing=True),
        lambda: list(qor.scan(["a"], check=True, reject_trailing=True)),
    ):
        with pytest.raises(qor.LibraryTooOld, match="1.3.0"):
            call()
