# SPDX-License-Identifier: MIT
"""libqor.so.1 through ctypes: loading it, the C functions' prototypes, and
the run-time version that the newer ones need. Only the functions of the
version nodes that the loaded library has are declared."""

import ctypes
import os
from typing import Any, Dict, Optional, Tuple

LIBRARY_VARIABLE = "QOR_LIBRARY"
SONAME = "libqor.so.1"

# The checker's answer while the image goes on.
JPG_NEED_MORE = 1
# The deep checker's memory limit that stands for the library's default.
DEEP_MEMORY_DEFAULT = 0

# jpg_checker's size and alignment are fixed for the ABI on every target.
CHECKER_WORDS = 256

READ_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, use_errno=True)


class LibraryMissing(ImportError):
    """libqor.so.1 could not be loaded."""


class LibraryTooOld(RuntimeError):
    """The loaded libqor lacks a function that the call needs."""


class Damage(ctypes.Structure):
    """jpg_damage: how far a damaged image's data decodes."""

    _fields_ = [
        ("mcus", ctypes.c_uint64),
        ("decoded", ctypes.c_uint64),
        ("row", ctypes.c_uint32),
        ("rows", ctypes.c_uint32),
        ("scan", ctypes.c_uint32),
    ]


class Trailing(ctypes.Structure):
    """jpg_trailing: what follows a whole image in a file."""

    _fields_ = [
        ("size", ctypes.c_uint64),
        ("kind", ctypes.c_int32),
        ("after", ctypes.c_int32),
        ("images", ctypes.c_uint32),
        ("reserved_", ctypes.c_uint32),
    ]


class FileResult(ctypes.Structure):
    """jpg_file_result: one named file's answer from jpg_check_files."""

    _fields_ = [
        ("answer", ctypes.c_int32),
        ("error", ctypes.c_int32),
        ("not_read", ctypes.c_int32),
        ("regular", ctypes.c_int32),
        ("size", ctypes.c_uint64),
        ("end", ctypes.c_uint64),
        ("damage", Damage),
        ("trailing", Trailing),
    ]


# jpg_check_files's levels, and its answers besides the checks'.
FILES_PROBE, FILES_CHECK, FILES_CHECK_DEEP = 0, 1, 2
FILES_REJECT_TRAILING = 0x100
FILE_JPEG, FILE_FAILED, FILE_NOT_READ = 0, -1, -2


def _load() -> ctypes.CDLL:
    # A CDLL call releases the GIL for as long as the C function runs.
    name = os.environ.get(LIBRARY_VARIABLE) or SONAME
    try:
        return ctypes.CDLL(name, use_errno=True)
    except OSError as error:
        raise LibraryMissing(
            f"qor: cannot load {name} ({error}); install the Debian package libqor1"
            f" (apt-get install libqor1), or set {LIBRARY_VARIABLE} to the library's path"
        ) from None


def _prototype(library: ctypes.CDLL, prototypes: Dict[str, Tuple[Any, Any]]) -> None:
    """Gives each function named its result and argument types."""
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments


def _declare(library: ctypes.CDLL) -> None:
    """Declares the QOR_1.0 functions that the package calls, which every
    release has."""
    p, i, z = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t
    if not hasattr(library, "jpg_validate"):
        raise LibraryMissing(
            f"qor: {library._name} is not libqor: it has no jpg_validate; set {LIBRARY_VARIABLE}"
            " to libqor.so.1's path, or unset it to load the one that the Debian package libqor1 installs"
        )
    prototypes = {
        "jpg_validate": (i, [p]),
        "qor_stream_memory_open": (p, [p, z]),
        "qor_stream_fd_open": (p, [i]),
        "qor_stream_callback_open": (p, [READ_FN, p]),
        "qor_stream_error": (i, [p]),
        "qor_stream_close": (i, [p]),
    }
    _prototype(library, prototypes)


def _declare_1_2(library: ctypes.CDLL) -> Optional[Tuple[int, ...]]:
    """Declares the QOR_1.2 functions, and returns the library's version, or
    None when it has no qor_version (a release before 1.2.0)."""
    try:
        version = library.qor_version
    except AttributeError:
        return None
    version.restype, version.argtypes = ctypes.c_char_p, []
    p = ctypes.c_void_p
    prototypes = {
        "jpg_checker_init": (None, [p]),
        "jpg_checker_feed": (ctypes.c_int, [p, p, ctypes.c_size_t]),
        "jpg_checker_finish": (ctypes.c_int, [p]),
        "jpg_checker_end": (ctypes.c_uint64, [p]),
    }
    _prototype(library, prototypes)
    text = version().decode("ascii")
    return tuple(int(part) for part in text.split(".")[:3])


def _declare_1_3(library: ctypes.CDLL) -> bool:
    """Declares the QOR_1.3 functions, the deep check's, and returns whether
    the library has them."""
    if not hasattr(library, "jpg_deep_checker_new"):
        return False
    p, i, z = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t
    prototypes = {
        "jpg_deep_checker_new": (p, [z]),
        "jpg_deep_checker_reset": (None, [p]),
        "jpg_deep_checker_feed": (i, [p, p, z]),
        "jpg_deep_checker_finish": (i, [p]),
        "jpg_deep_checker_end": (ctypes.c_uint64, [p]),
        "jpg_deep_checker_damage": (None, [p, ctypes.POINTER(Damage)]),
        "jpg_deep_checker_free": (None, [p]),
        "jpg_check_deep": (i, [p, z, ctypes.POINTER(Damage)]),
        "jpg_check_buffer_deep": (i, [p, z, z, ctypes.POINTER(Damage)]),
    }
    _prototype(library, prototypes)
    return True


# The file check's flags: each image at the deep level; what follows the
# images refused but zero padding, further images and a video.
FILE_DEEP, FILE_REJECT_TRAILING = 1, 2


def _declare_file_check(library: ctypes.CDLL) -> bool:
    """Declares the file check's functions (QOR_1.3), which look past the
    first image to the file's end, and returns whether the library has
    them."""
    if not hasattr(library, "jpg_file_checker_new"):
        return False
    p, i, u, z = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_size_t
    trailing, damage = ctypes.POINTER(Trailing), ctypes.POINTER(Damage)
    prototypes = {
        "jpg_file_checker_new": (p, [u, z]),
        "jpg_file_checker_reset": (None, [p]),
        "jpg_file_checker_feed": (i, [p, p, z]),
        "jpg_file_checker_finish": (i, [p]),
        "jpg_file_checker_end": (ctypes.c_uint64, [p]),
        "jpg_file_checker_trailing": (None, [p, trailing]),
        "jpg_file_checker_damage": (None, [p, damage]),
        "jpg_file_checker_free": (None, [p]),
        "jpg_check_file": (i, [p, u, z, trailing, damage]),
    }
    _prototype(library, prototypes)
    return True


def _declare_files(library: ctypes.CDLL) -> bool:
    """Declares jpg_check_files (QOR_1.3), a batch of named files in one
    call, and returns whether the library has it, in the form whose
    results hold what follows each image: a library built before the file
    check wrote shorter ones, and is called a file at a time."""
    if not hasattr(library, "jpg_check_files"):
        return False
    names = ctypes.POINTER(ctypes.c_char_p)
    results = ctypes.POINTER(FileResult)
    _prototype(library, {"jpg_check_files": (ctypes.c_int, [names, ctypes.c_size_t, ctypes.c_int, ctypes.c_size_t, results])})
    return True


def _declare_files_joined(library: ctypes.CDLL) -> bool:
    """Declares jpg_check_files_joined (QOR_1.3), the batch's names in one
    buffer, and returns whether the library has it."""
    if not hasattr(library, "jpg_check_files_joined"):
        return False
    results = ctypes.POINTER(FileResult)
    arguments = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_size_t, results]
    _prototype(library, {"jpg_check_files_joined": (ctypes.c_int, arguments)})
    return True


lib = _load()
_declare(lib)
version: Optional[Tuple[int, ...]] = _declare_1_2(lib)
deep = _declare_1_3(lib)
file_check = deep and _declare_file_check(lib)
files = file_check and _declare_files(lib)
files_joined = files and _declare_files_joined(lib)


def _found() -> str:
    """The release loaded, as the errors name it."""
    return "a release before 1.2.0" if version is None else ".".join(map(str, version))


def require_1_2(what: str) -> None:
    """Raises LibraryTooOld unless the library is release 1.2.0 or later."""
    if version is None or version < (1, 2, 0):
        raise LibraryTooOld(
            f"qor: {what} needs libqor 1.2.0 or later (QOR_1.2); the library loaded is {_found()}:"
            " upgrade the Debian package libqor1"
        )


def require_deep(what: str) -> None:
    """Raises LibraryTooOld unless the library has the deep check (QOR_1.3,
    release 1.3.0)."""
    if not deep:
        raise LibraryTooOld(
            f"qor: {what} needs libqor 1.3.0 or later (QOR_1.3); the library loaded is {_found()}:"
            " upgrade the Debian package libqor1"
        )


def require_file_check(what: str) -> None:
    """Raises LibraryTooOld unless the library has the file check, which
    looks past the first image (QOR_1.3, release 1.3.0)."""
    if not file_check:
        raise LibraryTooOld(
            f"qor: {what} needs libqor 1.3.0 or later (QOR_1.3, with jpg_file_checker_new);"
            f" the library loaded is {_found()}: upgrade the Debian package libqor1"
        )


def require_check(what: str, deep: bool, reject_trailing: bool, plain: str = "") -> None:
    """Raises LibraryTooOld unless the library has what a check with these
    options needs; what names the call, plain (what by default) the call
    without options."""
    if reject_trailing:
        require_file_check(f"{what}(reject_trailing=True)")
    if deep:
        require_deep(f"{what}(deep=True)")
    else:
        require_1_2(plain or what)


