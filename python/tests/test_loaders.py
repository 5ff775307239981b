# SPDX-License-Identifier: MIT
"""The loaders' hooks: qor.is_whole as torchvision's is_valid_file, with
Debian's torchvision; qor.whole_samples over samples grouped from tar
shards as webdataset groups them, dropping or reporting the images that
are not whole."""

import functools
import io
import re
import tarfile
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

import pytest
from PIL import Image

import qor
from conftest import SAMPLES_DIR, corpus

WHOLE = corpus()["baseline_420.jpg"]
# Each kind of image that is not whole, by the structure check.
NOT_WHOLE = {
    "truncated": WHOLE[: len(WHOLE) // 2],
    "corrupt": WHOLE[:2] + b"\xff\x00" + WHOLE[4:],
    "not jpeg": (SAMPLES_DIR / "ring.png").read_bytes(),
    "empty": b"",
}



def damaged_in_its_data(data: bytes) -> bytes:
    """The first copy of data with a byte of its coded data flipped that the
    structure level calls whole and the deep level corrupt."""
    for i in range(len(data) // 2, len(data)):
        damaged = data[:i] + bytes([data[i] ^ 0x55]) + data[i + 1 :]
        if qor.check(damaged) is qor.Verdict.WHOLE and qor.check(damaged, deep=True) is qor.Verdict.CORRUPT:
            return damaged
    raise AssertionError("no byte of the data makes it corrupt")


DAMAGED_DATA = damaged_in_its_data(WHOLE)


def test_the_images_are_what_they_say() -> None:
    assert qor.check(WHOLE) is qor.Verdict.WHOLE
    assert [qor.check(data).value for data in NOT_WHOLE.values()] == ["truncated", "corrupt", "not jpeg", "not jpeg"]


# --- torchvision ---------------------------------------------------------------


@pytest.fixture(scope="module")
def image_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """class folders, each with a whole image and every kind of bad one,
    and a file that cannot be read."""
    root = tmp_path_factory.mktemp("classes")
    for label in ("cat", "dog"):
        (root / label).mkdir()
        (root / label / "whole.jpg").write_bytes(WHOLE)
        for kind, data in NOT_WHOLE.items():
            (root / label / f"{kind.replace(' ', '_')}.jpg").write_bytes(data)
        (root / label / "unreadable.jpg").symlink_to(root / "nowhere")
        (root / label / "damaged_data.jpg").write_bytes(DAMAGED_DATA)
    return root


@pytest.mark.parametrize("deep", [False, True])
def test_image_folder_takes_is_whole_as_is_valid_file(image_tree: Path, deep: bool) -> None:
    datasets = pytest.importorskip("torchvision.datasets", reason="needs python3-torchvision")
    is_valid_file = functools.partial(qor.is_whole, deep=deep) if deep else qor.is_whole
    folder = datasets.ImageFolder(str(image_tree), is_valid_file=is_valid_file)
    # Damage inside the coded data is seen by the deep level alone.
    kept = ["whole.jpg"] if deep else ["damaged_data.jpg", "whole.jpg"]
    assert folder.samples == [(str(image_tree / label / name), index) for index, label in enumerate(("cat", "dog")) for name in kept]
    image, label = folder[len(folder) - 1]
    with Image.open(io.BytesIO(WHOLE)) as whole:
        assert label == 1 and image.size == whole.size
    plain = datasets.DatasetFolder(str(image_tree), loader=Path.read_bytes, is_valid_file=is_valid_file)
    assert [path for path, _ in plain.samples] == [path for path, _ in folder.samples]


# --- WebDataset-style samples -------------------------------------------------


def key_and_suffix(name: str) -> Tuple[str, str]:
    """webdataset's split of a member's name: the key up to the first dot
    of its base name (its folders kept), the suffix after it."""
    match = re.match(r"^((?:.*/|)[^.]+)[.]([^/]*)$", name)
    assert match, name
    return match.group(1), match.group(2)


def samples_of(shard: Path) -> Iterator[Dict[str, object]]:
    """The shard's samples as webdataset yields them: the members in their
    order, grouped while their key stays the same, each member's bytes
    under its suffix, with __key__ and __url__."""
    sample: Optional[Dict[str, object]] = None
    with tarfile.open(shard, "r|*") as tar:
        for member in tar:
            if not member.isfile():
                continue
            key, suffix = key_and_suffix(member.name)
            if sample is None or sample["__key__"] != key:
                if sample is not None:
                    yield sample
                sample = {"__key__": key, "__url__": str(shard)}
            extracted = tar.extractfile(member)
            assert extracted is not None
            sample[suffix] = extracted.read()
    if sample is not None:
        yield sample


def make_shard(path: Path, members: List[Tuple[str, bytes]], mode: str = "w") -> Path:
    with tarfile.open(path, mode) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


@pytest.fixture(scope="module")
def shards(tmp_path_factory: pytest.TempPathFactory) -> List[Path]:
    """Two shards, one gzipped as img2dataset may write them: samples of a
    JPEG, a label and a caption; one with its image under a suffix of two
    parts, one of a PNG alone, one with two JPEG fields of which one is bad."""
    folder = tmp_path_factory.mktemp("shards")
    first: List[Tuple[str, bytes]] = []
    for i, (kind, data) in enumerate([("whole", WHOLE), *NOT_WHOLE.items()]):
        first += [(f"part/{i:06d}.jpg", data), (f"part/{i:06d}.cls", str(i).encode()), (f"part/{i:06d}.txt", kind.encode())]
    second = [
        ("a.seg.jpeg", WHOLE), ("a.json", b"{}"),
        ("b.png", NOT_WHOLE["not jpeg"]),
        ("c.jpg", WHOLE), ("c.mask.jpg", NOT_WHOLE["truncated"]),
        ("d.JPG", NOT_WHOLE["corrupt"]),
    ]
    return [make_shard(folder / "00000.tar", first), make_shard(folder / "00001.tar.gz", second, "w:gz")]


def all_samples(shards: List[Path]) -> List[Dict[str, object]]:
    return [sample for shard in shards for sample in samples_of(shard)]


def test_samples_whose_images_are_not_whole_are_dropped(shards: List[Path]) -> None:
    kept = list(qor.whole_samples(all_samples(shards)))
    assert [sample["__key__"] for sample in kept] == ["part/000000", "a", "b"]
    assert kept[0]["cls"] == b"0" and kept[1]["json"] == b"{}"


def test_or_reported_and_kept_as_the_caller_chooses(shards: List[Path]) -> None:
    samples = all_samples(shards)
    reported: List[qor.Record] = []
    assert list(qor.whole_samples(samples, drop=False, report=reported.append)) == samples
    url, gz = str(shards[0]), str(shards[1])
    sizes = {kind: len(data) for kind, data in NOT_WHOLE.items()}
    assert reported == [
        {"path": url, "member": "part/000001.jpg", "verdict": "truncated", "size": sizes["truncated"]},
        {"path": url, "member": "part/000002.jpg", "verdict": "corrupt", "size": sizes["corrupt"]},
        {"path": url, "member": "part/000003.jpg", "verdict": "not jpeg", "size": sizes["not jpeg"]},
        {"path": url, "member": "part/000004.jpg", "verdict": "not jpeg", "size": 0},
        {"path": gz, "member": "c.mask.jpg", "verdict": "truncated", "size": sizes["truncated"]},
        {"path": gz, "member": "d.JPG", "verdict": "corrupt", "size": sizes["corrupt"]},
    ]
    dropped: List[qor.Record] = []
    assert len(list(qor.whole_samples(samples, report=dropped.append))) == 3 and dropped == reported


def test_a_sample_without_a_url_is_named_by_its_member() -> None:
    reported: List[qor.Record] = []
    assert list(qor.whole_samples([{"__key__": "x", "jpg": b"\xff\xd8"}], report=reported.append)) == []
    assert reported == [{"path": "x.jpg", "verdict": "truncated", "size": 2}]


def test_a_decoded_image_is_refused() -> None:
    with pytest.raises(TypeError, match="before the pipeline decodes"):
        list(qor.whole_samples([{"__key__": "x", "jpg": object()}]))
