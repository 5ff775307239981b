# SPDX-License-Identifier: MIT
"""The deep check (deep=True): its verdicts and decoded dicts on the
corpus, its cuts and damaged copies, equal to the C library's
jpg_check_buffer_deep through every way in (bytes, path, file object, the
deep Checker fed in pieces, scan, whole_samples); the memory limit; and
TOO_LARGE as its own verdict, "too large"."""

import io
import os
import subprocess
from pathlib import Path
from typing import List, Optional, Tuple

import pytest

import qor
from conftest import c_deep, cases, corpus, tool_records

SOME = cases(cut_step=17, damage_step=23)


def checked_in_pieces(data: bytes, size: int, memory_limit: Optional[int] = None) -> Tuple[qor.Verdict, Optional[qor.Decoded]]:
    checker = qor.Checker(deep=True, memory_limit=memory_limit)
    for start in range(0, len(data), size):
        verdict = checker.feed(data[start : start + size])
        if verdict is not None:
            return verdict, checker.decoded
    return checker.end(), checker.decoded


def test_every_way_in_agrees_with_the_c_library(tmp_path: Path) -> None:
    path = tmp_path / "case"
    checker = qor.Checker(deep=True)  # one for every image, reset between them
    for case in SOME:
        want = c_deep(case.data)
        path.write_bytes(case.data)
        checker.reset()
        fed = checker.feed(case.data) or checker.end()
        got = {
            "bytes": (qor.check(case.data, deep=True), want[1]),
            "path": (qor.check(path, deep=True), want[1]),
            "file": (qor.check(io.BytesIO(case.data), deep=True), want[1]),
            "pieces of 61": checked_in_pieces(case.data, 61),
            "one checker": (fed, checker.decoded),
        }
        if case.kind == "whole":
            got["pieces of 1"] = checked_in_pieces(case.data, 1)
        assert got == dict.fromkeys(got, want), case.name


def records_of(verdicts: List[Tuple[qor.Verdict, Optional[dict]]], names: List[str], sizes: List[int]) -> List[dict]:
    return [
        {"path": name, "verdict": verdict.value, "size": size, **({"decoded": decoded} if decoded else {})}
        for name, (verdict, decoded), size in zip(names, verdicts, sizes)
    ]


def test_scan_records_carry_decoded_for_corrupt_and_truncated_images(tmp_path: Path) -> None:
    table = SOME[::3]
    names = []
    for i, case in enumerate(table):
        names.append(str(tmp_path / f"{i}.jpg"))
        Path(names[-1]).write_bytes(case.data)
    for workers in (1, 4):
        records = list(qor.scan(names, deep=True, workers=workers))
        for record in records:  # the first image's end, and what follows a damaged one's
            record.pop("end", None)
            record.pop("trailing", None)
        assert records == records_of([c_deep(case.data) for case in table], names, [len(case.data) for case in table])
    assert {record["verdict"] for record in records} >= {"whole", "corrupt", "truncated", "not jpeg"}


def test_whole_samples_judges_as_the_deep_check(tmp_path: Path) -> None:
    samples = [{"__key__": f"s{i}", "jpg": case.data} for i, case in enumerate(SOME[::5])]
    reported: List[qor.Record] = []
    kept = list(qor.whole_samples(samples, deep=True, report=reported.append))
    assert kept == [sample for sample in samples if c_deep(sample["jpg"])[0] is qor.Verdict.WHOLE]  # type: ignore[arg-type]
    bad = [(sample, c_deep(sample["jpg"])) for sample in samples if c_deep(sample["jpg"])[0] is not qor.Verdict.WHOLE]  # type: ignore[arg-type]
    assert [record.get("decoded") for record in reported] == [want[1] for _, want in bad]


@pytest.mark.parametrize("limit", [1, 4096, 1 << 20])
def test_a_memory_limit_is_the_c_librarys(tmp_path: Path, limit: int) -> None:
    """Under a limit too small for a progressive image's state, the answer
    is the library's own: TOO_LARGE, "too large", no verdict on the image,
    and no decoded."""
    path = tmp_path / "image"
    answers = set()
    for name, data in corpus().items():
        want = c_deep(data, limit)
        answers.add(want[0])
        path.write_bytes(data)
        assert qor.check(data, deep=True, memory_limit=limit) is want[0], name
        assert qor.check(path, deep=True, memory_limit=limit) is want[0], name
        assert checked_in_pieces(data, 100, limit) == want, name
        [record] = qor.scan([path], deep=True, memory_limit=limit)
        assert record["verdict"] == want[0].value and record.get("decoded") == want[1], name
        assert qor.is_whole(data, deep=True, memory_limit=limit) is (want[0] is qor.Verdict.WHOLE)
        if want[0] is qor.Verdict.TOO_LARGE:
            assert record == {"path": str(path), "verdict": "too large", "size": len(data)}
    # A byte is too little for any progressive image, a MiB enough for the corpus's.
    assert (qor.Verdict.TOO_LARGE in answers) is (limit == 1)


def test_a_memory_limit_below_zero_is_refused() -> None:
    for call in (lambda: qor.check(b"", deep=True, memory_limit=-1), lambda: qor.Checker(deep=True, memory_limit=-1)):
        with pytest.raises(ValueError):
            call()


def test_records_equal_the_tools(tool: str, tree: Path) -> None:
    asked = subprocess.run([tool, "--check=deep", "--json", "--", str(tree / "ring.png")], capture_output=True, check=False)
    if b"Usage:" in asked.stderr:
        pytest.skip("this qor-probe has no --check=deep")
    names = sorted(os.listdir(tree)) + ["missing"]
    want = tool_records(tool, names, tree, deep=True)
    cwd = os.getcwd()
    os.chdir(tree)
    try:
        got = list(qor.scan(names, deep=True, workers=4))
    finally:
        os.chdir(cwd)
    assert got == want
    assert {record["verdict"] for record in got} == {"whole", "truncated", "corrupt", "not jpeg", "error"}
