# SPDX-License-Identifier: MIT
"""Files whose first JPEG image is followed by something, made from the
corpus's libjpeg-made images as cameras, phones and faults make them: an
MPO whose MPF index lists its images, an Ultra HDR-like gain map, a Motion
Photo's MP4 video placed by its XMP, zero padding, a zip made by zipfile,
the tail of an older image written over (the "acropalypse" fault), and
cut-short copies of each. Shared by the tool's tests and the Python
package's."""

import io
import struct
import zipfile
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional

CORPUS_DIR = Path(__file__).resolve().parent / "jpeg_corpus"

APP1, APP2 = 0xE1, 0xE2
MPF_ENTRY_SIZE = 16


def corpus_image(name: str) -> bytes:
    return (CORPUS_DIR / name).read_bytes()


def segment(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def with_segment(image: bytes, extra: bytes) -> bytes:
    """The image with a segment put just after its start-of-image marker."""
    return image[:2] + extra + image[2:]


def mpf_segment(sizes: List[int], offsets: List[int]) -> bytes:
    """An APP2 "MPF\\0" segment: a little-endian TIFF header, then the MP
    Index IFD (version, number of images, MP entries) and its entries, each
    image's size and offset from the TIFF header's start (the first, the
    primary image's, 0)."""
    count = len(sizes)
    entries_at = 8 + 2 + 3 * 12 + 4
    ifd = struct.pack("<H", 3)
    ifd += struct.pack("<HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack("<HHII", 0xB001, 4, 1, count)
    ifd += struct.pack("<HHII", 0xB002, 7, MPF_ENTRY_SIZE * count, entries_at)
    ifd += struct.pack("<I", 0)
    entries = b"".join(
        struct.pack("<IIIHH", 0x20030000 if i == 0 else 0x00020002, size, offset, 0, 0)
        for i, (size, offset) in enumerate(zip(sizes, offsets))
    )
    return segment(APP2, b"MPF\0" + b"II*\0" + struct.pack("<I", 8) + ifd + entries)


# Where the TIFF header begins in a primary image with the MPF segment
# first: after start-of-image, the marker, the length and "MPF\0".
MPF_TIFF_AT = 2 + 4 + 4


def primary_size(images: List[bytes]) -> int:
    """The size of an MPO's first image, with its MPF index of the images."""
    return len(images[0]) + len(mpf_segment([0] * len(images), [0] * len(images)))


def mpo(images: List[bytes], gaps: Optional[List[int]] = None) -> bytes:
    """The images as one MPO file, the first given an MPF index that lists
    them all; gaps[i] zero bytes go before image i + 1."""
    gaps = gaps or [0] * (len(images) - 1)
    primary = primary_size(images)
    sizes = [primary] + [len(image) for image in images[1:]]
    offsets, at = [0], primary
    for gap, image in zip(gaps, images[1:]):
        offsets.append(at + gap - MPF_TIFF_AT)
        at += gap + len(image)
    first = with_segment(images[0], mpf_segment(sizes, offsets))
    return first + b"".join(bytes(gap) + image for gap, image in zip(gaps, images[1:]))


def xmp_segment(video_size: int) -> bytes:
    """An APP1 XMP packet that places a Motion Photo's video video_size
    bytes before the file's end."""
    packet = (
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        '<rdf:Description xmlns:GCamera="http://ns.google.com/photos/1.0/camera/"'
        f' GCamera:MicroVideo="1" GCamera:MicroVideoVersion="1" GCamera:MicroVideoOffset="{video_size}"/>'
        "</rdf:RDF></x:xmpmeta>"
    )
    return segment(APP1, b"http://ns.adobe.com/xap/1.0/\0" + packet.encode())


def box(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def mp4(payload_size: int = 300) -> bytes:
    """A small ISO-BMFF file: its ftyp box, a free box, an mdat box."""
    data = bytes(range(256)) * (payload_size // 256) + bytes(payload_size % 256)
    return box(b"ftyp", b"isom\0\0\2\0isomiso2mp41") + box(b"free", b"") + box(b"mdat", data)


def motion_photo(image: bytes, video: bytes) -> bytes:
    return with_segment(image, xmp_segment(len(video))) + video


def zip_archive() -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("shell.php", "<?php echo 'hello'; ?>\n" * 20)
    return out.getvalue()


def overwritten(new: bytes, old: bytes) -> bytes:
    """An older, longer image written over by a newer one, the file not
    cut to the new one's length."""
    assert len(new) < len(old)
    return new + old[len(new) :]


class Trailed(NamedTuple):
    data: bytes
    verdict: str  # of the file check
    kind: Optional[str]  # the trailing's kind, for a whole file
    images: int
    refused: Optional[str]  # the kind that reject_trailing refuses in a whole file, or None
    end: Optional[int]  # the first image's end, for a whole file


def verdict_of(file: Trailed, reject_trailing: bool) -> str:
    return "rejected" if reject_trailing and file.refused is not None else file.verdict


def record_of(path: str, file: Trailed, reject_trailing: bool, size: Optional[int] = -1) -> Dict[str, Any]:
    """The record, as qor-probe --json writes it, that the table says the
    file has (a deep check's decoded aside); size -1 is the file's."""
    record: Dict[str, Any] = {"path": path, "verdict": verdict_of(file, reject_trailing)}
    record["size"] = len(file.data) if size == -1 else size
    if file.end is not None:
        record["end"] = file.end
        if file.kind is not None:
            record["trailing"] = {"size": len(file.data) - file.end, "kind": file.kind}
        if file.images > 1:
            record["images"] = file.images
    return record


def trailed_files() -> Dict[str, Trailed]:
    """The table: each file, its verdict, its trailing's kind, how many
    images it holds, and what reject_trailing refuses in it."""
    names = ("smallest.jpg", "greyscale.jpg", "baseline_420.jpg", "restarts.jpg")
    small, grey, baseline, restarts = (corpus_image(name) for name in names)
    # A segment's length below its own two bytes: the structure is broken.
    broken = grey[:4] + b"\0\1" + grey[6:]
    three = mpo([baseline, grey, small], gaps=[0, 13])
    primary_end = primary_size([baseline, grey, small])
    video = mp4()
    photo = motion_photo(baseline, video)
    photo_end = len(baseline) + len(xmp_segment(len(video)))
    zipped = zip_archive()
    # Bytes, not padding, where the index says the gain map begins later.
    pair = mpo([baseline, grey], gaps=[13])
    pair_end = primary_size([baseline, grey])
    junk_gap = pair[:pair_end] + b"x" * 13 + pair[pair_end + 13 :]
    stale = overwritten(small, restarts)
    files = {
        "plain.jpg": Trailed(baseline, "whole", None, 1, None, len(baseline)),
        "zeros.jpg": Trailed(baseline + bytes(700), "whole", "zeros", 1, None, len(baseline)),
        "mpo.jpg": Trailed(three, "whole", "jpeg", 3, None, primary_end),
        "gainmap.jpg": Trailed(mpo([baseline, grey]), "whole", "jpeg", 2, None, primary_size([baseline, grey])),
        "joined.jpg": Trailed(baseline + bytes(5) + grey, "whole", "jpeg", 2, None, len(baseline)),
        "motion.jpg": Trailed(photo, "whole", "mp4", 1, None, photo_end),
        "zip.jpg": Trailed(baseline + zipped, "whole", "zip", 1, "zip", len(baseline)),
        "mpo-zip.jpg": Trailed(three + zipped, "whole", "jpeg", 3, "zip", primary_end),
        "mpo-gap.jpg": Trailed(junk_gap, "whole", "other", 2, "other", pair_end),
        "script.jpg": Trailed(baseline + b"<?php system($_GET['c']); ?>", "whole", "script", 1, "script", len(baseline)),
        "stale.jpg": Trailed(stale, "whole", "jpeg-tail", 1, "jpeg-tail", len(small)),
        "other.jpg": Trailed(baseline + b"hello, world", "whole", "other", 1, "other", len(baseline)),
        # Eight bytes of a box header around a script, with no XMP to place
        # a video: boxes, but no Motion Photo's, so refused.
        "boxed.jpg": Trailed(baseline + box(b"ftyp", b"<?php system($_GET[1]); ?>"), "whole", "mp4", 1, "mp4", len(baseline)),
        "mpo-cut.jpg": Trailed(three[: len(three) - 100], "truncated", None, 1, None, None),
        "mpo-short.jpg": Trailed(three[: primary_end + 40], "truncated", None, 1, None, None),
        "mpo-lost.jpg": Trailed(three[:primary_end] + bytes(len(three) - primary_end), "corrupt", None, 1, None, None),
        "motion-cut.jpg": Trailed(photo[:-50], "truncated", None, 1, None, None),
        "gainmap-damaged.jpg": Trailed(mpo([baseline, broken]), "corrupt", None, 1, None, None),
    }
    return files
