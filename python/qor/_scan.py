# SPDX-License-Identifier: MIT
"""Records, as qor-probe --json writes them, and scan: many paths on
threads, one record each, in input order."""

import errno
import fcntl
import itertools
import os
import re
import stat
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Deque, Dict, Iterable, Iterator, List, Optional, Type, Union

from . import _library
from ._core import StrPath, Verdict, check_descriptor, probe_descriptor

# A record's fields, in qor-probe --json's order: path, verdict, then size
# and, for a whole image, end; or path, verdict "error" and error.
Record = Dict[str, Union[str, int, None]]

# Paths go to the workers in batches, since a task per path would cost
# more than its probe; each worker has two batches in hand at most, so
# that a long input is read as the records are taken.
BATCH = 32
AHEAD = 2
# Threads pay where reads wait (a disk, a network file system); on files in
# the page cache they take turns at the GIL between their system calls, and
# one is the fastest (scripts/bench).
DEFAULT_WORKERS = 1

# The errno that each of Python's OSError classes stands for, for an error
# raised without one (as fsspec raises FileNotFoundError).
_ERRNO_OF: Dict[Type[BaseException], int] = {
    FileNotFoundError: errno.ENOENT,
    PermissionError: errno.EACCES,
    IsADirectoryError: errno.EISDIR,
    NotADirectoryError: errno.ENOTDIR,
    FileExistsError: errno.EEXIST,
    TimeoutError: errno.ETIMEDOUT,
    ConnectionRefusedError: errno.ECONNREFUSED,
    ConnectionResetError: errno.ECONNRESET,
}


def error_text(failure: BaseException) -> str:
    """The tool's text for a failure: strerror's for an errno."""
    code = getattr(failure, "errno", None) or _ERRNO_OF.get(type(failure))
    return os.strerror(code) if code else str(failure) or type(failure).__name__


def error_record(path: str, failure: BaseException) -> Record:
    return {"path": path, "verdict": "error", "error": error_text(failure)}


def verdict_record(path: str, verdict: Union[Verdict, str], size: Optional[int], end: Optional[int]) -> Record:
    word = verdict.value if isinstance(verdict, Verdict) else verdict
    record: Record = {"path": path, "verdict": word, "size": size}
    if end is not None:
        record["end"] = end
    return record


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


def path_record(path: Union[StrPath, bytes], check: bool) -> Record:
    """The record of one path: probed, or checked to end-of-image. Opening
    never waits (O_NONBLOCK); a FIFO, device or socket is read only when
    its name is a descriptor's."""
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
        if check:
            verdict, end = check_descriptor(fd)
            return verdict_record(name, verdict, size, end)
        return verdict_record(name, "jpeg" if probe_descriptor(fd, name) else "not jpeg", size, None)
    except OSError as failure:
        return error_record(name, failure)
    finally:
        os.close(fd)


def scan(paths: Iterable[Union[StrPath, bytes]], *, check: bool = False, workers: int = DEFAULT_WORKERS) -> Iterator[Record]:
    """Yields one record per path, in the order of paths, from a pool of
    workers threads (one by default); paths is read as the records are taken,
    a few batches ahead per worker. Probes each file, or under check
    reads it to end-of-image. A file that cannot be read gives an error
    record; a path of a wrong type raises TypeError."""
    if check:
        _library.require_1_2("qor.scan(check=True)")
    if workers < 1:
        raise ValueError(f"qor.scan: workers must be at least 1, not {workers}")
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("qor.scan takes an iterable of paths, not one path")
    remaining = iter(paths)
    batches = iter(lambda: list(itertools.islice(remaining, BATCH)), [])
    with ThreadPoolExecutor(workers) as pool:
        pending: Deque["Future[List[Record]]"] = deque()
        for batch in batches:
            pending.append(pool.submit(_batch_records, batch, check))
            if len(pending) >= workers * AHEAD:
                yield from pending.popleft().result()
        while pending:
            yield from pending.popleft().result()


def _batch_records(paths: List[Union[StrPath, bytes]], check: bool) -> List[Record]:
    return [path_record(path, check) for path in paths]
