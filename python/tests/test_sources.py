# SPDX-License-Identifier: MIT
"""Every way in: paths (non-UTF-8 names too), each kind of buffer, file
objects that seek, peek or neither (files, pipes, sockets), where each is
left after the call, errors, threads; buffers lent without a copy, and the
GIL let go while the C library waits."""

import array
import ctypes
import errno
import io
import mmap
import os
import socket
import subprocess
import sys
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Iterator, Tuple

import pytest

import qor
from qor import _library
from conftest import CORPUS_DIR, SAMPLES_DIR, corpus, pipe

IMAGE = (CORPUS_DIR / "trailing_bytes.jpg").read_bytes()
END = 1134  # where its end-of-image marker ends, before 8 bytes of trailing data
TRAILING = IMAGE[END:]
PNG = (SAMPLES_DIR / "ring.png").read_bytes()


def test_trailing_bytes_follow_the_image() -> None:
    assert len(TRAILING) == 8 and IMAGE[END - 2 : END] == b"\xff\xd9"
    assert qor.check(IMAGE[:END]) is qor.Verdict.WHOLE and qor.check(IMAGE[: END - 1]) is qor.Verdict.TRUNCATED


# --- paths -------------------------------------------------------------------


@pytest.mark.parametrize("as_given", [str, Path, lambda p: os.fsencode(p).decode("utf-8", "surrogateescape")])
def test_paths(tmp_path: Path, as_given: Callable[[Path], object]) -> None:
    name = tmp_path / os.fsdecode(b"\xff\xfe caf\xc3\xa9.jpg")  # not UTF-8, then UTF-8
    name.write_bytes(IMAGE)
    assert qor.is_jpeg(as_given(name)) and qor.check(as_given(name)) is qor.Verdict.WHOLE
    assert qor.what(as_given(name)) == "jpeg"


def test_a_path_given_as_bytes_is_bytes_to_check(tmp_path: Path) -> None:
    # bytes are data: a name reaches the checker as str or os.PathLike.
    assert qor.is_jpeg(os.fsencode(CORPUS_DIR / "greyscale.jpg")) is False


class BytesPath:
    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


def test_a_path_like_of_bytes(tmp_path: Path) -> None:
    name = os.fsencode(tmp_path) + b"/\xff.jpg"
    with open(name, "wb") as out:
        out.write(IMAGE)
    assert qor.check(BytesPath(name)) is qor.Verdict.WHOLE


@pytest.mark.parametrize(
    "function, path, error",
    [
        (qor.is_jpeg, "missing.jpg", errno.ENOENT),
        (qor.check, "missing.jpg", errno.ENOENT),
        (qor.is_jpeg, ".", errno.EISDIR),
        (qor.check, ".", errno.EISDIR),
    ],
)
def test_a_failed_open_or_read_raises_oserror(function: Callable[[object], object], path: str, error: int) -> None:
    with pytest.raises(OSError) as raised:
        function(path)
    assert raised.value.errno == error and raised.value.filename == path


@pytest.mark.parametrize("function", [qor.is_jpeg, qor.check])
@pytest.mark.parametrize("source", [42, None, 1.5, io.StringIO("\xff\xd8"), ["a.jpg"]])
def test_a_wrong_type_raises_typeerror(function: Callable[[object], object], source: object) -> None:
    with pytest.raises(TypeError):
        function(source)


def test_a_fifo_path_is_read(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with ThreadPoolExecutor(1) as pool:
        answer = pool.submit(qor.check, fifo)
        with open(fifo, "wb") as writer:
            writer.write(IMAGE)
        assert answer.result() is qor.Verdict.WHOLE


# --- buffers -----------------------------------------------------------------


def buffers(data: bytes, tmp_path: Path) -> Iterator[Tuple[str, object]]:
    yield "bytes", data
    yield "bytearray", bytearray(data)
    yield "memoryview", memoryview(data)
    yield "memoryview slice", memoryview(b"xx" + data)[2:]
    yield "array", array.array("B", data)
    yield "memoryview cast", memoryview(array.array("B", data + bytes(-len(data) % 4))).cast("I")
    path = tmp_path / "mapped"
    path.write_bytes(data)
    with open(path, "rb") as file:
        mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    yield "read-only mmap", mapped


@pytest.mark.parametrize("data, verdict", [(IMAGE, qor.Verdict.WHOLE), (IMAGE[:-20], qor.Verdict.TRUNCATED), (PNG, qor.Verdict.NOT_JPEG)])
def test_every_buffer_kind(tmp_path: Path, data: bytes, verdict: qor.Verdict) -> None:
    for kind, buffer in buffers(data, tmp_path):
        assert qor.check(buffer) is verdict, kind
        assert qor.is_jpeg(buffer) is (verdict is not qor.Verdict.NOT_JPEG), kind


def test_a_buffer_that_is_not_contiguous_is_refused() -> None:
    with pytest.raises(BufferError):
        qor.check(memoryview(IMAGE)[::2])


def test_buffers_are_lent_without_a_copy(tmp_path: Path) -> None:
    size = 64 << 20
    path = tmp_path / "big"
    path.write_bytes(bytes(size))
    with open(path, "rb") as file:
        mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    data = path.read_bytes()
    tracemalloc.start()
    try:
        for buffer in (data, memoryview(data), mapped):
            assert qor.check(buffer) is qor.Verdict.NOT_JPEG and not qor.is_jpeg(buffer)
            assert qor.Checker().feed(buffer) is qor.Verdict.NOT_JPEG
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < size // 64


def c_validate(data: bytes) -> bool:
    """jpg_validate's own answer, over a memory stream of the bytes."""
    buffer = ctypes.create_string_buffer(data, len(data))
    stream = _library.lib.qor_stream_memory_open(buffer, len(data))
    try:
        return _library.lib.jpg_validate(stream) == 0
    finally:
        _library.lib.qor_stream_close(stream)


class NoLibrary:
    def __getattr__(self, name: str) -> object:
        raise AssertionError(f"{name} called")


def test_is_jpeg_on_a_buffer_answers_as_jpg_validate_without_calling_it(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    heads = [b"", b"\xff", b"\xd8", b"\xd8\xff", b"\xff\xd8", b"\xff\xd8\xff\xe0"] + [b"\xff" + bytes([n]) + b"\xff" for n in range(256)]
    want = [c_validate(head) for head in heads]
    assert want.count(True) == 3
    monkeypatch.setattr(qor._core, "lib", NoLibrary())
    for head, answer in zip(heads, want):
        for kind, buffer in buffers(head, tmp_path) if head else [("bytes", head), ("bytearray", bytearray())]:
            assert qor.is_jpeg(buffer) is answer, (kind, head)
    with pytest.raises(BufferError):
        qor.is_jpeg(memoryview(IMAGE)[::2])


# --- file objects ------------------------------------------------------------


class Unbuffered(io.RawIOBase):
    """A raw reader that can neither seek nor peek."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview") -> int:  # type: ignore[override]
        count = min(len(buffer), len(self.data), 5)
        buffer[:count] = self.data[:count]
        self.data = self.data[count:]
        return count


def socket_reader(data: bytes, buffering: int) -> io.IOBase:
    ours, theirs = socket.socketpair()
    theirs.sendall(data)
    theirs.close()
    reader = ours.makefile("rb", buffering=buffering)
    ours.close()
    return reader


# How each kind of file object is made over some bytes, and whether it can
# seek, or else peek.
FILE_OBJECTS = {
    "BytesIO": (io.BytesIO, "seek"),
    "buffered pipe": (lambda data: pipe(data, -1), "peek"),
    "unbuffered pipe": (lambda data: pipe(data, 0), "neither"),
    "buffered socket": (lambda data: socket_reader(data, -1), "peek"),
    "unbuffered socket": (lambda data: socket_reader(data, 0), "neither"),
    "raw reader": (Unbuffered, "neither"),
}


def open_file(tmp_path: Path, data: bytes, buffering: int) -> io.IOBase:
    path = tmp_path / "file"
    path.write_bytes(data)
    return open(path, "rb", buffering=buffering)


@pytest.mark.parametrize("kind", FILE_OBJECTS)
def test_file_objects_after_is_jpeg(kind: str) -> None:
    make, way = FILE_OBJECTS[kind]
    for data, answer in ((b"ab" + IMAGE, True), (b"ab" + PNG, False), (b"ab\xff", False), (b"ab", False)):
        with make(data) as source:
            assert source.read(2) == b"ab"
            # A buffer that holds FF alone: the next byte cannot be seen.
            if way == "neither" or (way == "peek" and data == b"ab\xff"):
                with pytest.raises(io.UnsupportedOperation):
                    qor.is_jpeg(source)
                continue
            assert qor.is_jpeg(source) is answer
            assert qor.what(source) == ("jpeg" if answer else None)
            assert source.read() == data[2:], kind


@pytest.mark.parametrize("buffering", [0, -1])
def test_files_on_disk_after_is_jpeg_and_check(tmp_path: Path, buffering: int) -> None:
    with open_file(tmp_path, b"ab" + IMAGE, buffering) as source:
        assert source.read(2) == b"ab"
        assert qor.is_jpeg(source) and source.tell() == 2
        # The file check reads to the end: what follows the image is checked too.
        assert qor.check(source) is qor.Verdict.WHOLE and source.tell() == 2 + len(IMAGE)
        assert source.read() == b""


@pytest.mark.parametrize("kind", FILE_OBJECTS)
def test_file_objects_after_check(kind: str) -> None:
    make, _ = FILE_OBJECTS[kind]
    for data, verdict in ((IMAGE, qor.Verdict.WHOLE), (IMAGE[:-20], qor.Verdict.TRUNCATED), (PNG, qor.Verdict.NOT_JPEG)):
        with make(b"ab" + data) as source:
            assert source.read(2) == b"ab"
            assert qor.check(source) is verdict, kind
            if verdict is qor.Verdict.WHOLE:
                assert source.read() == b"", kind


def test_a_large_image_through_a_pipe_in_many_pieces() -> None:
    image = corpus()["progressive.jpg"]
    data = image[:2] + b"\xff\xfe\xff\xf0" + bytes(0xFFF0 - 2) + image[2:]  # a comment of 64 KiB
    for buffering in (0, -1):
        reader, writer = os.pipe()
        with ThreadPoolExecutor(1) as pool:
            sent = pool.submit(lambda: (os.write(writer, data), os.close(writer)))
            with os.fdopen(reader, "rb", buffering=buffering) as source:
                assert qor.check(source) is qor.Verdict.WHOLE
            sent.result()


def nonblocking_pipe(buffering: int) -> Tuple[io.IOBase, int]:
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    return os.fdopen(reader, "rb", buffering=buffering), writer


def nonblocking_socket(buffering: int) -> Tuple[io.IOBase, socket.socket]:
    ours, theirs = socket.socketpair()
    ours.setblocking(False)
    reader = ours.makefile("rb", buffering=buffering)
    ours.close()
    return reader, theirs


# A non-blocking file object with no data yet, or only part of an image:
# its input has not ended, so the answer is BlockingIOError (EAGAIN), not
# a verdict on the bytes so far. At the input's end it is a verdict again.
# (An unbuffered pipe can neither seek nor peek: is_jpeg refuses it, above.)
@pytest.mark.parametrize("function, buffering", [(qor.is_jpeg, -1), (qor.check, -1), (qor.check, 0)])
def test_a_nonblocking_source_with_no_data_yet_raises_eagain(function: Callable[[object], object], buffering: int) -> None:
    source, writer = nonblocking_pipe(buffering)
    with source:
        with pytest.raises(BlockingIOError) as raised:
            function(source)
        assert raised.value.errno == errno.EAGAIN
        if function is qor.check:
            os.write(writer, IMAGE[:100])
            with pytest.raises(BlockingIOError):
                qor.check(source)
        os.close(writer)
        assert function(source) in (False, qor.Verdict.NOT_JPEG)
    socket_source, theirs = nonblocking_socket(buffering)
    with socket_source, theirs:
        with pytest.raises(BlockingIOError):
            qor.check(socket_source)
        theirs.sendall(IMAGE)
        theirs.shutdown(socket.SHUT_WR)
        assert qor.check(socket_source) is qor.Verdict.WHOLE


class AtStart:
    """A file object that can seek, and stays at offset 0."""

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return 0

    def seek(self, offset: int, whence: int = 0) -> int:
        return 0


class Failing(AtStart, io.RawIOBase):
    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "memoryview") -> int:  # type: ignore[override]
        raise OSError(errno.EIO, "the disk failed", "failing.jpg")


@pytest.mark.parametrize("function", [qor.is_jpeg, qor.check])
def test_a_file_objects_failed_read_raises_its_oserror(function: Callable[[object], object]) -> None:
    with pytest.raises(OSError) as raised:
        function(io.BufferedReader(Failing()))
    assert raised.value.errno == errno.EIO and raised.value.filename == "failing.jpg"


class Text(AtStart):
    """A file object whose read gives str, as no binary one does."""

    def read(self, size: int = -1) -> str:
        return "\xff\xd8"[:size]


@pytest.mark.parametrize("function", [qor.is_jpeg, qor.check])
def test_a_file_object_that_reads_text_raises_typeerror(function: Callable[[object], object]) -> None:
    with pytest.raises(TypeError):
        function(Text())


# --- imghdr's what -----------------------------------------------------------


def test_what_takes_imghdrs_arguments(tmp_path: Path) -> None:
    path = tmp_path / "photo"
    path.write_bytes(IMAGE)
    assert qor.what(str(path)) == "jpeg" and qor.what(path) == "jpeg"
    assert qor.what(None, IMAGE[:32]) == "jpeg" and qor.what("ignored", PNG[:32]) is None
    assert qor.what(SAMPLES_DIR / "ring.png") is None
    with open(path, "rb") as file:
        assert qor.what(file) == "jpeg" and file.tell() == 0


def test_what_takes_h_as_the_headers_bytes_never_a_name(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "abc").write_bytes(IMAGE)
    with pytest.raises(TypeError, match="header's bytes"):
        qor.what(None, "abc")  # type: ignore[arg-type]
    assert qor.what(None, bytearray(IMAGE[:2])) == "jpeg" and qor.what(None, b"abc") is None


# --- threads and the GIL -----------------------------------------------------


def test_threads_check_apart(tmp_path: Path) -> None:
    images = list(corpus().values())
    want = [qor.check(data[: len(data) - i % 3]) for i, data in enumerate(images * 20)]
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda item: qor.check(item[1][: len(item[1]) - item[0] % 3]), enumerate(images * 20)))
    assert got == want


# A thread waits inside the C library, in read(2) on a FIFO, for bytes that
# only the main thread writes: it can write them only if the C call let go
# of the GIL. Run apart, so that a held GIL is a hang that the timeout ends.
GIL_SCRIPT = r"""
import os, sys, threading, qor
fifo = sys.argv[1]
answers = []
waiter = threading.Thread(target=lambda: answers.append(qor.is_jpeg(fifo)))
waiter.start()
writer = os.open(fifo, os.O_WRONLY)
syscall = f"/proc/self/task/{waiter.native_id}/syscall"
while open(syscall).read().split()[0] != "0":  # read(2), on x86-64
    threading.Event().wait(0.01)
os.write(writer, b"\xff\xd8")
waiter.join()
print(answers)
"""


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="read(2)'s number is x86-64's")
def test_the_gil_is_let_go_while_the_library_reads(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    run = subprocess.run([sys.executable, "-c", GIL_SCRIPT, str(fifo)], capture_output=True, timeout=20, check=False)
    assert run.stdout == b"[True]\n", run.stderr
