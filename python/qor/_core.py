# SPDX-License-Identifier: MIT
"""is_jpeg, check, is_whole, Checker and what: one JPEG at a time, from a
path, a bytes-like object or a binary file object."""

import ctypes
import enum
import errno
import io
import os
import select
import weakref
from typing import IO, Any, Callable, NamedTuple, Optional, Tuple, TypedDict, Union

from . import _library
from ._buffer import borrowed, is_bytes_like
from ._library import lib

StrPath = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[StrPath, bytes, bytearray, memoryview, IO[bytes], object]

# The piece of a file read and fed to the checker at a time.
PIECE_SIZE = 128 * 1024
# jpg_validate looks at this many bytes: the start-of-image marker.
PROBED_BYTES = 2
SOI = b"\xff\xd8"


class Verdict(enum.Enum):
    """What check says of an image; the value is the word that a record's
    "verdict" holds, as qor-probe --check --json writes it."""

    WHOLE = "whole"
    TRUNCATED = "truncated"
    CORRUPT = "corrupt"
    NOT_JPEG = "not jpeg"
    # The deep check only: a progressive image needs more memory than the
    # limit allows, so no verdict is given.
    TOO_LARGE = "too large"
    # reject_trailing=True only: the images are whole, but what follows
    # them is refused.
    REJECTED = "rejected"


# By the C library's answer, JPG_WHOLE to JPG_REJECTED.
VERDICTS = (Verdict.WHOLE, Verdict.TRUNCATED, Verdict.CORRUPT, Verdict.NOT_JPEG, Verdict.TOO_LARGE, Verdict.REJECTED)
# What follows a whole image, by the C library's JPG_TRAILING_ kinds.
TRAILING_KINDS = ("none", "zeros", "jpeg", "mp4", "zip", "rar", "7z", "gzip", "pdf", "script", "jpeg-tail", "other")


class Decoded(TypedDict):
    """How far a damaged image's coded data decodes, by the deep check: mcus
    of its total MCUs (one pass over the image), the MCU row in which it went
    wrong (0-based) of its rows, and the scan (1-based; 0 when none began)."""

    mcus: int
    total: int
    row: int
    rows: int
    scan: int


class Trailing(TypedDict):
    """What follows the first image in a file: size bytes, from its
    end-of-image marker to the file's end, of which the first is of kind
    ("zeros", "jpeg", "mp4", "zip", "rar", "7z", "gzip", "pdf", "script",
    "jpeg-tail" or "other"; zero padding before another kind is skipped)."""

    size: int
    kind: str


def trailing_of(trailing: _library.Trailing) -> Optional[Trailing]:
    """The Trailing of the C library's jpg_trailing; None when nothing
    follows the image."""
    if not trailing.size:
        return None
    return {"size": trailing.size, "kind": TRAILING_KINDS[trailing.kind]}


def _is_path(source: object) -> bool:
    return isinstance(source, (str, os.PathLike))


def _is_file(source: object) -> bool:
    return hasattr(source, "read") and not isinstance(source, io.TextIOBase)


def _wrong_type(function: str, source: object) -> TypeError:
    return TypeError(
        f"qor.{function}: a path, a bytes-like object or a binary file object is needed,"
        f" not {type(source).__name__}"
    )


def _stream_error(stream: int, name: object) -> OSError:
    code = lib.qor_stream_error(stream) or errno.EIO
    return OSError(code, os.strerror(code), name)


def _opened(stream: Optional[int], name: object) -> int:
    if not stream:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), name)
    return stream


def _validate(stream: int, name: object) -> bool:
    """jpg_validate on an open stream, which it then closes; a failed read
    raises OSError."""
    try:
        answer: int = lib.jpg_validate(stream)
        if answer != 0 and lib.qor_stream_error(stream):
            raise _stream_error(stream, name)
        return answer == 0
    finally:
        lib.qor_stream_close(stream)


def probe_descriptor(fd: int, name: object) -> bool:
    return _validate(_opened(lib.qor_stream_fd_open(fd), name), name)


def _probe_path(path: StrPath) -> bool:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return probe_descriptor(fd, path)
    finally:
        os.close(fd)


def _probe_bytes(data: object) -> bool:
    """jpg_validate's answer on bytes in memory, without a call into the
    library: it is whether the first two bytes are FF D8."""
    if type(data) is bytes:
        return data[:PROBED_BYTES] == SOI
    with memoryview(data) as view:  # type: ignore[arg-type]
        if not view.c_contiguous:
            raise BufferError("qor.is_jpeg: the buffer is not C-contiguous")
        with view.cast("B") as octets:
            return octets[:PROBED_BYTES] == SOI


def _no_data_yet(source: object) -> BlockingIOError:
    """The error of a read that found no data yet, not the input's end."""
    return BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN), getattr(source, "name", None))


def _waiting(source: object) -> bool:
    """Whether a read of source that gave nothing found no data yet: its
    descriptor is non-blocking and has nothing to read, where at the input's
    end it would be ready."""
    try:
        fd = source.fileno()  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        return False
    if not isinstance(fd, int) or os.get_blocking(fd):
        return False
    return not select.select([fd], [], [], 0)[0]


def _read_of(source: IO[bytes]) -> Callable[[int], bytes]:
    """source.read, which raises BlockingIOError where a non-blocking file
    object has no data yet (its read gives None)."""

    def read(count: int) -> bytes:
        data = source.read(count)
        if data is None:
            raise _no_data_yet(source)
        return data

    return read


def _peek_of(source: IO[bytes]) -> Callable[[int], bytes]:
    """source.peek, which raises BlockingIOError where it gives nothing
    because a non-blocking file object has no data yet."""

    def peek(count: int) -> bytes:
        data: Optional[bytes] = source.peek(count)  # type: ignore[attr-defined]
        if data is None or (not data and _waiting(source)):
            raise _no_data_yet(source)
        return data

    return peek


def _head_reader(source: IO[bytes]) -> Callable[[int], bytes]:
    """Returns a reader of the file object's first bytes that leaves its
    position alone: by seek where it can seek (the caller seeks back), by
    peek where it is buffered."""
    if source.seekable():
        return _read_of(source)
    if not hasattr(source, "peek"):
        raise io.UnsupportedOperation(
            "qor.is_jpeg: the file object can neither seek nor peek, so the bytes probed"
            " could not be left in it; wrap it in io.BufferedReader, or pass its bytes"
        )
    head = _peek_of(source)(PROBED_BYTES)[:PROBED_BYTES]
    if len(head) < PROBED_BYTES and _waiting(source):
        raise _no_data_yet(source)
    if head == b"\xff":
        raise io.UnsupportedOperation(
            "qor.is_jpeg: the file object's buffer holds one byte, and a peek cannot see the next"
        )
    return lambda count: head[:count]


class _CallbackSource:
    """A file object's reads as a callback stream's read function; an
    exception inside it is kept, and raised again once the C call is over."""

    def __init__(self, read: Callable[[int], bytes], limit: int) -> None:
        self.read, self.left = read, limit
        self.failure: Optional[BaseException] = None
        self.function = _library.READ_FN(self._read)

    def _read(self, _user: Optional[int], buffer: int, count: int) -> int:
        try:
            data = self.read(min(count, self.left))
            if not isinstance(data, bytes):
                raise TypeError(f"the file object's read gave {type(data).__name__}, not bytes")
        except BaseException as failure:  # handed back to the caller after the C call
            self.failure = failure
            ctypes.set_errno(getattr(failure, "errno", None) or errno.EIO)
            return -1
        ctypes.memmove(buffer, data, len(data))
        self.left -= len(data)
        return len(data)


def _probe_file(source: IO[bytes]) -> bool:
    start = source.tell() if source.seekable() else None
    callback = _CallbackSource(_head_reader(source), PROBED_BYTES)
    try:
        stream = _opened(lib.qor_stream_callback_open(callback.function, None), None)
        answer = _validate(stream, getattr(source, "name", None))
    except OSError:
        if callback.failure is not None:
            raise callback.failure from None
        raise
    finally:
        if start is not None:
            source.seek(start)
    return answer


def is_jpeg(source: Source) -> bool:
    """Whether source begins with the JPEG start-of-image marker, FF D8.

    source is a path (str or os.PathLike), a bytes-like object, or a binary
    file object, whose position is left where it was. A failed read raises
    OSError; a source of another type, TypeError."""
    if type(source) is bytes or type(source) is bytearray:
        return source[:PROBED_BYTES] == SOI
    if is_bytes_like(source):
        return _probe_bytes(source)
    if _is_path(source):
        return _probe_path(source)  # type: ignore[arg-type]
    if _is_file(source):
        return _probe_file(source)  # type: ignore[arg-type]
    raise _wrong_type("is_jpeg", source)


def _memory_limit(memory_limit: Optional[int]) -> int:
    """The deep checker's limit in bytes; 0 (or None) is the library's
    default, JPG_DEEP_MEMORY_DEFAULT (256 MiB)."""
    if memory_limit is None:
        return _library.DEEP_MEMORY_DEFAULT
    if memory_limit < 0:
        raise ValueError(f"qor: memory_limit must be 0 (the default) or more, not {memory_limit}")
    return memory_limit


def _c_failure() -> OSError:
    """The OSError of the errno that a failed C call set (ENOMEM, where the
    deep checker could not have its memory)."""
    code = ctypes.get_errno() or errno.ENOMEM
    return OSError(code, os.strerror(code))


def _answer(answer: int) -> Verdict:
    """The verdict of the C library's answer; -1 raises its OSError."""
    if answer < 0:
        raise _c_failure()
    return VERDICTS[answer]


class Checker:
    """The resumable check: feed it a file's bytes as they come, in pieces
    of any size, then end it. It checks the structure of the first image
    and of each one that follows it, and names what else follows; deep=True
    decodes the coded data of every scan as well, holding a progressive
    image's state in at most memory_limit bytes (None or 0: the library's
    default, 256 MiB). reject_trailing=True makes a whole file followed by
    anything but zero padding, further images or a video REJECTED.

    One Checker checks one file, or one after another with reset(); it is
    used by one thread at a time. On a library before the file check (a
    1.2 release) it checks the first image alone, and reject_trailing
    raises LibraryTooOld."""

    def __init__(
        self, *, deep: bool = False, memory_limit: Optional[int] = None, reject_trailing: bool = False
    ) -> None:
        self._verdict: Optional[Verdict] = None
        self._is_deep = deep
        _library.require_check("qor.Checker", deep, reject_trailing)
        self._reads_to_end = _library.file_check
        self._checker: object
        if self._reads_to_end:
            new = lib.jpg_file_checker_new(file_flags(deep, reject_trailing), _memory_limit(memory_limit))
            self._checker = self._allocated(new, lib.jpg_file_checker_free)
            self._calls = _calls("jpg_file_checker")
        elif deep:
            new = lib.jpg_deep_checker_new(_memory_limit(memory_limit))
            self._checker = self._allocated(new, lib.jpg_deep_checker_free)
            self._calls = _calls("jpg_deep_checker")
        else:
            self._checker = (ctypes.c_uint64 * _library.CHECKER_WORDS)()
            self._calls = _calls("jpg_checker", reset="init")
            self._calls.reset(self._checker)

    def _allocated(self, checker: Optional[int], free: Callable[[int], None]) -> int:
        """The library's checker, freed with this Checker; its failure
        raises OSError (ENOMEM)."""
        if not checker:
            raise _c_failure()
        weakref.finalize(self, free, checker)
        return checker

    @property
    def reads_to_end(self) -> bool:
        """Whether the answer waits for the input's end once the first
        image is whole, as the file check's does."""
        return self._reads_to_end

    def reset(self) -> None:
        """Makes the Checker ready for another file."""
        self._verdict = None
        self._calls.reset(self._checker)

    def feed(self, data: object) -> Optional[Verdict]:
        """Checks the next bytes (any bytes-like object, not copied).
        Returns None while the answer waits for more, the Verdict once it is
        final; later feeds change nothing and return it again. Once the
        first image is whole the answer waits for the end, unless an image
        that follows it is corrupt."""
        with borrowed(data) as (address, size):
            answer = self._calls.feed(self._checker, address, size)
        if answer == _library.JPG_NEED_MORE:
            return None
        self._verdict = _answer(answer)
        return self._verdict

    def end(self) -> Verdict:
        """The Verdict at the end of the input: an image still going on is
        TRUNCATED; no bytes, or the byte FF alone, is NOT_JPEG."""
        self._verdict = _answer(self._calls.finish(self._checker))
        return self._verdict

    @property
    def end_offset(self) -> Optional[int]:
        """Once the first image is whole, the offset just past its
        end-of-image marker, counted from the first byte fed; None before."""
        end: int = self._calls.end(self._checker)
        return end or None

    def _trailing(self) -> Optional[_library.Trailing]:
        """The library's jpg_trailing of a file found WHOLE or REJECTED;
        None otherwise, and on a library before the file check."""
        if not self._reads_to_end or self._verdict not in (Verdict.WHOLE, Verdict.REJECTED):
            return None
        trailing = _library.Trailing()
        lib.jpg_file_checker_trailing(self._checker, ctypes.byref(trailing))
        return trailing

    @property
    def trailing(self) -> Optional[Trailing]:
        """Once the Verdict is WHOLE or REJECTED, what follows the first
        image: a Trailing, or None when the file ends with it."""
        trailing = self._trailing()
        return None if trailing is None else trailing_of(trailing)

    @property
    def images(self) -> int:
        """Once the Verdict is WHOLE or REJECTED, how many whole images the
        file holds, the first one included (further ones of an MPO, a gain
        map); 1 otherwise, and before."""
        trailing = self._trailing()
        images: int = 1 if trailing is None else max(1, trailing.images)
        return images

    @property
    def decoded(self) -> Optional[Decoded]:
        """Under deep=True, once the Verdict is CORRUPT or TRUNCATED: how far
        the failing image's coded data decodes before it goes wrong. None
        otherwise."""
        if not self._is_deep or self._verdict not in (Verdict.CORRUPT, Verdict.TRUNCATED):
            return None
        damage = _library.Damage()
        self._calls.damage(self._checker, ctypes.byref(damage))
        return decoded_of(damage)


class _Calls(NamedTuple):
    """The library's functions of one kind of checker."""

    reset: Any
    feed: Any
    finish: Any
    end: Any
    damage: Any  # None for the structure level's jpg_checker


def _calls(prefix: str, reset: str = "reset") -> _Calls:
    names = (reset, "feed", "finish", "end", "damage")
    return _Calls(*(getattr(lib, f"{prefix}_{name}", None) for name in names))


def decoded_of(damage: _library.Damage) -> Decoded:
    return {"mcus": damage.decoded, "total": damage.mcus, "row": damage.row, "rows": damage.rows, "scan": damage.scan}


def new_checker(deep: bool = False, memory_limit: Optional[int] = None, reject_trailing: bool = False) -> Checker:
    """A Checker of the level asked for, one for many files."""
    return Checker(deep=deep, memory_limit=memory_limit, reject_trailing=reject_trailing)


# The verdicts of a file whose first image is whole, whose end is told.
_ENDED = (Verdict.WHOLE, Verdict.REJECTED)


def answered(checker: Checker, verdict: Verdict) -> Tuple[Verdict, Optional[int]]:
    """The Verdict, and the first image's end where the file is WHOLE or
    REJECTED."""
    return verdict, checker.end_offset if verdict in _ENDED else None


def check_pieces(
    readinto: Callable[[memoryview], Optional[int]], source: object = None, checker: Optional[Checker] = None
) -> Tuple[Verdict, Optional[int]]:
    """Checks the bytes that readinto stores, a piece at a time, until the
    answer is final or readinto returns 0; returns the Verdict and the
    first image's end-of-image offset where it is whole. A read that finds
    no data yet (None, or nothing from a non-blocking source not ready)
    raises BlockingIOError: the input has not ended. checker, a new
    structure Checker by default, is one ready for the file."""
    checker = checker or Checker()
    piece = memoryview(bytearray(PIECE_SIZE))
    while True:
        count = readinto(piece)
        if count is None or (not count and _waiting(source)):
            raise _no_data_yet(source)
        if not count:
            return answered(checker, checker.end())
        verdict = checker.feed(piece[:count])
        if verdict is not None:
            return answered(checker, verdict)


def check_descriptor(fd: int, checker: Optional[Checker] = None) -> Tuple[Verdict, Optional[int]]:
    return check_pieces(lambda piece: os.readv(fd, [piece]), None, checker)


def file_flags(deep: bool, reject_trailing: bool) -> int:
    """The file check's flags (JPG_DEEP, JPG_REJECT_TRAILING)."""
    return (_library.FILE_DEEP if deep else 0) | (_library.FILE_REJECT_TRAILING if reject_trailing else 0)


def _stream_check(deep: bool, memory_limit: int, reject_trailing: bool) -> Optional[Callable[[int], int]]:
    """The call that checks an open stream at once, the GIL let go for it:
    jpg_check_file, or on a library before it jpg_check_deep for the deep
    level; None where the checker reads it a piece at a time."""
    if _library.file_check:
        flags = file_flags(deep, reject_trailing)
        return lambda stream: lib.jpg_check_file(stream, flags, memory_limit, None, None)  # type: ignore[no-any-return]
    if deep:
        return lambda stream: lib.jpg_check_deep(stream, memory_limit, None)  # type: ignore[no-any-return]
    return None


def _check_path(path: StrPath, deep: bool, memory_limit: int, reject_trailing: bool) -> Verdict:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        check_stream = _stream_check(deep, memory_limit, reject_trailing)
        if check_stream is None:
            return check_descriptor(fd)[0]
        return _check_stream(check_stream, _opened(lib.qor_stream_fd_open(fd), path), path)
    except OSError as failure:
        raise OSError(failure.errno, failure.strerror, path) from None
    finally:
        os.close(fd)


def _check_stream(check_stream: Callable[[int], int], stream: int, name: object) -> Verdict:
    """check_stream's answer on an open stream, which it then closes."""
    try:
        answer = check_stream(stream)
        if answer < 0 and lib.qor_stream_error(stream):
            raise _stream_error(stream, name)
        return _answer(answer)
    finally:
        lib.qor_stream_close(stream)


def check_buffer(checker: Checker, data: object) -> Tuple[Verdict, Optional[int]]:
    """Checks the bytes of data, all there is of the file, with a checker
    ready for it; returns the Verdict and the first image's end-of-image
    offset where it is whole. A checker, not a call on the buffer, whose
    JPG_NEED_MORE would not tell TRUNCATED from NOT_JPEG (no bytes, or FF
    alone) as the end does."""
    verdict = checker.feed(data)
    return answered(checker, checker.end() if verdict is None else verdict)


def _check_bytes(data: object, deep: bool, memory_limit: int, reject_trailing: bool) -> Verdict:
    return check_buffer(new_checker(deep, memory_limit, reject_trailing), data)[0]


def _reader_of(source: IO[bytes]) -> Callable[[memoryview], Optional[int]]:
    readinto = getattr(source, "readinto", None)
    if readinto is not None:
        return readinto  # type: ignore[no-any-return]

    def read_into(piece: memoryview) -> Optional[int]:
        data = source.read(len(piece))
        if data is None:
            return None
        if not isinstance(data, bytes):
            raise TypeError(f"the file object's read gave {type(data).__name__}, not bytes")
        piece[: len(data)] = data
        return len(data)

    return read_into


def _check_peeking(source: IO[bytes], checker: Checker) -> Tuple[Verdict, Optional[int]]:
    """Checks through peek, and takes from the file object only the bytes
    that the image holds."""
    fed = 0
    peek = _peek_of(source)
    while True:
        piece = peek(PIECE_SIZE)
        if not piece:
            return checker.end(), None
        verdict = checker.feed(piece)
        end = checker.end_offset
        source.read(len(piece) if end is None else end - fed)
        fed += len(piece)
        if verdict is not None:
            return verdict, end


def check_file(source: IO[bytes], checker: Optional[Checker] = None) -> Tuple[Verdict, Optional[int]]:
    """Checks a binary file object from its position. The file check
    reads it to its end, or until the answer is final; the first image's
    check alone, on a library before it, leaves the position just past
    end-of-image where it can seek or peek."""
    checker = checker or Checker()
    if checker.reads_to_end:
        return check_pieces(_reader_of(source), source, checker)
    if not source.seekable() and hasattr(source, "peek"):
        return _check_peeking(source, checker)
    start = source.tell() if source.seekable() else None
    verdict, end = check_pieces(_reader_of(source), source, checker)
    if start is not None and end is not None:
        source.seek(start + end)
    return verdict, end


def check(
    source: Source, *, deep: bool = False, memory_limit: Optional[int] = None, reject_trailing: bool = False
) -> Verdict:
    """Whether source is a whole JPEG file: WHOLE, TRUNCATED (its bytes end
    before an image's end-of-image marker), CORRUPT (an image's structure
    is broken) or NOT_JPEG. It walks the structure of the first image
    without decoding pixels, then looks at what follows it to the end: zero
    padding, further images (an MPO's, a gain map), each checked the same
    way, a video, or other bytes, which are no damage.

    deep=True decodes the coded data of every scan too (not the pixels),
    and holds it to what libjpeg-turbo's full decode holds it to: damage
    inside the data is CORRUPT, or TRUNCATED where the data ends early; a
    progressive image that needs more than memory_limit bytes (None or 0:
    256 MiB) is TOO_LARGE, no verdict. It needs libqor 1.3.0.

    reject_trailing=True makes a whole file REJECTED where anything follows
    its images but zero padding, further images or a Motion Photo's video:
    an archive, a script, the tail of an older image, other bytes.

    source is a path, a bytes-like object (not copied) or a binary file
    object, read from its position to its end. A failed read raises
    OSError; a source of another type, TypeError."""
    _library.require_check("qor.check", deep, reject_trailing)
    limit = _memory_limit(memory_limit)
    if is_bytes_like(source):
        return _check_bytes(source, deep, limit, reject_trailing)
    if _is_path(source):
        return _check_path(source, deep, limit, reject_trailing)  # type: ignore[arg-type]
    if _is_file(source):
        return check_file(source, new_checker(deep, limit, reject_trailing))[0]  # type: ignore[arg-type]
    raise _wrong_type("check", source)


def is_whole(
    source: Source, deep: bool = False, *, memory_limit: Optional[int] = None, reject_trailing: bool = False
) -> bool:
    """Whether check(source, deep=deep, ...) is WHOLE; a source that cannot
    be read is not: its OSError gives False. Made for the loaders' hooks,
    such as torchvision's ImageFolder(root, is_valid_file=qor.is_whole)."""
    try:
        return check(source, deep=deep, memory_limit=memory_limit, reject_trailing=reject_trailing) is Verdict.WHOLE
    except BlockingIOError:
        raise
    except OSError:
        return False


def what(file: Union[StrPath, IO[bytes], None], h: Optional[bytes] = None) -> Optional[str]:
    """imghdr.what's signature and answer, for JPEG: 'jpeg' when the header
    h (its bytes: a bytes-like object), or else the file (a path, or a file
    object whose position is kept), begins with FF D8; None otherwise."""
    if h is not None:
        if not is_bytes_like(h):
            raise TypeError(f"qor.what: h is the header's bytes, not {type(h).__name__}")
        return "jpeg" if _probe_bytes(h) else None
    return "jpeg" if is_jpeg(file) else None
