# SPDX-License-Identifier: MIT
"""A bytes-like object's memory lent to C without a copy, read-only ones
(bytes, a read-only mmap, a memoryview of either) included: ctypes'
from_buffer takes writable buffers only, so the buffer protocol is asked
directly, through the interpreter's own PyObject_GetBuffer."""

import ctypes
from contextlib import contextmanager
from typing import Iterator, Tuple

PyBUF_SIMPLE = 0


class _PyBuffer(ctypes.Structure):
    # Py_buffer, part of the stable ABI since Python 3.11.
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


# Through ctypes.pythonapi these hold the GIL, and a failure raises the
# exception that the exporter set.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.restype, _get_buffer.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.restype, _release_buffer.argtypes = None, [ctypes.POINTER(_PyBuffer)]


def is_bytes_like(source: object) -> bool:
    try:
        memoryview(source)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


@contextmanager
def borrowed(source: object) -> Iterator[Tuple[int, int]]:
    """Yields the address and size of source's bytes, held for the block:
    the exporter keeps them in place (a bytearray cannot resize) until it
    ends. A buffer that is not C-contiguous raises BufferError."""
    view = _PyBuffer()
    _get_buffer(source, ctypes.byref(view), PyBUF_SIMPLE)
    try:
        yield view.buf or 0, view.len
    finally:
        _release_buffer(ctypes.byref(view))
