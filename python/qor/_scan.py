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
import signal
import stat
import struct
import sys
import time
import _thread
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from queue import Empty, SimpleQueue
from typing import Any, Deque, Generator, Iterable, Iterator, List, Optional, Tuple, Type, TypedDict, Union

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
# let go for it, and taken back after it, which the other workers wait
# for: the fewer batches, the less they wait); each worker has four
# batches in hand at most, so that a long input is read as the records
# are taken.
BATCH = 1024
AHEAD = 4
# A worker's start costs about as much as reading this many small files.
SHARED_BATCH = 64
# The least time that a batch of the last ones is to take, once the
# workers' pace is known: a worker may wait about half of it for the GIL
# after each call.
LAST_BATCH_SECONDS = 0.001
# One worker by default; more pay on files in the page cache too, where
# the library opens and reads a batch in one call (scripts/bench).
DEFAULT_WORKERS = 1
# How os.fsencode encodes a str, to encode a batch's names at once.
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
# Names that may mean a descriptor of the scanning thread's own table.
_DESCRIPTOR_NAMES = (b"/dev/stdin", b"/dev/fd/", b"/proc/self/fd/", b"/proc/thread-self/")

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
    if reject_trailing and not (check or deep):
        raise ValueError("qor.scan: reject_trailing=True needs check=True or deep=True")
    if check or deep:
        _library.require_check("qor.scan", deep, reject_trailing, plain="qor.scan(check=True)")
    if workers < 1:
        raise ValueError(f"qor.scan: workers must be at least 1, not {workers}")
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("qor.scan takes an iterable of paths, not one path")
    remaining = iter(paths)
    batches = iter(lambda: list(itertools.islice(remaining, BATCH)), [])
    if _library.files and not archives:
        # A batch's records at a time from _scan_files, so that each record
        # passes through one generator, not two.
        scanned = _scan_files(remaining, _level(check, deep, reject_trailing), memory_limit, workers)
        try:
            for records in scanned:
                yield from records
        finally:
            scanned.close()
        return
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


class _Pace:
    """How long the workers' calls have taken a file, so far: each worker
    adds its calls' files and seconds as they end, so that the batches
    cut while the first ones are read know it."""

    def __init__(self) -> None:
        self.files, self.seconds = 0, 0.0

    def add(self, files: int, seconds: float) -> None:
        self.files += files
        self.seconds += seconds

    def least_batch(self) -> int:
        """SHARED_BATCH, or more files where they take less than
        LAST_BATCH_SECONDS, up to BATCH."""
        if not self.seconds:
            return SHARED_BATCH
        return min(BATCH, max(SHARED_BATCH, int(LAST_BATCH_SECONDS * self.files / self.seconds)))


def _batches(
    paths: Iterator[Union[StrPath, bytes]], workers: int, pace: Optional[_Pace] = None
) -> Iterator[List[Union[StrPath, bytes]]]:
    """The paths in batches, read as many paths ahead as the workers hold
    in their batches ahead. The workers' first batches grow, the nth of
    them n parts of BATCH in as many parts as there are workers, so that
    they end one after another and ask for the GIL a worker at a time, not
    all at once; then BATCH; once the end is among those read, each batch
    is a share of what is left, down to the pace's least batch, so that
    the workers end together: a batch of photos takes as long as
    thousands of small files."""
    pace = pace or _Pace()
    window = workers * AHEAD * BATCH
    ahead = list(itertools.islice(paths, window))
    start = 0  # ahead[start:] are read and not yet in a batch
    ended = len(ahead) < window
    for count in itertools.count(1):
        left = len(ahead) - start
        if not left:
            return
        size = BATCH if not ended else min(BATCH, max(pace.least_batch(), -(-left // workers)))
        if count <= workers:
            size = max(SHARED_BATCH, size * count // workers)
        size = min(size, left)
        yield ahead[start : start + size]
        start += size
        if not ended:
            # The paths in batches are let go a window at a time, so that
            # each path is moved once, not once a batch.
            if start >= window:
                del ahead[:start]
                start = 0
            ahead += itertools.islice(paths, window - (len(ahead) - start))
            ended = len(ahead) - start < window


def _level(check: bool, deep: bool, reject_trailing: bool = False) -> int:
    """jpg_check_files's level, with JPG_FILES_REJECT_TRAILING under
    reject_trailing."""
    level = _library.FILES_CHECK_DEEP if deep else _library.FILES_CHECK if check else _library.FILES_PROBE
    return level | (_library.FILES_REJECT_TRAILING if reject_trailing else 0)


def _level_of(level: int) -> int:
    """The level without JPG_FILES_REJECT_TRAILING."""
    return level & ~_library.FILES_REJECT_TRAILING


def _files_records(
    paths: List[Union[StrPath, bytes]],
    names: List[bytes],
    check: bool,
    deep: bool,
    memory_limit: Optional[int],
    reject_trailing: bool,
) -> List[Record]:
    """The records of a batch from one call of jpg_check_files: those that
    path_record gives a file at a time."""
    level = _level(check, deep, reject_trailing)
    results = _files_results(names, level, _memory_limit(memory_limit) if deep else 0)
    return _results_records([path if type(path) is str else os.fsdecode(path) for path in paths], results, level)


def _files_results(names: List[bytes], level: int, limit: int) -> "ctypes.Array[_library.FileResult]":
    """jpg_check_files's results for the names, the GIL let go for the call."""
    results = (_library.FileResult * len(names))()
    pointers = (ctypes.c_char_p * len(names))()
    pointers[:] = names  # type: ignore[assignment]
    if _library.lib.jpg_check_files(pointers, len(names), level, limit, results):
        raise _c_failure()
    return results


# The fields of jpg_file_result that each level's records take, as struct
# reads them: answer, error, not_read, regular, size; then end; then the
# damage's mcus, decoded, row, rows, scan (the structure level steps over
# them); then what follows the first image: its size, kind, after, images.
def _result_format(fields: str) -> str:
    return fields + f"{ctypes.sizeof(_library.FileResult) - struct.calcsize(fields)}x"


_PROBE_FORMAT = _result_format("@iiiiQ")
_CHECK_FORMAT = _result_format(f"@iiiiQQ{ctypes.sizeof(_library.Damage)}xQiiI")
_DEEP_FORMAT = _result_format("@iiiiQQQQIIIQiiI")
# The error of a file that jpg_check_files did not read, by its not_read.
_NOT_READ_OF = {
    1: _NOT_READ[stat.S_IFIFO],
    2: _NOT_READ[stat.S_IFCHR],
    3: _NOT_READ[stat.S_IFBLK],
    4: _NOT_READ[stat.S_IFSOCK],
    5: "not read: a descriptor not open for reading",
}
# A probe's words and a check's, by the answer.
_PROBED = {_library.FILE_JPEG: "jpeg", VERDICTS.index(Verdict.NOT_JPEG): "not jpeg"}
_CHECKED = [verdict.value for verdict in VERDICTS]
_DAMAGED = (Verdict.CORRUPT.value, Verdict.TRUNCATED.value)
_ENDED = (Verdict.WHOLE.value, Verdict.REJECTED.value)


def _unread_record(name: str, answer: int, error: int, not_read: int) -> Record:
    """The record of a file that jpg_check_files could not read, or did not."""
    text = os.strerror(error) if answer == _library.FILE_FAILED else _NOT_READ_OF[not_read]
    return {"path": name, "verdict": "error", "error": text}


def _checked_record(
    name: str, answer: int, regular: int, size: int, end: int, trailing: int, kind: int, images: int
) -> Record:
    """The record of a check's answer, with the first image's end and what
    follows it where the file is whole or rejected."""
    record: Record = {"path": name, "verdict": _CHECKED[answer], "size": size if regular else None}
    if record["verdict"] in _ENDED:
        record["end"] = end
        if trailing:
            record["trailing"] = {"size": trailing, "kind": TRAILING_KINDS[kind]}
        if images > 1:
            record["images"] = images
    return record


def _column(view: memoryview, field: Any, form: str) -> List[int]:
    """One field of every result in the batch, read as the struct format
    form (a single item) says."""
    step = ctypes.sizeof(_library.FileResult) // struct.calcsize(form)
    return view[field.offset :].cast(form)[::step].tolist()


_FIELDS = _library.FileResult
# A check's answers that are read no further: their records are alike.
_PLAIN_CHECKED = frozenset(_CHECKED.index(word) for word in _CHECKED if word not in _ENDED)


def _plain_records(names: List[str], results: object, level: int) -> Optional[List[Record]]:
    """The records of a batch whose files are all regular and all read, and
    where, checked, none is whole or rejected: those records are the path,
    the verdict and the size alone, made a column at a time (a field of
    every result at once) rather than a result at a time. None for any
    other batch."""
    view = memoryview(results).cast("B")  # type: ignore[arg-type]
    answers, regular = _column(view, _FIELDS.answer, "i"), _column(view, _FIELDS.regular, "i")
    if not answers or min(answers) < 0 or 0 in regular:
        return None
    if level == _library.FILES_PROBE:
        words = map(_PROBED.__getitem__, answers)
    elif _PLAIN_CHECKED.issuperset(answers):
        words = map(_CHECKED.__getitem__, answers)
    else:
        return None
    sizes = _column(view, _FIELDS.size, "Q")
    return [{"path": name, "verdict": word, "size": size} for name, word, size in zip(names, words, sizes)]


def _results_records(names: List[str], results: object, level: int) -> List[Record]:
    """The records of a batch's names from jpg_check_files's results."""
    level = _level_of(level)
    if level != _library.FILES_CHECK_DEEP:
        plain = _plain_records(names, results, level)
        if plain is not None:
            return plain
    if level == _library.FILES_PROBE:
        return [
            {"path": name, "verdict": _PROBED[answer], "size": size if regular else None}
            if answer >= 0
            else _unread_record(name, answer, error, not_read)
            for name, (answer, error, not_read, regular, size) in zip(names, struct.iter_unpack(_PROBE_FORMAT, results))  # type: ignore[arg-type]
        ]
    if level == _library.FILES_CHECK:
        return [
            _checked_record(name, answer, regular, size, end, trailing, kind, images)
            if answer >= 0
            else _unread_record(name, answer, error, not_read)
            for name, (answer, error, not_read, regular, size, end, trailing, kind, _, images) in zip(names, struct.iter_unpack(_CHECK_FORMAT, results))  # type: ignore[arg-type]
        ]
    records: List[Record] = []
    for name, result in zip(names, struct.iter_unpack(_DEEP_FORMAT, results)):  # type: ignore[arg-type]
        answer, error, not_read, regular, size, end, total, mcus, row, rows, scan, trailing, kind, _, images = result
        if answer < 0:
            records.append(_unread_record(name, answer, error, not_read))
            continue
        record = _checked_record(name, answer, regular, size, end, trailing, kind, images)
        if record["verdict"] in _DAMAGED:
            record["decoded"] = {"mcus": mcus, "total": total, "row": row, "rows": rows, "scan": scan}
        records.append(record)
    return records


def _joined(paths: List[Union[StrPath, bytes]]) -> Optional[Tuple[bytes, List[str]]]:
    """The batch's names encoded as os.fsencode encodes them, each ended by
    a NUL, and as its records name them; None where a worker is not to
    take the batch: a name cannot reach C (of a wrong type, a str that does
    not encode, a NUL in it), or may mean a descriptor."""
    try:
        # A NUL in a name shows in the names joined with no separator: one
        # scan of a str, quicker than counting the NULs in the bytes.
        if "\0" in "".join(paths):  # type: ignore[arg-type]
            return None
        joined = ("\0".join(paths) + "\0").encode(_FS_ENCODING, _FS_ERRORS)  # type: ignore[arg-type]
        names: List[str] = paths  # type: ignore[assignment]
    except UnicodeEncodeError:
        return None
    except TypeError:  # bytes or path-like objects among them
        try:
            encoded = [os.fsencode(path) for path in paths]
        except (TypeError, ValueError):
            return None
        if b"\0" in b"".join(encoded):
            return None
        joined = b"".join([name + b"\0" for name in encoded])
        names = [path if type(path) is str else os.fsdecode(path) for path in paths]
    if any(name in joined for name in _DESCRIPTOR_NAMES):
        return None
    return joined, names


def _joined_results(joined: bytes, count: int, level: int, limit: int) -> "ctypes.Array[_library.FileResult]":
    """jpg_check_files_joined's results for the count names that _joined gave,
    the GIL let go for the call; a library without it gets them as an
    array."""
    if not _library.files_joined:
        return _files_results(joined[:-1].split(b"\0"), level, limit)
    results = (_library.FileResult * count)()
    if _library.lib.jpg_check_files_joined(joined, count, level, limit, results):
        raise _c_failure()
    return results


# close_range's flag that gives the calling thread a table of descriptors
# of its own first (Linux 5.9); prctl's options that read and set the
# thread's keep-capabilities flag.
CLOSE_RANGE_UNSHARE = 2
PR_GET_KEEPCAPS, PR_SET_KEEPCAPS = 7, 8
# Every signal, once: valid_signals() makes a set of enum members each time.
_SIGNALS = frozenset(signal.valid_signals())


def _find_libc() -> Any:
    """The C library's close_range and prctl, called with the GIL held
    (they take microseconds, and a worker's start would wait to take it
    back), or None where the C library has no close_range."""
    try:
        libc = ctypes.PyDLL(None, use_errno=True)
    except OSError:
        return None
    if getattr(libc, "close_range", None) is None:
        return None
    libc.close_range.restype, libc.close_range.argtypes = ctypes.c_int, [ctypes.c_uint, ctypes.c_uint, ctypes.c_int]
    libc.prctl.restype, libc.prctl.argtypes = ctypes.c_int, [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    return libc


_libc = _find_libc()


def own_descriptors() -> None:
    """Gives the calling thread, a worker of scan's, a table of descriptors
    of its own, with standard input, output and error alone in it: the
    kernel locks a table at each open and each close, so that threads that
    share one queue on it. It gives the thread its own copy of the
    credentials too, since each open counts a reference to them and each
    close drops it, one cache line for all the threads that share them:
    setting the keep-capabilities flag to what it is copies them for the
    thread and changes nothing else. The thread takes no signals, since a
    handler may write to a descriptor of the shared table
    (signal.set_wakeup_fd's). Where the system has no close_range, the
    thread shares the process's table and credentials."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    if _libc is not None:
        _libc.close_range(3, 0xFFFFFFFF, CLOSE_RANGE_UNSHARE)
        keep = _libc.prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0)
        if keep >= 0:
            _libc.prctl(PR_SET_KEEPCAPS, keep, 0, 0, 0)


class _Job:
    """A batch's call of jpg_check_files, run by a worker: its results and
    the names of its records, or no results where the calling thread is
    to read the batch (see _joined). done is held until then."""

    __slots__ = ("paths", "level", "limit", "pace", "done", "names", "results", "failure")

    def __init__(self, paths: List[Union[StrPath, bytes]], level: int, limit: int, pace: "_Pace") -> None:
        self.paths, self.level, self.limit, self.pace = paths, level, limit, pace
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.names: List[str] = []
        self.results: Optional["ctypes.Array[_library.FileResult]"] = None
        self.failure: Optional[BaseException] = None

    def run(self) -> None:
        try:
            named = _joined(self.paths)
            if named is not None:
                self.names = named[1]
                start = time.perf_counter()
                self.results = _joined_results(named[0], len(self.paths), self.level, self.limit)
                self.pace.add(len(self.paths), time.perf_counter() - start)
        except BaseException as failure:
            self.failure = failure
        finally:
            self.done.release()

    def wait(self) -> Optional["ctypes.Array[_library.FileResult]"]:
        with self.done:
            if self.failure is not None:
                raise self.failure
            return self.results


def _work(jobs: "SimpleQueue[Optional[_Job]]", started: Any) -> None:
    """A worker thread's life: its own descriptors, then each job in turn
    to the first None; started is let go once it has its descriptors. A
    thread whose signals cannot be blocked keeps the shared table, and
    reads its jobs with it."""
    try:
        own_descriptors()
    except Exception:
        pass
    started.release()
    for job in iter(jobs.get, None):
        job.run()


class _Workers:
    """count threads that run the jobs put to them, in turn. They are
    started with _thread, since threading's start waits for each thread to
    run, and a thread's start takes as long as a hundred files: the workers
    start at once. wait_started() waits for each to run."""

    def __init__(self, count: int) -> None:
        self.jobs: "SimpleQueue[Optional[_Job]]" = SimpleQueue()
        self.started: List[Any] = []
        self.count = 0
        try:
            for _ in range(count):
                started = _thread.allocate_lock()
                started.acquire()
                _thread.start_new_thread(_work, (self.jobs, started))
                self.started.append(started)
                self.count += 1
        except BaseException:
            self.close()
            raise

    def wait_started(self) -> None:
        while self.started:
            self.started.pop().acquire()

    def close(self) -> None:
        """Drops the jobs that no worker has taken, and ends each worker
        once it has run the job in hand, without waiting for it: its
        results are no one's, and it holds none of the caller's
        descriptors."""
        try:
            while True:
                self.jobs.get_nowait()
        except Empty:
            pass
        for _ in range(self.count):
            self.jobs.put(None)


def _scan_files(
    paths: Iterator[Union[StrPath, bytes]], level: int, memory_limit: Optional[int], workers: int
) -> Generator[List[Record], None, None]:
    """scan's records, a batch's at a time, each from one call of
    jpg_check_files on a worker thread with a table of descriptors of its
    own. A batch that may name a descriptor of the caller's, or that C
    cannot take, is read by the calling thread in its turn, as a file at a
    time where C cannot take it. Once each worker has two batches, the
    calling thread waits for every worker to start before it takes any
    records, since a thread starts once it has the GIL, and the caller
    taking batch after batch would keep it."""
    limit = _memory_limit(memory_limit) if _level_of(level) == _library.FILES_CHECK_DEEP else 0
    pace = _Pace()
    batches = _batches(paths, workers, pace)
    first = next(batches, None)  # the input's head is read before any file is opened
    if first is None:
        return
    pool = _Workers(workers)
    try:
        pending: Deque[_Job] = deque()
        for batch in itertools.chain([first], batches):
            job = _Job(batch, level, limit, pace)
            pool.jobs.put(job)
            pending.append(job)
            if len(pending) == 2 * workers:
                pool.wait_started()
            if len(pending) >= workers * AHEAD:
                yield _taken(pending.popleft(), memory_limit)
        pool.wait_started()
        while pending:
            yield _taken(pending.popleft(), memory_limit)
    finally:
        pool.close()


def _taken(job: _Job, memory_limit: Optional[int]) -> List[Record]:
    results = job.wait()
    if results is None:
        level = _level_of(job.level)
        check, deep = level != _library.FILES_PROBE, level == _library.FILES_CHECK_DEEP
        return _batch_records(job.paths, check, deep, memory_limit, job.level != level)
    return _results_records(job.names, results, job.level)
