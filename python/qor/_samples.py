# SPDX-License-Identifier: MIT
"""whole_samples: a stage of a WebDataset-style pipeline that keeps the
samples whose JPEG images are whole, and drops or reports the others."""

from typing import Callable, Iterable, Iterator, Mapping, Optional, TypeVar

from . import _library
from ._core import Checker, Verdict, check_buffer, new_checker
from ._scan import Record, checked_record

# The fields of a sample that hold a JPEG image, by the last part of their
# key, as webdataset's decoders choose them.
JPEG_EXTENSIONS = frozenset({"jpg", "jpeg"})

Sample = TypeVar("Sample", bound=Mapping[str, object])


def _jpeg_fields(sample: Mapping[str, object]) -> Iterator[str]:
    for field in sample:
        if not field.startswith("__") and field.rsplit(".", 1)[-1].lower() in JPEG_EXTENSIONS:
            yield field


def _sample_record(sample: Mapping[str, object], field: str, checker: Checker) -> Record:
    """The record of one field's image: path the shard's URL (__url__) and
    member the file's name in it (__key__.field), as qor-probe --archives
    names a member; path the file's name where the sample has no URL."""
    data = sample[field]
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(
            f"qor.whole_samples: the field {field!r} holds {type(data).__name__}, not bytes:"
            " put the stage before the pipeline decodes the images"
        )
    member = f"{sample.get('__key__', '')}.{field}"
    url = sample.get("__url__")
    checker.reset()
    checked = check_buffer(checker, data)
    size = memoryview(data).nbytes
    if isinstance(url, str):
        return checked_record(url, checker, size, checked, member)
    return checked_record(member, checker, size, checked)


def whole_samples(
    samples: Iterable[Sample],
    *,
    deep: bool = False,
    memory_limit: Optional[int] = None,
    drop: bool = True,
    report: Optional[Callable[[Record], None]] = None,
) -> Iterator[Sample]:
    """Yields the samples (dicts of field to bytes, with __key__ and
    __url__, as webdataset yields them) whose JPEG fields (those whose key
    ends .jpg or .jpeg, jpg itself too) each hold a whole image, by
    qor.check(deep=deep, memory_limit=memory_limit). A sample with another
    verdict in any of them is dropped, or yielded too when drop is false;
    report, when given, is called with the record of each such image first.
    A sample with no JPEG field is yielded as it is."""
    checker = new_checker(deep, memory_limit)
    for sample in samples:
        whole = True
        for field in _jpeg_fields(sample):
            record = _sample_record(sample, field, checker)
            if record["verdict"] != Verdict.WHOLE.value:
                whole = False
                if report is not None:
                    report(record)
        if whole or not drop:
            yield sample
