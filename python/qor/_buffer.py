# SPDX-License-Identifier: MIT
"""A bytes-like object's memory lent to C without a copy, read-only ones
(bytes, a read-only mmap, a memoryview of either) included: ctypes'
from_buffer takes writable buffers only, so the buffer protocol is asked
directly, through the interpreter's own PyObject_GetBuffer."""

import ctypes
from typing import Optional, Tuple, Union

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
    if type(source) is bytes:
        return True
    try:
        memoryview(source)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


class borrowed:
    """with borrowed(source) as (address, size): source's bytes, held for the
    block, the exporter keeping them in place (a bytearray cannot resize)
    until it ends. A buffer that is not C-contiguous raises BufferError.
    A bytes object goes as it is: ctypes passes its own memory."""

    __slots__ = ("source", "view")

    def __init__(self, source: object) -> None:
        self.source = source
        self.view: Optional[_PyBuffer] = None

    def __enter__(self) -> Tuple[Union[int, bytes], int]:
        if type(self.source) is bytes:
            return self.source, len(self.source)
        view = self.view = _PyBuffer()
        _get_buffer(self.source, ctypes.byref(view), PyBUF_SIMPLE)
        return view.buf or 0, view.len

    def __exit__(self, *failure: object) -> None:
        if self.view is not None:
            _release_buffer(ctypes.byref(self.view))
