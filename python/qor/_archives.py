# SPDX-License-Identifier: MIT
"""scan(paths, archives=True): a tar file (plain or compressed) or a zip
file read as its members, each probed or checked as its bytes pass,
without unpacking, one record per member as qor-probe --archives --json
writes them; every other path as itself."""

import os
import stat
import tarfile
import zipfile
from typing import IO, Callable, Iterator, List, Optional, Union

from ._core import PIECE_SIZE, SOI, Checker, StrPath, Verdict
from ._scan import Record, checked_record, checker_for, error_record, path_record, verdict_record

# The first bytes of a zip file, or of data compressed as a tar shard may
# be (gzip, bzip2, xz, zstd, lz4, lzip, compress): what qor-probe takes for
# an archive besides a tar header.
_MAGICS = (b"PK\x03\x04", b"PK\x05\x06", b"PK\x07\x08", b"\x1f\x8b", b"BZh", b"\xfd7zXZ\x00",
           b"\x28\xb5\x2f\xfd", b"\x04\x22\x4d\x18", b"LZIP", b"\x1f\x9d")
_BLOCK = 512
_CHECKSUM = slice(148, 156)
# Zip's flag of a name in UTF-8; without it the name's bytes are read as
# code page 437, which gives them back as they are.
_UTF8_NAME = 0x800


def _octal(field: bytes) -> Optional[int]:
    digits = field.strip(b" ").split(b"\0", 1)[0].split(b" ", 1)[0]
    try:
        return int(digits, 8) if digits else 0
    except ValueError:
        return None


def is_tar_header(block: bytes) -> bool:
    """A tar header block: its checksum field holds the sum of its bytes,
    with the field as spaces (unsigned, or signed as old tars made it)."""
    if len(block) < _BLOCK or not any(block[:_BLOCK]):
        return False
    header = block[:148] + b" " * 8 + block[156:_BLOCK]
    stored = _octal(block[_CHECKSUM])
    signed = sum(b - 256 if b > 127 else b for b in header)
    return stored is not None and stored in (sum(header), signed)


def is_archive_head(head: bytes) -> bool:
    return head.startswith(_MAGICS) or is_tar_header(head)


def _member_record(
    path: str, member: str, size: Optional[int], read: Callable[[int], bytes], checker: Optional[Checker]
) -> Record:
    """A member's record, its bytes taken from read a piece at a time until
    the answer is final."""
    if checker is None:
        head = read(len(SOI))
        while len(head) < len(SOI):
            more = read(len(SOI) - len(head))
            if not more:
                break
            head += more
        return verdict_record(path, "jpeg" if head == SOI else "not jpeg", size, None, member=member)
    checker.reset()
    verdict: Optional[Verdict] = None
    while verdict is None:
        piece = read(PIECE_SIZE)
        if not piece:
            verdict = checker.end()
            break
        verdict = checker.feed(piece)
    end = checker.end_offset if verdict is Verdict.WHOLE else None
    return checked_record(path, checker, size, (verdict, end), member)


def _member_error(path: str, member: Optional[str], failure: BaseException) -> Record:
    record = error_record(path, failure)
    if member is None:
        return record
    return {"path": path, "member": member, "verdict": "error", "error": record["error"]}


def _tar_records(path: str, source: IO[bytes], checker: Optional[Checker]) -> Iterator[Record]:
    """The members of a tar file, read as a stream (mode "r|*"); an archive
    cut short ends with an error record, as one cut in a header does, which
    tarfile takes for the end."""
    member: Optional[str] = None
    try:
        with tarfile.open(fileobj=source, mode="r|*", encoding="utf-8", errors="surrogateescape") as tar:
            for info in tar:
                if not info.isreg() or info.islnk():
                    continue
                member = info.name
                data = tar.extractfile(info)
                assert data is not None
                # Unbuffered: the probe reads two bytes, not a buffer's
                # worth that the member may not hold.
                yield _member_record(path, member, info.size, data.raw.read, checker)  # type: ignore[attr-defined]
                member = None
            # tarfile takes a stream that ends before the next header, or
            # within it, for the archive's end; it is one cut short.
            short = getattr(tar.fileobj, "pos", tar.offset) - tar.offset
            if short != 0 and short < _BLOCK:
                raise tarfile.ReadError("unexpected end of data")
    except (tarfile.TarError, EOFError, OSError, ValueError) as failure:
        yield _member_error(path, member, failure)


def _zip_name(info: zipfile.ZipInfo) -> str:
    if info.flag_bits & _UTF8_NAME:
        return info.filename
    return info.orig_filename.encode("cp437").decode("utf-8", "surrogateescape")


def _zip_records(path: str, source: IO[bytes], checker: Optional[Checker]) -> Iterator[Record]:
    member: Optional[str] = None
    try:
        with zipfile.ZipFile(source) as archive:
            for info in archive.infolist():
                if info.is_dir():
                    continue
                member = _zip_name(info)
                with archive.open(info) as data:
                    yield _member_record(path, member, info.file_size, data.read, checker)
                member = None
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, OSError, ValueError, NotImplementedError) as failure:
        yield _member_error(path, member, failure)


def archive_records(path: Union[StrPath, bytes], checker: Optional[Checker]) -> Optional[List[Record]]:
    """The records of the members of the archive at path, or None when it
    is not a regular file that is an archive."""
    name = os.fsdecode(path)
    try:
        source = open(path, "rb", buffering=0)
    except OSError:
        return None
    with source:
        try:
            if not stat.S_ISREG(os.fstat(source.fileno()).st_mode):
                return None
            head = source.read(_BLOCK)
        except OSError:
            return None
        if not is_archive_head(head):
            return None
        source.seek(0)
        buffered = open(source.fileno(), "rb", buffering=PIECE_SIZE, closefd=False)
        reader = _zip_records if head.startswith(b"PK") else _tar_records
        return list(reader(name, buffered, checker))


def batch_records(
    paths: List[Union[StrPath, bytes]], check: bool, deep: bool, memory_limit: Optional[int]
) -> List[Record]:
    """A batch's records: each archive's members, and each other path's own."""
    checker = checker_for(check, deep, memory_limit)
    records: List[Record] = []
    for path in paths:
        members = archive_records(path, checker)
        records.extend(members if members is not None else [path_record(path, checker)])
    return records
