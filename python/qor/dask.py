# SPDX-License-Identifier: MIT
"""A Dask scan: qor.dask.check(urls, **storage_options) is a dask.bag.Bag
of records, one per object, each fetched through fsspec in one request and
checked. Needs dask and fsspec (import qor does not)."""

from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

import fsspec
from dask.bag.core import Bag, from_sequence
from fsspec.asyn import AsyncFileSystem, sync

from . import _library
from ._core import Checker, check_buffer, new_checker
from ._scan import Record, checked_record, error_record


def _file_system(url: str, storage_options: Dict[str, Any]) -> Tuple[Any, str]:
    """The file system of url and the object's path in it. A protocol that
    fsspec does not know, or whose driver is not installed, and options
    that it refuses, raise: they fail the whole job, not one object."""
    return fsspec.core.url_to_fs(url, **storage_options)


def _fetch(fs: Any, path: str, timeout: Optional[float]) -> bytes:
    """The object's bytes, in one request (an HTTP GET, an S3 GetObject,
    with no HEAD before it). On an asynchronous file system (HTTP, S3,
    GCS, Azure) a fetch that takes longer than timeout seconds is abandoned
    and raises TimeoutError."""
    if timeout is not None and isinstance(fs, AsyncFileSystem):
        data: bytes = sync(fs.loop, fs._cat_file, path, timeout=timeout)
        return data
    data = fs.cat_file(path)
    return data


def _record(url: str, fs: Any, path: str, checker: Checker, timeout: Optional[float]) -> Record:
    """The record of one object; a failure to fetch it, of any kind, is its
    error record."""
    try:
        data = _fetch(fs, path, timeout)
    except Exception as failure:  # one object's failure never fails the job
        return error_record(url, failure)
    checker.reset()
    return checked_record(url, checker, len(data), check_buffer(checker, data))


def _partition_records(
    urls: Iterable[str],
    storage_options: Dict[str, Any],
    deep: bool,
    memory_limit: Optional[int],
    timeout: Optional[float],
    reject_trailing: bool = False,
) -> Iterable[Record]:
    """The records of a partition's URLs, with one checker for them all."""
    checker = new_checker(deep, memory_limit, reject_trailing)
    return [_record(url, *_file_system(url, storage_options), checker, timeout) for url in urls]


def _set_up(urls: List[str], storage_options: Dict[str, Any]) -> None:
    """Makes the file system of the first URL of each protocol, on the
    client, so that what would fail every object fails here."""
    firsts: Dict[str, str] = {}
    for url in urls:
        firsts.setdefault(fsspec.core.split_protocol(url)[0] or "file", url)
    for url in firsts.values():
        _file_system(url, storage_options)


def check(
    urls: Union[Iterable[str], Bag],
    *,
    deep: bool = False,
    memory_limit: Optional[int] = None,
    timeout: Optional[float] = None,
    reject_trailing: bool = False,
    **storage_options: Any,
) -> Bag:
    """A Bag of the records of the objects at urls, in their order: a Bag of
    URLs (dask.bag.read_text of a manifest, for one too long to hold on the
    client), or a sequence of them. Each object is fetched whole, in one
    request, and checked; deep=True checks its coded data too, within
    memory_limit bytes. timeout bounds each fetch, in seconds, on the
    asynchronous file systems (HTTP, S3, GCS); an object not fetched in
    time is an error record. reject_trailing=True makes a whole object
    followed by anything but zero padding, further images or a video
    "rejected", as qor.check does. storage_options go to fsspec's file
    system.

    A protocol unknown to fsspec (ValueError), or whose driver is not
    installed (ImportError), or options its file system refuses, raise at
    once for a sequence of URLs, and fail the job when the workers meet
    them in a Bag."""
    _library.require_check("qor.dask.check", deep, reject_trailing)
    if isinstance(urls, Bag):
        bag = urls
    else:
        listed = list(urls)
        _set_up(listed, storage_options)
        bag = from_sequence(listed)
    return bag.map_partitions(_partition_records, storage_options, deep, memory_limit, timeout, reject_trailing)
