# SPDX-License-Identifier: MIT
"""Records, as qor-probe --json writes them, and scan: many paths on
threads, one record each, in input order."""

import asyncio
import ctypes
import errno
import fcntl
import itertools
import os
import re
import stat
import struct
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Deque, Iterable, Iterator, List, Optional, Tuple, Type, TypedDict, Union

from . import _library
from ._core import (
    TRAILING_KINDS,
    VERDICTS,
    Checker,
    Decoded,
    StrPath,
    Trailing,
    Verdict,
    _c_failure,
    _memory_limit,
    check_descriptor,
    new_checker,
    probe_descriptor,
)


class _Named(TypedDict):
    path: str
    verdict: str


class Record(_Named, total=False):
    """A record, with qor-probe --json's fields in its order: path, verdict
    ("jpeg" or "not jpeg" probed; "whole", "truncated", "corrupt", "not
    jpeg", deep "too large", and under reject_trailing "rejected"
    checked), then size (None where the file has none) and, for a whole or
    rejected file, end (the first image's), trailing where anything follows
    it, and images where it holds more than one; for a deep check's corrupt
    or truncated image, decoded; or path, verdict "error" and error. An
    image in an archive or a sample names its member."""

    member: str
    size: Optional[int]
    end: int
    trailing: Trailing
    images: int
    decoded: Decoded
    error: str

# Paths go to the workers in batches, since a task per path would cost
# more than its probe, and a batch is one call into the library (the GIL
# let go for it); each worker has two batches in hand at most, so that a
# long input is read as the records are taken.
BATCH = 256
AHEAD = 2
# One worker by default; more pay on files in the page cache too, where
# the library opens and reads a batch in one call (scripts/bench).
DEFAULT_WORKERS = 1

# The errno that each of Python's OSError classes stands for, for an error
# raised without one (as fsspec raises FileNotFoundError(url)).
_ERRNO_OF: Tuple[Tuple[Type[BaseException], int], ...] = (
    (FileNotFoundError, errno.ENOENT),
    (PermissionError, errno.EACCES),
    (IsADirectoryError, errno.EISDIR),
    (NotADirectoryError, errno.ENOTDIR),
    (FileExistsError, errno.EEXIST),
    (TimeoutError, errno.ETIMEDOUT),
    (asyncio.TimeoutError, errno.ETIMEDOUT),
    (ConnectionRefusedError, errno.ECONNREFUSED),
    (ConnectionResetError, errno.ECONNRESET),
)


def _causes(failure: BaseException) -> List[BaseException]:
    """The failure, then what it was raised from or while handling, in turn
    to the first cause."""
    chain = [failure]
    while True:
        last = chain[-1]
        cause = last.__cause__ if last.__cause__ is not None or last.__suppress_context__ else last.__context__
        if cause is None or cause in chain:
            return chain
        chain.append(cause)


def _own_errno(failure: BaseException) -> Optional[int]:
    code = getattr(failure, "errno", None)
    return code if isinstance(code, int) and code > 0 else None


def _errno_of_kind(failure: BaseException) -> Optional[int]:
    return next((code for kind, code in _ERRNO_OF if isinstance(failure, kind)), None)


def error_text(failure: BaseException) -> str:
    """The tool's text for a failure: strerror's for the errno of its first
    cause that has one, since a library may wrap the system call's error in
    one of its own (fsspec, a refused connection in a FileNotFoundError);
    else for the kind of its first cause that stands for one; else the
    failure's own words."""
    first_cause_first = _causes(failure)[::-1]
    for errno_of in (_own_errno, _errno_of_kind):
        code = next(filter(None, map(errno_of, first_cause_first)), None)
        if code:
            return os.strerror(code)
    return str(failure) or type(failure).__name__


def error_record(path: str, failure: BaseException) -> Record:
    return {"path": path, "verdict": "error", "error": error_text(failure)}


def verdict_record(
    path: str,
    verdict: Union[Verdict, str],
    size: Optional[int],
    end: Optional[int],
    decoded: Optional[Decoded] = None,
    member: Optional[str] = None,
    trailing: Optional[Trailing] = None,
    images: int = 1,
) -> Record:
    word = verdict.value if isinstance(verdict, Verdict) else verdict
    record: Record = {"path": path, "verdict": word} if member is None else {"path": path, "member": member, "verdict": word}
    record["size"] = size
    if end is not None:
        record["end"] = end
    if trailing is not None:
        record["trailing"] = trailing
    if images > 1:
        record["images"] = images
    if decoded is not None:
        record["decoded"] = decoded
    return record


def checked_record(
    path: str, checker: Checker, size: Optional[int], checked: Tuple[Verdict, Optional[int]], member: Optional[str] = None
) -> Record:
    """The record of a check's answer, with the checker's trailing, images
    and decoded."""
    verdict, end = checked
    return verdict_record(path, verdict, size, end, checker.decoded, member, checker.trailing, checker.images)


def checker_for(
    check: bool, deep: bool, memory_limit: Optional[int], reject_trailing: bool = False
) -> Optional[Checker]:
    """The Checker that a scan's records are made with, one per worker's
    batch; None for a probe."""
    return new_checker(deep, memory_limit, reject_trailing) if check or deep else None


# What a FIFO, a device or a socket is called in the error record that
# stands for it. As qor-probe does, scan reads none of them by a name in a
# folder, since a FIFO may wait for ever for a writer and a device may
# never end; a descriptor named (/dev/fd/N, /proc/self/fd/N, /dev/stdin)
# was handed over to be read, and is read, unless it is open for writing
# only.
_NOT_READ = {
    stat.S_IFIFO: "not read: a FIFO",
    stat.S_IFCHR: "not read: a character device",
    stat.S_IFBLK: "not read: a block device",
    stat.S_IFSOCK: "not read: a socket",
}
_NAMED_DESCRIPTOR = re.compile(r"/dev/stdin|/(?:dev|proc/self)/fd/([0-9]+)")


def _named_descriptor(name: str) -> Optional[int]:
    """The descriptor that name names, or None."""
    match = _NAMED_DESCRIPTOR.fullmatch(name)
    if not match:
        return None
    return int(match.group(1)) if match.group(1) else 0


def _write_only(descriptor: Optional[int]) -> bool:
    try:
        return descriptor is not None and fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_ACCMODE == os.O_WRONLY
    except OSError:
        return False


def path_record(path: Union[StrPath, bytes], checker: Optional[Checker]) -> Record:
    """The record of one path: probed, or checked to end-of-image by the
    checker, which it resets first. Opening never waits (O_NONBLOCK); a
    FIFO, device or socket is read only when its name is a descriptor's."""
    name = os.fsdecode(path)
    descriptor = _named_descriptor(name)
    if _write_only(descriptor):
        return {"path": name, "verdict": "error", "error": "not read: a descriptor not open for reading"}
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as failure:
        return error_record(name, failure)
    try:
        status = os.fstat(fd)
        special = _NOT_READ.get(stat.S_IFMT(status.st_mode))
        if special and descriptor is None:
            return {"path": name, "verdict": "error", "error": special}
        if not stat.S_ISREG(status.st_mode):
            os.set_blocking(fd, True)
        size = status.st_size if stat.S_ISREG(status.st_mode) else None
        if checker is not None:
            checker.reset()
            return checked_record(name, checker, size, check_descriptor(fd, checker))
        return verdict_record(name, "jpeg" if probe_descriptor(fd, name) else "not jpeg", size, None)
    except OSError as failure:
        return error_record(name, failure)
    finally:
        os.close(fd)


def scan(
    paths: Iterable[Union[StrPath, bytes]],
    *,
    check: bool = False,
    deep: bool = False,
    memory_limit: Optional[int] = None,
    workers: int = DEFAULT_WORKERS,
    archives: bool = False,
    reject_trailing: bool = False,
) -> Iterator[Record]:
    """Yields one record per path, in the order of paths, from a pool of
    workers threads (one by default); paths is read as the records are taken,
    a few batches ahead per worker. Probes each file, or under check
    reads it to end-of-image; deep=True checks the coded data too, as
    qor.check(deep=True) does, within memory_limit bytes each. A file that
    cannot be read gives an error record; a path of a wrong type raises
    TypeError. archives=True reads each tar file (plain or compressed) and
    zip file as its members, as qor-probe --archives does: a record for
    each member, which names it, and an error record where the archive
    cannot be read on. reject_trailing=True, with check or deep, makes a
    whole file REJECTED where anything follows its images but zero
    padding, further images or a video, as qor.check does."""
    if reject_trailing:
        if not (check or deep):
            raise ValueError("qor.scan: reject_trailing=True needs check=True or deep=True")
        _library.require_file_check("qor.scan(reject_trailing=True)")
    if deep:
        _library.require_deep("qor.scan(deep=True)")
    elif check:
        _library.require_1_2("qor.scan(check=True)")
    if workers < 1:
        raise ValueError(f"qor.scan: workers must be at least 1, not {workers}")
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("qor.scan takes an iterable of paths, not one path")
    remaining = iter(paths)
    batches = iter(lambda: list(itertools.islice(remaining, BATCH)), [])
    records_of = _batch_records
    if archives:
        from ._archives import batch_records as records_of
    with ThreadPoolExecutor(workers) as pool:
        pending: Deque["Future[List[Record]]"] = deque()
        for batch in batches:
            pending.append(pool.submit(records_of, batch, check, deep, memory_limit, reject_trailing))
            if len(pending) >= workers * AHEAD:
                yield from pending.popleft().result()
        while pending:
            yield from pending.popleft().result()


def _batch_records(
    paths: List[Union[StrPath, bytes]], check: bool, deep: bool, memory_limit: Optional[int], reject_trailing: bool
) -> List[Record]:
    names = [os.fsencode(path) for path in paths]
    # A name with a NUL byte cannot reach C; os.open raises ValueError on it.
    if _library.files and b"\0" not in b"".join(names):
        return _files_records(paths, names, check, deep, memory_limit, reject_trailing)
    checker = checker_for(check, deep, memory_limit, reject_trailing)
    return [path_record(path, checker) for path in paths]


# jpg_file_result as struct reads it: answer, error, not_read, regular,
# size, end, the damage's mcus, decoded, row, rows, scan, then what
# follows: its size, kind, after, images.
_RESULT_FORMAT = "@iiiiQQQQIIIQiiI"
_RESULT_FORMAT += f"{ctypes.sizeof(_library.FileResult) - struct.calcsize(_RESULT_FORMAT)}x"
# The error of a file that jpg_check_files did not read, by its not_read.
_NOT_READ_OF = {
    1: _NOT_READ[stat.S_IFIFO],
    2: _NOT_READ[stat.S_IFCHR],
    3: _NOT_READ[stat.S_IFBLK],
    4: _NOT_READ[stat.S_IFSOCK],
    5: "not read: a descriptor not open for reading",
}
_DAMAGED = (Verdict.CORRUPT.value, Verdict.TRUNCATED.value)
_ENDED = (Verdict.WHOLE.value, Verdict.REJECTED.value)


def _files_records(
    paths: List[Union[StrPath, bytes]],
    names: List[bytes],
    check: bool,
    deep: bool,
    memory_limit: Optional[int],
    reject_trailing: bool,
) -> List[Record]:
    """The records of a batch from one call of jpg_check_files, the GIL let
    go for it: those that path_record gives a file at a time."""
    level = _library.FILES_CHECK_DEEP if deep else _library.FILES_CHECK if check else _library.FILES_PROBE
    if reject_trailing:
        level |= _library.FILES_REJECT_TRAILING
    limit = _memory_limit(memory_limit) if deep else 0
    results = (_library.FileResult * len(names))()
    if _library.lib.jpg_check_files((ctypes.c_char_p * len(names))(*names), len(names), level, limit, results):
        raise _c_failure()
    records: List[Record] = []
    for path, result in zip(paths, struct.iter_unpack(_RESULT_FORMAT, results)):
        answer, error, not_read, regular, size, end, total, mcus, row, rows, scan, trailing, kind, _, images = result
        name = path if type(path) is str else os.fsdecode(path)
        if answer == _library.FILE_FAILED:
            records.append({"path": name, "verdict": "error", "error": os.strerror(error)})
        elif answer == _library.FILE_NOT_READ:
            records.append({"path": name, "verdict": "error", "error": _NOT_READ_OF[not_read]})
        elif level == _library.FILES_PROBE:
            word = "jpeg" if answer == _library.FILE_JPEG else "not jpeg"
            records.append({"path": name, "verdict": word, "size": size if regular else None})
        else:
            record: Record = {"path": name, "verdict": VERDICTS[answer].value, "size": size if regular else None}
            if record["verdict"] in _ENDED:
                record["end"] = end
                if trailing:
                    record["trailing"] = {"size": trailing, "kind": TRAILING_KINDS[kind]}
                if images > 1:
                    record["images"] = images
            elif deep and record["verdict"] in _DAMAGED:
                record["decoded"] = {"mcus": mcus, "total": total, "row": row, "rows": rows, "scan": scan}
            records.append(record)
    return records
