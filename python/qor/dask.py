# SPDX-License-Identifier: MIT
"""A Dask scan: qor.dask.check(urls, **storage_options) is a dask.bag.Bag
of records, one per object, each opened through fsspec and fed to the
checker a piece at a time. Needs dask and fsspec (import qor does not)."""

from typing import Any, Dict, Iterable, Union

import fsspec
from dask.bag.core import Bag, from_sequence

from . import _library
from ._core import check_file
from ._scan import Record, error_record, verdict_record


def check_url(url: str, storage_options: Dict[str, Any]) -> Record:
    """The record of one object; a failure of any kind is its error record."""
    try:
        opened = fsspec.open(url, "rb", **storage_options)
        with opened as source:
            # A file of fsspec's may not know its size (HTTP's for an empty
            # object, which it streams); its file system does.
            size = getattr(source, "size", None)
            if size is None:
                size = opened.fs.size(opened.path)
            verdict, end = check_file(source)
        return verdict_record(url, verdict, size, end)
    except Exception as failure:  # one object's failure never fails the job
        return error_record(url, failure)


def check(urls: Union[Iterable[str], Bag], **storage_options: Any) -> Bag:
    """A Bag of the records of the objects at urls, in their order: a Bag of
    URLs (dask.bag.read_text of a manifest, for one too long to hold on the
    client), or a sequence of them. storage_options go to fsspec.open."""
    _library.require_1_2("qor.dask.check")
    bag = urls if isinstance(urls, Bag) else from_sequence(list(urls))
    return bag.map(check_url, storage_options)
