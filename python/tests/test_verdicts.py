# SPDX-License-Identifier: MIT
"""Verdicts on the corpus, every cut of it and damaged copies: equal to the
C library's jpg_check through every way in (bytes, path, file object, the
Checker fed in pieces), to qor-probe --check --json's records, and judged
against Pillow's full decode."""

import io
import os
import warnings
from pathlib import Path
from typing import List, Optional

from PIL import Image

import qor
from conftest import Case, c_verdict, cases, corpus, tool_records

ALL = cases()
# Fewer cuts and damaged copies, for the slower ways in.
SOME = cases(cut_step=17, damage_step=23)


def test_the_table_holds_every_verdict() -> None:
    verdicts = {c_verdict(case.data) for case in ALL}
    # TOO_LARGE is the deep level's alone, REJECTED the file check's under reject_trailing.
    assert verdicts == set(qor.Verdict) - {qor.Verdict.TOO_LARGE, qor.Verdict.REJECTED}


def test_whole_images_are_whole() -> None:
    for case in ALL:
        if case.kind == "whole":
            assert qor.check(case.data) is qor.Verdict.WHOLE, case.name


def test_every_cut_is_truncated_or_not_jpeg() -> None:
    for name, data in corpus().items():
        end = len(data) - (8 if name == "trailing_bytes.jpg" else 0)
        for n in range(end):
            want = qor.Verdict.NOT_JPEG if n < 2 and data[:n] in (b"", b"\xff") else qor.Verdict.TRUNCATED
            assert qor.check(data[:n]) is want, (name, n)


def checked_in_pieces(data: bytes, size: int) -> qor.Verdict:
    checker = qor.Checker()
    for start in range(0, len(data), size):
        verdict = checker.feed(data[start : start + size])
        if verdict is not None:
            return verdict
    return checker.end()


def test_every_way_in_agrees_with_the_c_library(tmp_path: Path) -> None:
    path = tmp_path / "case"
    for case in SOME:
        want = c_verdict(case.data)
        path.write_bytes(case.data)
        got = {
            "bytes": qor.check(case.data),
            "path": qor.check(path),
            "file": qor.check(io.BytesIO(case.data)),
            "pieces of 61": checked_in_pieces(case.data, 61),
        }
        if case.kind == "whole":
            got["pieces of 1"] = checked_in_pieces(case.data, 1)
        assert got == dict.fromkeys(got, want), case.name


def test_records_equal_the_tools(tool: str, tree: Path) -> None:
    names = sorted(os.listdir(tree)) + ["missing"]
    want = tool_records(tool, names, tree)
    cwd = os.getcwd()
    os.chdir(tree)
    try:
        got = list(qor.scan(names, check=True, workers=4))
    finally:
        os.chdir(cwd)
    assert got == want
    assert {record["verdict"] for record in got} == {"whole", "truncated", "corrupt", "not jpeg", "error"}


def pillow_says(data: bytes) -> Optional[str]:
    """None when Pillow decodes every pixel; "truncated" when it says the
    file is truncated; otherwise its complaint."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with Image.open(io.BytesIO(data)) as image:
                image.load()
    except Exception as failure:  # Pillow's many kinds of complaint
        return "truncated" if "truncated" in str(failure).lower() else str(failure)
    return None


def test_pillow_as_a_peer_on_whole_images_and_their_cuts() -> None:
    """What Pillow decodes whole is WHOLE, and what it reports truncated is
    TRUNCATED. One difference is expected: libjpeg has every pixel before
    the end-of-image marker, so Pillow takes an image cut inside that
    marker; qor counts it TRUNCATED, as it is."""
    decoded: List[str] = []
    truncated: List[str] = []
    cut_in_marker: List[str] = []
    for case in ALL:
        if case.kind == "damaged":
            continue
        said, verdict = pillow_says(case.data), qor.check(case.data)
        if said is None:
            decoded.append(case.name)
            if cut_in_end_marker(case):
                cut_in_marker.append(case.name)
                assert verdict is qor.Verdict.TRUNCATED, case.name
            else:
                assert verdict is qor.Verdict.WHOLE, case.name
        elif said == "truncated":
            truncated.append(case.name)
            assert verdict is qor.Verdict.TRUNCATED, case.name
    assert len(decoded) >= len(corpus()) and len(truncated) > 1000 and cut_in_marker


def cut_in_end_marker(case: Case) -> bool:
    whole = corpus()[case.name.split(".")[0] + ".jpg"]
    end = qor.Checker()
    end.feed(whole)
    assert end.end_offset is not None
    return end.end_offset - 2 <= len(case.data) < end.end_offset


def test_damage_pillow_decodes_is_still_judged_by_structure() -> None:
    """Pillow decodes damaged images without a word (libjpeg's warnings go
    unseen): among them are CORRUPT ones, which qor tells apart."""
    corrupt_but_decoded = [
        case.name
        for case in ALL
        if case.kind == "damaged" and pillow_says(case.data) is None and qor.check(case.data) is qor.Verdict.CORRUPT
    ]
    assert corrupt_but_decoded
