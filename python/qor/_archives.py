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

from ._core import PIECE_SIZE, SOI, Checker, StrPath, Verdict, answered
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
    path: str, member: str, size: int, read: Callable[[int], bytes], checker: Optional[Checker]
) -> Optional[Record]:
    """A member's record, its size bytes taken from read a piece at a time
    until the answer is final; read gives b"" where the archive is cut
    short. None when it is cut before the answer is final."""
    got = b""
    if checker is None:
        while len(got) < min(len(SOI), size):
            more = read(min(len(SOI), size) - len(got))
            if not more:
                return None
            got += more
        return verdict_record(path, "jpeg" if got == SOI else "not jpeg", size, None, member=member)
    checker.reset()
    verdict: Optional[Verdict] = None
    done = 0
    while verdict is None and done < size:
        piece = read(min(PIECE_SIZE, size - done))
        if not piece:
            return None
        done += len(piece)
        verdict = checker.feed(piece)
    return checked_record(path, checker, size, answered(checker, verdict or checker.end()), member)


# The piece that a plain tar's member is read in, with os.preadv into one
# buffer: a mapping would cost no copy, but a file cut short under it would
# raise SIGBUS.
_READ_PIECE = 1 << 20


def _read_member_record(
    path: str, member: str, size: int, fd: int, offset: int, buffer: memoryview, checker: Optional[Checker]
) -> Optional[Record]:
    """A member's record from its size bytes at offset in the file fd, read
    a piece at a time into buffer until the answer is final; None when the
    file ends before the bytes and the answer do."""
    if checker is None:
        head = os.pread(fd, min(len(SOI), size), offset)
        return verdict_record(path, "jpeg" if head == SOI else "not jpeg", size, None, member=member)
    checker.reset()
    verdict: Optional[Verdict] = None
    done = 0
    while verdict is None and done < size:
        count = os.preadv(fd, [buffer[: min(len(buffer), size - done)]], offset + done)
        if count == 0:
            return None
        verdict = checker.feed(buffer[:count])
        done += count
    return checked_record(path, checker, size, answered(checker, verdict or checker.end()), member)


class _StrictInfo(tarfile.TarInfo):
    """A header that is not one, after the first, is an error: tarfile
    would take it for the archive's end."""

    @classmethod
    def frombuf(cls, buf: bytes, encoding: str, errors: str) -> "_StrictInfo":
        try:
            return super().frombuf(buf, encoding, errors)
        except tarfile.InvalidHeaderError as failure:  # type: ignore[attr-defined]
            raise tarfile.SubsequentHeaderError(str(failure)) from None  # type: ignore[attr-defined]


def _cut_short() -> tarfile.ReadError:
    return tarfile.ReadError("unexpected end of data")


def _plain_tar_records(path: str, source: IO[bytes], checker: Optional[Checker]) -> Iterator[Record]:
    """The members of a plain tar file, its headers read by tarfile (mode
    "r:", which seeks over the members' bytes) and each member's bytes read
    straight into the checker's buffer, with none of the copies of a
    stream. The end is held to what a stream of the archive would meet:
    bytes cut short, a header cut short or damaged."""
    member: Optional[str] = None
    fd = source.fileno()
    size = os.fstat(fd).st_size
    buffer = memoryview(bytearray(_READ_PIECE))
    try:
        with tarfile.open(fileobj=source, mode="r:", tarinfo=_StrictInfo, encoding="utf-8",
                          errors="surrogateescape") as tar:
            for info in tar:
                if not info.isreg() or info.islnk():
                    continue
                member = info.name
                if info.sparse is not None:
                    data = tar.extractfile(info)
                    assert data is not None
                    record = _member_record(path, member, info.size, data.read, checker)
                else:
                    record = _read_member_record(path, member, info.size, fd, info.offset_data, buffer, checker)
                if record is None:
                    raise _cut_short()
                yield record
                if info.offset_data + info.size > size:
                    member = None
                    raise _cut_short()
                member = None
            tail = os.pread(fd, _BLOCK, tar.offset)
            if 0 < len(tail) < _BLOCK:
                raise _cut_short()
            if any(tail):
                raise tarfile.ReadError("damaged header")
    except (tarfile.TarError, EOFError, OSError, ValueError) as failure:
        yield _member_error(path, member, failure)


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
        # Read in the checker's pieces: tarfile's own records of 10 KiB
        # would cost a call each.
        with tarfile.open(fileobj=source, mode="r|*", bufsize=PIECE_SIZE, tarinfo=_StrictInfo, encoding="utf-8",
                          errors="surrogateescape") as tar:
            for info in tar:
                if not info.isreg() or info.islnk():
                    continue
                member = info.name
                # The stream's own bytes, which end where the archive is cut,
                # with no copy of tarfile's file object between.
                read: Callable[[int], bytes] = tar.fileobj.read  # type: ignore[union-attr]
                if info.sparse is not None:
                    data = tar.extractfile(info)
                    assert data is not None
                    read = data.read
                record = _member_record(path, member, info.size, read, checker)
                if record is None:
                    raise _cut_short()
                yield record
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
                    record = _member_record(path, member, info.file_size, data.read, checker)
                if record is None:
                    raise EOFError("unexpected end of data")
                yield record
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
        if head.startswith(b"PK"):
            return list(_zip_records(name, source, checker))
        if is_tar_header(head):
            return list(_plain_tar_records(name, source, checker))
        return list(_tar_records(name, source, checker))


def batch_records(
    paths: List[Union[StrPath, bytes]], check: bool, deep: bool, memory_limit: Optional[int], reject_trailing: bool
) -> List[Record]:
    """A batch's records: each archive's members, and each other path's own."""
    checker = checker_for(check, deep, memory_limit, reject_trailing)
    records: List[Record] = []
    for path in paths:
        members = archive_records(path, checker)
        records.extend(members if members is not None else [path_record(path, checker)])
    return records
