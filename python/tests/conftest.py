# SPDX-License-Identifier: MIT
"""What the tests share: the corpus of libjpeg-made images in
tests/jpeg_corpus, its cuts and damaged copies, each with the C library's
own verdict, and qor-probe's records.

Run with Debian's interpreter, /usr/bin/python3, which has pytest, Pillow
and Dask; QOR_LIBRARY names the library under test (the build tree's), and
QOR_PROBE the tool whose --json the records must equal."""

import ctypes
import io
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Tuple

import pytest

import qor
from qor import _library

ROOT = Path(__file__).resolve().parents[2]
# The tool's tests' folder, for the files that both suites make
# (jpeg_trailers).
sys.path.append(str(ROOT / "tests"))
CORPUS_DIR = ROOT / "tests" / "jpeg_corpus"
SAMPLES_DIR = ROOT / "samples"


class Case(NamedTuple):
    name: str
    data: bytes
    kind: str  # "whole", "cut" or "damaged"


def corpus() -> Dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(CORPUS_DIR.glob("*.jpg"))}


def c_verdict(data: bytes) -> qor.Verdict:
    """jpg_check's own verdict, over a memory stream of the bytes."""
    jpg_check = _library.lib.jpg_check
    jpg_check.restype, jpg_check.argtypes = ctypes.c_int, [ctypes.c_void_p]
    buffer = ctypes.create_string_buffer(data, len(data))
    stream = _library.lib.qor_stream_memory_open(buffer, len(data))
    try:
        return qor._core.VERDICTS[jpg_check(stream)]
    finally:
        _library.lib.qor_stream_close(stream)


def c_deep(data: bytes, memory_limit: int = 0) -> Tuple[qor.Verdict, Optional[dict]]:
    """The C deep checker's own verdict at the end of the bytes, fed whole,
    and for a corrupt or truncated image the decoded dict that its
    jpg_damage makes."""
    lib = _library.lib
    checker = lib.jpg_deep_checker_new(memory_limit)
    try:
        answer = lib.jpg_deep_checker_feed(checker, data, len(data))
        if answer == _library.JPG_NEED_MORE:
            answer = lib.jpg_deep_checker_finish(checker)
        damage = _library.Damage()
        lib.jpg_deep_checker_damage(checker, ctypes.byref(damage))
    finally:
        lib.jpg_deep_checker_free(checker)
    verdict = qor._core.VERDICTS[answer]
    if verdict not in (qor.Verdict.CORRUPT, qor.Verdict.TRUNCATED):
        return verdict, None
    return verdict, {"mcus": damage.decoded, "total": damage.mcus, "row": damage.row, "rows": damage.rows, "scan": damage.scan}


def cuts(data: bytes, step: int) -> List[int]:
    """Lengths of prefixes: every step-th, and each of the last few."""
    return sorted(set(range(0, len(data), step)) | set(range(max(0, len(data) - 4), len(data))))


def cases(cut_step: int = 1, damage_step: int = 11) -> List[Case]:
    """Every image whole; its prefixes; copies with one byte set to 00, FF
    or flipped in one bit, every damage_step-th byte."""
    table = []
    for name, data in corpus().items():
        stem = name[:-4]
        table.append(Case(name, data, "whole"))
        table += [Case(f"{stem}.cut{n}", data[:n], "cut") for n in cuts(data, cut_step)]
        for i in range(0, len(data), damage_step):
            for value in (0x00, 0xFF, data[i] ^ 0x10):
                if value != data[i]:
                    damaged = data[:i] + bytes([value]) + data[i + 1 :]
                    table.append(Case(f"{stem}.at{i}.{value:02x}", damaged, "damaged"))
    return table


@pytest.fixture(scope="session")
def tool() -> str:
    path = os.environ.get("QOR_PROBE")
    if not path:
        pytest.fail("QOR_PROBE must name the qor-probe whose records the binding's must equal")
    return path


def pipe(data: bytes, buffering: int) -> io.IOBase:
    """A file object over a pipe that holds data (a pipe's buffer of it at
    most), its writer closed."""
    reader, writer = os.pipe()
    os.write(writer, data)
    os.close(writer)
    return os.fdopen(reader, "rb", buffering=buffering)


def tool_records(
    tool: str,
    paths: List[str],
    cwd: Optional[Path] = None,
    check: bool = True,
    deep: bool = False,
    options: Optional[List[str]] = None,
) -> List[dict]:
    """qor-probe --json's records of the paths, under --check unless check
    is false, --check=deep under deep, with the options given; the counts
    line checked and left out."""
    level = ["--check=deep" if deep else "--check"] if check or deep else []
    run = subprocess.run([tool, *level, "--json", *(options or []), "--", *paths], cwd=cwd, capture_output=True, check=False)
    lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
    records, counts = lines[:-1], lines[-1]["counts"]
    for word in counts:
        assert counts[word] == sum(record["verdict"] == word for record in records)
    return records


@pytest.fixture(scope="session")
def tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder of the cases, a cut of every 23rd length and damage at every
    29th byte, one file each; and a file that is not JPEG."""
    folder = tmp_path_factory.mktemp("tree")
    for case in cases(cut_step=23, damage_step=29):
        (folder / case.name).write_bytes(case.data)
    (folder / "ring.png").write_bytes((SAMPLES_DIR / "ring.png").read_bytes())
    return folder
