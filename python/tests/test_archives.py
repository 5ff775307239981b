# SPDX-License-Identifier: MIT
"""qor.scan(archives=True): the members of tar files (ustar, pax, GNU;
plain, gzip, bzip2, xz) and zip files, each checked as its bytes pass,
give the records of qor-probe --archives --json on the same files, names
that are not UTF-8 and archives cut short included; other files give their
own records."""

import bz2
import gzip
import io
import json
import lzma
import subprocess
import tarfile
import zipfile
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import pytest

import qor
from conftest import corpus

# A member's name that is not UTF-8: tar keeps its bytes.
RAW_NAME = b"caf\xe9 \xff.jpg".decode("utf-8", "surrogateescape")


def members() -> List[Tuple[str, bytes]]:
    """Images whole, cut, damaged in their coded data and with bytes after
    their end; text; an empty member."""
    images = list(corpus().items())[:6]
    table = [(name, data) for name, data in images]
    name, data = images[0]
    table += [("cut.jpg", data[: len(data) // 2]), ("trailing.jpg", data + b"xyz"),
              ("damaged.jpg", data[: len(data) // 2] + bytes(64) + data[len(data) // 2 + 64 :]),
              ("notes.txt", b"plain text\n"), ("empty", b"")]
    return table


def tar_bytes(table: List[Tuple[str, bytes]], fmt: int = tarfile.PAX_FORMAT) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape") as tar:
        folder = tarfile.TarInfo("folder")
        folder.type = tarfile.DIRTYPE
        tar.addfile(folder)
        for name, data in table:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zip_bytes(table: List[Tuple[str, bytes]], method: int = zipfile.ZIP_DEFLATED) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=method) as archive:
        archive.writestr("folder/", b"")
        for name, data in table:
            archive.writestr(name, data)
    return out.getvalue()


FORMATS: Dict[str, Callable[[List[Tuple[str, bytes]]], bytes]] = {
    "ustar.tar": lambda t: tar_bytes(t + [(RAW_NAME, t[0][1])], tarfile.USTAR_FORMAT),
    "pax.tar": lambda t: tar_bytes(t + [(RAW_NAME, t[0][1])], tarfile.PAX_FORMAT),
    "gnu.tar": lambda t: tar_bytes(t + [(RAW_NAME, t[0][1])], tarfile.GNU_FORMAT),
    "shard.tar.gz": lambda t: gzip.compress(tar_bytes(t)),
    "shard.tar.bz2": lambda t: bz2.compress(tar_bytes(t)),
    "shard.tar.xz": lambda t: lzma.compress(tar_bytes(t)),
    "deflated.zip": zip_bytes,
    "stored.zip": lambda t: zip_bytes(t + [("caf\u00e9.jpg", t[0][1])], zipfile.ZIP_STORED),
}


def cut_tar(in_member: bool) -> bytes:
    """A tar cut in a member's bytes, or in the header after it."""
    table = members()
    data = tar_bytes(table, tarfile.USTAR_FORMAT)
    second = data.index(table[1][0].encode())
    third = data.index(table[2][0].encode())
    return data[: second + 512 + 100] if in_member else data[: third + 100]


def cut_after_image() -> bytes:
    """A tar cut in a member's bytes after its image's end."""
    name, image = members()[0]
    data = tar_bytes([(name, image + bytes(4096)), ("next.jpg", image)], tarfile.USTAR_FORMAT)
    return data[: data.index(name.encode()) + 512 + len(image) + 100]


def damaged_header() -> bytes:
    """A tar whose second header is not one."""
    name, image = members()[0]
    data = tar_bytes([(name, image), ("next.jpg", image)], tarfile.USTAR_FORMAT)
    second = data.index(b"next.jpg")
    return data[:second] + b"x" * 512 + data[second + 512 :]


@pytest.fixture(scope="module")
def archives(tmp_path_factory: pytest.TempPathFactory) -> List[Path]:
    folder = tmp_path_factory.mktemp("archives")
    table = members()
    paths = []
    for name, make in FORMATS.items():
        paths.append(folder / name)
        paths[-1].write_bytes(make(table))
    for in_member in (True, False):
        paths.append(folder / f"cut{int(in_member)}.tar")
        paths[-1].write_bytes(cut_tar(in_member))
    paths.append(folder / "cut.tar.gz")
    paths[-1].write_bytes(gzip.compress(cut_tar(True)))
    for name, data in [("after.tar", cut_after_image()), ("after.tar.gz", gzip.compress(cut_after_image())),
                       ("header.tar", damaged_header()), ("header.tar.gz", gzip.compress(damaged_header()))]:
        paths.append(folder / name)
        paths[-1].write_bytes(data)
    paths.append(folder / "inside.gz")
    paths[-1].write_bytes(gzip.compress(b"\xff\xd8\xff\xd9"))
    for name, data in table[:3]:
        paths.append(folder / ("plain-" + name))
        paths[-1].write_bytes(data)
    return paths


def tool_archive_records(tool: str, paths: List[str], options: List[str]) -> List[dict]:
    run = subprocess.run([tool, "--archives", "--json", *options, "--", *paths], capture_output=True, check=False)
    return [json.loads(line) for line in run.stdout.decode().splitlines()][:-1]


def without_error_text(records: List[dict]) -> List[dict]:
    """The records with each error's text left out: libarchive and Python's
    modules word the same damage apart."""
    return [{k: v for k, v in record.items() if k != "error"} for record in records]


@pytest.mark.parametrize("level", ["probe", "check", "deep"])
@pytest.mark.parametrize("workers", [1, 3])
def test_same_records_as_the_tool(tool: str, archives: List[Path], level: str, workers: int) -> None:
    paths = [str(path) for path in archives]
    options = {"probe": [], "check": ["--check"], "deep": ["--check=deep"]}[level]
    want = tool_archive_records(tool, paths, options)
    got = list(qor.scan(paths, archives=True, check=level == "check", deep=level == "deep", workers=workers))
    assert without_error_text(got) == without_error_text(want)
    assert len(want) > 10 * len(FORMATS)
    assert {r["member"] for r in got if r["path"].endswith("ustar.tar")} >= {RAW_NAME, "cut.jpg", "empty"}
    errors = [r for r in got if r["verdict"] == "error"]
    assert len(errors) == 8 and all(r["error"] for r in errors)


def test_archives_off_reads_files_as_themselves(archives: List[Path]) -> None:
    got = list(qor.scan([str(archives[0])], check=True))
    assert got == [{"path": str(archives[0]), "verdict": "not jpeg", "size": archives[0].stat().st_size}]
