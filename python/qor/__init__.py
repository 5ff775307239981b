# SPDX-License-Identifier: MIT
"""qor for Python: is it a JPEG (is_jpeg, what), is the image whole (check,
is_whole, Checker; deep=True decodes its coded data too; what follows
it named, and refused under reject_trailing=True), many files at
once (scan), and samples of a loader kept or dropped (whole_samples), over
the C library libqor.so.1.

The library is loaded by its soname, or from the path in QOR_LIBRARY."""

from ._core import Checker, Decoded, Trailing, Verdict, check, is_jpeg, is_whole, what
from ._library import LibraryMissing, LibraryTooOld
from ._samples import whole_samples
from ._scan import Record, scan

__all__ = [
    "Checker",
    "Decoded",
    "LibraryMissing",
    "LibraryTooOld",
    "Record",
    "Trailing",
    "Verdict",
    "check",
    "is_jpeg",
    "is_whole",
    "scan",
    "what",
    "whole_samples",
]
