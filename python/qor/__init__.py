# SPDX-License-Identifier: MIT
"""qor for Python: is it a JPEG (is_jpeg, what), is the image whole (check,
Checker), and many files at once (scan), over the C library libqor.so.1.

The library is loaded by its soname, or from the path in QOR_LIBRARY."""

from ._core import Checker, Verdict, check, is_jpeg, what
from ._library import LibraryMissing, LibraryTooOld
from ._scan import Record, scan

__all__ = ["Checker", "LibraryMissing", "LibraryTooOld", "Record", "Verdict", "check", "is_jpeg", "scan", "what"]
