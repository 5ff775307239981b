// SPDX-License-Identifier: MIT
// The file check: files made here from the committed corpus's images
// (libjpeg made them), an MPO and an Ultra HDR-like file whose first image
// carries an MPF index, Motion Photos with and without the XMP that places
// their video, zero padding, a zip written here, the signatures of other
// archives, a PDF and scripts, an older image's tail left after a shorter
// one, and further images cut short, corrupt or missing where the index
// puts them. Each file goes through every way in: jpg_check_file on a
// stream, jpg_check_file_buffer, the checker fed in pieces, and
// jpg_check_files on a file, at both levels, with and without
// JPG_REJECT_TRAILING: the same answer, end and trailing from each; and an
// image whose data runs on to the file's end, split in two at every byte.
#include <qor/jpg_files.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace qor_test;

// Builds a table of files in memory, each with the answer, end and trailing it must give, and
// checks that the library reports just these. Small byte helpers assemble segments, boxes,
// archives and multi-image files; `cases` pairs each file with its expectation through `whole` and
// `failed`. The table tests walk that list: `answer_for` turns one expectation into the answer for
// a set of flags, and `expect_same` compares. The tests after them build their own inputs for
// damage, splits, the size limit and bad arguments.
Bytes corpus(const std::string &name)
{
    return file_bytes(std::string(QOR_JPEG_CORPUS_DIR) + "/" + name);
}

// The left side is taken by value, so the insert works on a copy and `a + a` never inserts a
// vector into itself.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A string literal turns into a std::string only up to its first zero byte, so callers that need a
// zero push it themselves, as after "MPF".
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The size must not exceed the bytes held: the iterator is moved without a check. The same holds
// for the offset in `from`.
Bytes head(const Bytes &bytes, size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes from(const Bytes &bytes, size_t offset)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
}

// Big-endian unless told otherwise: 0x1234 gives 12 34, and 34 12 when little. Bits above the low
// 16 are dropped without notice.
void put16(Bytes &out, uint32_t value, bool little = false)
{
    for (int i = 0; i < 2; i++)
        out.push_back(static_cast<unsigned char>(value >> (little ? 8 * i : 8 * (1 - i))));
}

void put32(Bytes &out, uint32_t value, bool little = false)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<unsigned char>(value >> (little ? 8 * i : 8 * (3 - i))));
}

// A marker segment, and an image with segments after its start-of-image.
Bytes segment(int marker, const Bytes &body)
{
    Bytes out = {0xFF, static_cast<unsigned char>(marker)};
    // The length counts its own two bytes but not the marker, so a body of 4 bytes gives 6. A body
    // over 65533 bytes would wrap the 16-bit field.
    put16(out, static_cast<uint32_t>(body.size() + 2));
    return out + body;
}

// The first two bytes are the start-of-image marker, so the new segments come before all others of
// the image. The image grows by their size, which is why the cases take its end from the built
// file and not from the corpus file.
Bytes with_segments(const Bytes &image, const Bytes &segments)
{
    return head(image, 2) + segments + from(image, 2);
}

Bytes xmp_segment(const std::string &packet)
{
    // The identifier ends in a zero byte that separates it from the packet.
    Bytes body = text("http://ns.adobe.com/xap/1.0/");
    body.push_back(0);
    return segment(0xE1, body + text(packet));
}

// The offset counts back from the end of the file, so a video that ends the file is placed by its
// own size.
Bytes micro_video_xmp(uint64_t offset)
{
    return xmp_segment("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
                       "GCamera:MicroVideo=\"1\" GCamera:MicroVideoVersion=\"1\" "
                       "GCamera:MicroVideoOffset=\"" +
                       std::to_string(offset) + "\"/></rdf:RDF></x:xmpmeta>");
}

// The Container gives no offset, only each item's length. The video is the last item, so its
// length fixes where it starts when nothing follows it.
Bytes container_xmp(uint64_t video)
{
    return xmp_segment(
        "<rdf:Description><Container:Directory><rdf:Seq>"
        "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" "
        "Item:Semantic=\"Primary\" Item:Length=\"0\" Item:Padding=\"0\"/></rdf:li>"
        "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" "
        "Item:Semantic=\"MotionPhoto\" Item:Length=\"" +
        std::to_string(video) +
        "\" Item:Padding=\"0\"/></rdf:li></rdf:Seq></Container:Directory>"
        "</rdf:Description>");
}

// The parts of an MPO: images the index lists, and bytes between them.
struct Part {
    // For the first part this is the image before `mpo` adds its segments; the end of the finished
    // first image lies further on.
    Bytes bytes;
    // An unlisted part gets no index entry but still takes up room, so it moves the offsets of the
    // parts behind it.
    bool listed;
};

// The first part's image with an APP2 MPF segment first, whose MP Index
// IFD lists each listed part at its offset from the segment's TIFF header
// (offset adds to each listed part's after the first), then the parts.
Bytes mpo(const std::vector<Part> &parts, bool little = false, int64_t offset = 0,
          const Bytes &more_segments = {})
{
    // Counted before anything is written, because the size of the index decides where the later
    // parts land.
    uint32_t listed = 0;
    for (const Part &part : parts)
        listed += part.listed ? 1 : 0;
    // A 2-byte entry count, three entries of 12 bytes and a 4-byte link to the next IFD: 42 bytes.
    const uint32_t ifd_size = 2 + 3 * 12 + 4;
    // The "MPF" identifier with its zero, the TIFF header, the IFD, then 16 bytes for each listed
    // part. Two listed parts give 4 + 8 + 42 + 32 = 86. This must match what is appended to body
    // below, or each offset in the index is wrong.
    const size_t body_size = 4 + 8 + ifd_size + 16 * listed;
    // Start-of-image marker, segment marker with length, identifier: the TIFF header is at byte 10
    // of the file. That holds only while the MPF segment is the first one, so more_segments goes
    // behind it.
    const size_t tiff_start = 2 + 4 + 4;
    const size_t first_size = parts[0].bytes.size() + 4 + body_size + more_segments.size();
    Bytes body = text("MPF");
    body.push_back(0);
    body = body + (little ? Bytes{'I', 'I', 0x2A, 0} : Bytes{'M', 'M', 0, 0x2A});
    // The IFD follows the 8-byte TIFF header directly.
    put32(body, 8, little);
    put16(body, 3, little);
    put16(body, 0xB000, little); // MPFVersion
    put16(body, 7, little);
    put32(body, 4, little);
    // Four bytes fit in the entry's value field, so they stand there themselves and not an offset
    // to them.
    body = body + text("0100");
    put16(body, 0xB001, little); // NumberOfImages
    put16(body, 4, little);
    put32(body, 1, little);
    put32(body, listed, little);
    put16(body, 0xB002, little); // MPEntry
    put16(body, 7, little);
    put32(body, 16 * listed, little);
    // The list of images is too long for the value field, so this is its offset from the TIFF
    // header: 8 + 42 = 50, just behind the IFD.
    put32(body, 8 + ifd_size, little);
    put32(body, 0, little); // no next IFD
    size_t at = first_size;
    for (size_t i = 0; i < parts.size(); i++) {
        size_t size = i == 0 ? first_size : parts[i].bytes.size();
        if (parts[i].listed) {
            put32(body, i == 0 ? 0x20030000 : 0x00020000, little);
            put32(body, static_cast<uint32_t>(size), little);
            // The first image's offset is written as 0; the others count from the TIFF header, 10
            // bytes into the file. A part at byte 5000 gets 4990, or 4980 with an offset of -10,
            // which points ten bytes before the part.
            int64_t where = i == 0 ? 0 : static_cast<int64_t>(at - tiff_start) + offset;
            put32(body, static_cast<uint32_t>(where), little);
            put32(body, 0, little);
        }
        // Unlisted parts advance the position too. The first is left out because `at` already
        // starts behind it.
        if (i > 0)
            at += size;
    }
    // first_size was worked out before this image existed; it holds because the segment adds 4
    // bytes of marker and length to body_size.
    Bytes out = with_segments(parts[0].bytes, segment(0xE2, body) + more_segments);
    for (size_t i = 1; i < parts.size(); i++)
        out = out + parts[i].bytes;
    return out;
}

// ISO-BMFF boxes: ftyp and an mdat of payload bytes, its size in 32 bits
// or in the 64 that follow a size of 1.
Bytes mp4(size_t payload, bool large = false)
{
    Bytes out;
    // The ftyp box has a fixed length: size, type, brand, version and two more brands make 4 + 4 +
    // 4 + 4 + 8 = 24.
    put32(out, 24);
    out = out + text("ftypisom");
    put32(out, 0x200);
    out = out + text("isommp41");
    if (large) {
        // A size of 1 says that the real size follows the type in 64 bits. The header is then 16
        // bytes, so a payload of 500 gives 516, with the upper half zero.
        put32(out, 1);
        out = out + text("mdat");
        put32(out, 0);
        put32(out, static_cast<uint32_t>(16 + payload));
    } else {
        // The size includes the 8-byte header: a payload of 3000 gives 3008, and the whole video
        // is 24 + 3008 = 3032 bytes.
        put32(out, static_cast<uint32_t>(8 + payload));
        out = out + text("mdat");
    }
    return out + pattern(payload);
}

// A box of that type around the payload, its size given as size says.
Bytes box(uint32_t size, const char *type, const Bytes &payload)
{
    // The size is written as given and not checked against the payload, so that a case can use 0
    // for a box that runs to the end of the file.
    Bytes out;
    put32(out, size);
    return out + text(type) + payload;
}

uint32_t crc32(const Bytes &bytes)
{
    // Starting from all ones and inverting at the end are both part of the checksum that zip
    // stores; without either the archive's CRC field would not match its data.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// A zip archive of one stored file.
Bytes zip(const std::string &name, const Bytes &data)
{
    uint32_t crc = crc32(data), size = static_cast<uint32_t>(data.size());
    // The run of fields that the local header and the central entry share in the same order. The
    // central entry puts one more field before it and several behind it.
    auto common = [&](Bytes &out) {
        put16(out, 20, true); // version needed
        put16(out, 0, true);  // flags
        put16(out, 0, true);  // stored
        put16(out, 0, true);  // time
        put16(out, 0x21, true);
        put32(out, crc, true);
        // Stored data is not compressed, so the compressed and the uncompressed size are the same
        // number.
        put32(out, size, true);
        put32(out, size, true);
        put16(out, static_cast<uint32_t>(name.size()), true);
        put16(out, 0, true); // extra
    };
    Bytes local = text("PK\x03\x04");
    common(local);
    local = local + text(name) + data;
    Bytes central = text("PK\x01\x02");
    put16(central, 20, true); // version made by
    common(central);
    put16(central, 0, true); // comment
    put16(central, 0, true); // disk
    put16(central, 0, true); // internal attributes
    put32(central, 0, true); // external attributes
    // Counted from the archive's own first byte, so it stays 0 when a case puts an image before
    // the archive.
    put32(central, 0, true); // the local header's offset
    central = central + text(name);
    Bytes end = text("PK\x05\x06");
    put16(end, 0, true);
    put16(end, 0, true);
    put16(end, 1, true);
    put16(end, 1, true);
    // The central directory's size, then its offset, which is the length of the local part because
    // nothing lies between them.
    put32(end, static_cast<uint32_t>(central.size()), true);
    put32(end, static_cast<uint32_t>(local.size()), true);
    put16(end, 0, true);
    return local + central + end;
}

// Most of an image's coded data gone, its end-of-image marker kept: the
// structure is whole, the deep level finds too few MCUs.
Bytes damaged(const Bytes &image)
{
    // Takes out 198 bytes, from 200 before the end up to the last two. The image must be at least
    // 200 bytes long, and those bytes must all be coded data, or the structure level would no
    // longer find it whole.
    Bytes out = image;
    out.erase(out.end() - 200, out.end() - 2);
    return out;
}

// One expectation serves each level, with and without rejection: only the answer may differ
// between them, while end and trailing must stay the same.
struct Expected {
    int answer;      // at the structure level
    int deep_answer; // at the deep level
    uint64_t end;    // of the first image, once whole
    jpg_trailing trailing;
    bool refused; // JPG_REJECT_TRAILING makes a whole file JPG_REJECTED
};

struct Case {
    std::string name;
    Bytes bytes;
    Expected expected;
};

// In the table, kind goes with what comes behind the first image and after with what is left
// behind the last one. An MPO with a video at its end has JPEG and MP4; a video and then a zip
// behind a single image have MP4 and ZIP. The count of images includes the first. Fields not set
// here stay zero.
jpg_trailing trailing(uint64_t size, int kind, int after, uint32_t images)
{
    jpg_trailing t{};
    t.size = size;
    t.kind = kind;
    t.after = after;
    t.images = images;
    return t;
}

// For files that are whole at both levels. The end must not lie past the bytes, since the
// subtraction is unsigned and would wrap to a huge trailing size.
Case whole(std::string name, const Bytes &bytes, uint64_t end, int kind, int after, uint32_t images,
           bool refused)
{
    return {std::move(name), bytes,
            Expected{JPG_WHOLE, JPG_WHOLE, end, trailing(bytes.size() - end, kind, after, images),
                     refused}};
}

// For files that fail alike at both levels. An end of 0 stands for a first image that was never
// whole, and then the trailing is all zero, its count of images too. refused is false because
// rejection changes only whole files.
Case failed(std::string name, const Bytes &bytes, int answer, uint64_t end = 0, int kind = 0,
            int after = 0, uint32_t images = 0)
{
    jpg_trailing t = end ? trailing(bytes.size() - end, kind, after, images) : jpg_trailing{};
    return {std::move(name), bytes, Expected{answer, answer, end, t, false}};
}

std::vector<Case> cases()
{
    const Bytes grey = corpus("greyscale.jpg"), colour = corpus("baseline_420.jpg");
    const Bytes progressive = corpus("progressive.jpg"), restarts = corpus("restarts.jpg");
    const Bytes arithmetic = corpus("arithmetic.jpg");
    const size_t g = grey.size(), c = colour.size();
    const Bytes video = mp4(3000), large_video = mp4(500, true);
    const Bytes archive = zip("note.txt", text("a file in a zip after the image\n"));
    const Bytes zeros(100, 0);
    std::vector<Case> all;
    auto add = [&](Case one) { all.push_back(std::move(one)); };

    add(whole("alone", grey, g, JPG_TRAILING_NONE, JPG_TRAILING_NONE, 1, false));
    add(whole("zero padding", grey + zeros, g, JPG_TRAILING_ZEROS, JPG_TRAILING_ZEROS, 1, false));

    // Further images, listed by an MPF index or after padding.
    Bytes two = mpo({{colour, true}, {grey, true}});
    // Taken from the back, since `mpo` made the first image longer than colour by its index
    // segment.
    size_t first = two.size() - g;
    add(whole("MPO", two, first, JPG_TRAILING_JPEG, JPG_TRAILING_NONE, 2, false));
    Bytes hidden_little = mpo({{colour, true}, {archive, false}, {grey, true}}, true);
    // The index leads past the archive, so the second image is still counted, but the zip between
    // decides the kind and makes the file one to refuse.
    add(whole("MPO, little-endian index, a zip between", hidden_little,
              hidden_little.size() - g - archive.size(), JPG_TRAILING_ZIP, JPG_TRAILING_NONE, 2,
              true));
    // The 16 zero bytes are unlisted padding and do not become the kind. Sizes are taken from
    // `three` before the closing zeros are added, so the end is that of the first image.
    Bytes three =
        mpo({{colour, true}, {Bytes(16, 0), false}, {progressive, true}, {arithmetic, true}});
    add(whole("MPO of three, padding between", three + zeros,
              three.size() - 16 - progressive.size() - arithmetic.size(), JPG_TRAILING_JPEG,
              JPG_TRAILING_ZEROS, 3, false));
    Bytes hidden = mpo({{colour, true}, {archive, false}, {grey, true}});
    add(whole("MPO, a zip between its images", hidden, hidden.size() - g - archive.size(),
              JPG_TRAILING_ZIP, JPG_TRAILING_NONE, 2, true));
    // Even three stray bytes between listed images are reported and refused; only zeros pass as
    // padding.
    Bytes few = mpo({{colour, true}, {text("abc"), false}, {grey, true}});
    add(whole("MPO, a few bytes between its images", few, few.size() - g - 3, JPG_TRAILING_OTHER,
              JPG_TRAILING_NONE, 2, true));
    add(whole("two images, no index", colour + grey, c, JPG_TRAILING_JPEG, JPG_TRAILING_NONE, 2,
              false));
    add(whole("two images, padding between", colour + zeros + grey, c, JPG_TRAILING_JPEG,
              JPG_TRAILING_NONE, 2, false));
    // Without an index only zeros are skipped in the search for a further image. The text stops
    // it, so colour is never counted and images stays 1.
    add(whole("an image, then other bytes", grey + text("then some bytes") + colour, g,
              JPG_TRAILING_OTHER, JPG_TRAILING_OTHER, 1, true));
    const Bytes hdr_xmp = xmp_segment("<rdf:Description hdrgm:Version=\"1.0\"/>");
    Bytes ultra = mpo({{colour, true}, {grey, true}}, false, 0, hdr_xmp);
    add(whole("Ultra HDR", ultra, ultra.size() - g, JPG_TRAILING_JPEG, JPG_TRAILING_NONE, 2,
              false));

    // Motion Photos. Boxes that no XMP places are no Motion Photo's
    // video: eight bytes of a box header would let anything pass.
    add(whole("MP4", grey + video, g, JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1, true));
    add(whole("MP4, 64-bit size", grey + large_video, g, JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1,
              true));
    Bytes placed = with_segments(grey, micro_video_xmp(video.size()));
    add(whole("MP4 where MicroVideoOffset puts it", placed + video, placed.size(), JPG_TRAILING_MP4,
              JPG_TRAILING_MP4, 1, false));
    Bytes contained = with_segments(grey, container_xmp(video.size()));
    add(whole("MP4 where the Container puts it", contained + video, contained.size(),
              JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1, false));
    // One byte less places the video at its second byte, where no box header begins. The boxes are
    // there, yet the answer is OTHER and not MP4.
    Bytes not_contained = with_segments(grey, container_xmp(video.size() - 1));
    add(whole("MP4 elsewhere than the Container puts it", not_contained + video,
              not_contained.size(), JPG_TRAILING_OTHER, JPG_TRAILING_OTHER, 1, true));
    // Ten bytes too many: with a video of 3032 bytes the offset is 3042, which lands inside the
    // image.
    Bytes misplaced = with_segments(grey, micro_video_xmp(video.size() + 10));
    add(whole("MP4 elsewhere than MicroVideoOffset puts it", misplaced + video, misplaced.size(),
              JPG_TRAILING_OTHER, JPG_TRAILING_OTHER, 1, true));
    // The XMP sits in the first image while the video follows the second, so both the index and
    // the offset from the file's end have to be followed.
    Bytes moving_hdr = mpo({{colour, true}, {grey, true}}, false, 0, micro_video_xmp(video.size()));
    add(whole("Ultra HDR Motion Photo", moving_hdr + video, moving_hdr.size() - g,
              JPG_TRAILING_JPEG, JPG_TRAILING_MP4, 2, false));
    // The ftyp box, a box that is only its 8-byte header, and an mdat of size 0, which runs to the
    // end of the file. The zeros added behind therefore belong to the mdat and are no padding.
    Bytes boxes = head(video, 24) + box(8, "free", {}) + box(0, "mdat", pattern(700));
    add(whole("MP4, an empty box and one to the end", grey + boxes + zeros, g, JPG_TRAILING_MP4,
              JPG_TRAILING_MP4, 1, true));
    // Five zeros are fewer than a box header, so they must be passed over as padding for the zip
    // to be found.
    add(whole("MP4, a few zeros, then a zip", grey + video + Bytes(5, 0) + archive, g,
              JPG_TRAILING_MP4, JPG_TRAILING_ZIP, 1, true));
    add(whole("MP4, then zeros", grey + video + zeros, g, JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1,
              true));
    add(whole("MP4, then a zip", grey + video + archive, g, JPG_TRAILING_MP4, JPG_TRAILING_ZIP, 1,
              true));
    // Ten bytes short of what the mdat box claims. With no XMP to promise a video this is only
    // trailing data, so the file stays whole; the same cut below, with MicroVideoOffset given, is
    // a truncation.
    Bytes cut_video = head(grey + video, g + video.size() - 10);
    add(whole("MP4 that no XMP places, running past the end", cut_video, g, JPG_TRAILING_MP4,
              JPG_TRAILING_MP4, 1, true));
    Bytes cut_placed = head(placed + video, placed.size() + video.size() - 10);
    add(failed("MP4 cut short, MicroVideoOffset given", cut_placed, JPG_TRUNCATED, placed.size(),
               JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1));
    // 27 bytes are the 24 of the ftyp box and 3 of the next box's size field, so that size cannot
    // even be read.
    add(failed("MP4 cut in its box header, MicroVideoOffset given", placed + head(video, 27),
               JPG_TRUNCATED, placed.size(), JPG_TRAILING_MP4, JPG_TRAILING_MP4, 1));

    // Signatures.
    add(whole("zip", grey + archive, g, JPG_TRAILING_ZIP, JPG_TRAILING_ZIP, 1, true));
    add(whole("zeros, then a zip", grey + zeros + archive, g, JPG_TRAILING_ZIP, JPG_TRAILING_ZIP, 1,
              true));
    struct Signed {
        const char *name;
        Bytes bytes;
        int kind;
    };
    // The mixed case in the PHP and script tags demands a match that ignores case. The last entry
    // is one letter short of a script tag and must stay OTHER, so a looser match would fail here.
    std::vector<Signed> signed_ones = {
        {"rar", text("Rar!\x1A\x07\x01") + pattern(40), JPG_TRAILING_RAR},
        {"7z", Bytes{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C} + pattern(40), JPG_TRAILING_7Z},
        {"gzip", Bytes{0x1F, 0x8B, 0x08, 0} + pattern(40), JPG_TRAILING_GZIP},
        {"pdf", text("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"), JPG_TRAILING_PDF},
        {"shell script", text("#!/bin/sh\necho hi\n"), JPG_TRAILING_SCRIPT},
        {"php", text("<?PHP system($_GET['c']); ?>"), JPG_TRAILING_SCRIPT},
        {"php echo", text("<?= 1 ?>"), JPG_TRAILING_SCRIPT},
        {"asp", text("<% eval %>"), JPG_TRAILING_SCRIPT},
        {"script tag", text("<ScRiPt>alert(1)</script>"), JPG_TRAILING_SCRIPT},
        {"other", text("<scrip>"), JPG_TRAILING_OTHER},
    };
    for (const Signed &s : signed_ones)
        add(whole(s.name, grey + s.bytes, g, s.kind, s.kind, 1, true));

    // The tail of an older image that a shorter one was written over.
    Bytes over = grey + from(restarts, g);
    add(whole("older image's tail", over, g, JPG_TRAILING_JPEG_TAIL, JPG_TRAILING_JPEG_TAIL, 1,
              true));
    Bytes over_scans = grey + from(corpus("progressive_restarts.jpg"), g) + Bytes(9, 0);
    add(whole("older progressive image's tail, padded", over_scans, g, JPG_TRAILING_JPEG_TAIL,
              JPG_TRAILING_JPEG_TAIL, 1, true));
    // The tail is known by its end-of-image marker: without those two bytes, or with one byte
    // behind them as in the next case, it is only OTHER. Zeros behind it are allowed, as the case
    // above shows.
    add(whole("older image's tail without its end", head(over, over.size() - 2), g,
              JPG_TRAILING_OTHER, JPG_TRAILING_OTHER, 1, true));
    add(whole("older image's tail, then bytes", over + text("x"), g, JPG_TRAILING_OTHER,
              JPG_TRAILING_OTHER, 1, true));

    // Further images that are not whole, or not where the index puts them.
    add(failed("MPO, second image cut short", head(two, two.size() - 100), JPG_TRUNCATED, first,
               JPG_TRAILING_JPEG, JPG_TRAILING_NONE, 2));
    // A marker kept for extensions, which no decoder reads.
    Bytes broken = head(grey, 2) + Bytes{0xFF, 0xC8, 0, 4, 0, 0} + from(grey, 2);
    Bytes two_broken = mpo({{colour, true}, {broken, true}});
    add(failed("MPO, second image corrupt", two_broken, JPG_CORRUPT, first, JPG_TRAILING_JPEG,
               JPG_TRAILING_NONE, 2));
    add(failed("second image corrupt, no index", colour + broken, JPG_CORRUPT, c, JPG_TRAILING_JPEG,
               JPG_TRAILING_NONE, 2));
    Bytes two_damaged = colour + damaged(grey);
    // Written out by hand because the two levels differ, which neither `whole` nor `failed` can
    // express: the structure is intact, but decoding runs out of data.
    all.push_back(
        {"second image's data damaged", two_damaged,
         Expected{JPG_WHOLE, JPG_CORRUPT, c,
                  trailing(two_damaged.size() - c, JPG_TRAILING_JPEG, JPG_TRAILING_NONE, 2),
                  false}});
    // An empty listed part puts its entry at the end of the file, and the offset moves it 100
    // bytes further. The missing image counts as truncation and is not added to images.
    Bytes beyond = mpo({{colour, true}, {Bytes{}, true}}, false, 100);
    add(failed("MPF entry past the end", beyond, JPG_TRUNCATED, beyond.size(), JPG_TRAILING_NONE,
               JPG_TRAILING_NONE, 1));
    // The entry points one byte past the end of the file. The zeros before it must not pass for
    // the missing image.
    Bytes beyond_padded = mpo({{colour, true}, {zeros, false}, {Bytes{}, true}}, false, 1);
    add(failed("MPF entry past the padding at the end", beyond_padded, JPG_TRUNCATED,
               beyond_padded.size() - zeros.size(), JPG_TRAILING_ZEROS, JPG_TRAILING_ZEROS, 1));
    // The entry points ten bytes into grey, so the ten before it become OTHER. Something is
    // expected at that place, so it is counted as a second image and found corrupt.
    Bytes astray = mpo({{colour, true}, {grey, true}}, false, 10);
    add(failed("MPF entry where no image begins", astray, JPG_CORRUPT, first, JPG_TRAILING_OTHER,
               JPG_TRAILING_NONE, 2));
    // The entry points ten bytes before the first image's end. No kind is given to what follows,
    // though its size is still reported.
    Bytes inside = mpo({{colour, true}, {grey, true}}, false, -10);
    add(failed("MPF entry inside the first image", inside, JPG_CORRUPT, first, JPG_TRAILING_NONE,
               JPG_TRAILING_NONE, 1));

    // A first image that is not whole: nothing after it is looked at.
    add(failed("first image cut short", head(grey, g - 50) + colour, JPG_CORRUPT));
    add(failed("first image cut short at the end", head(grey, g - 50), JPG_TRUNCATED));
    add(failed("first image corrupt", broken + colour, JPG_CORRUPT));
    add(failed("not JPEG", archive, JPG_NOT_JPEG));
    add(failed("empty", Bytes{}, JPG_NOT_JPEG));
    return all;
}

// --- Ways in ------------------------------------------------------------------

struct Result {
    int answer;
    uint64_t end;
    jpg_trailing trailing;
};

// The answer is passed apart from the expectation because it depends on the flags; end and
// trailing do not.
void expect_same(const Result &got, int answer, const Expected &expected, const char *way)
{
    SCOPED_TRACE(way);
    EXPECT_EQ(got.answer, answer);
    EXPECT_EQ(got.end, expected.end);
    EXPECT_EQ(got.trailing.size, expected.trailing.size);
    EXPECT_EQ(got.trailing.kind, expected.trailing.kind);
    EXPECT_EQ(got.trailing.after, expected.trailing.after);
    EXPECT_EQ(got.trailing.images, expected.trailing.images);
    EXPECT_EQ(got.trailing.reserved_, 0u);
}

Result through_stream(const Bytes &bytes, unsigned flags)
{
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    Result r{};
    r.answer = jpg_check_file(stream.get(), flags, 0, &r.trailing, nullptr);
    // Read to its end once the first image is whole.
    unsigned char byte = 0;
    // A count above 0 means the first image was whole, and from then on the check must have used
    // up the stream. When the first image fails, the check may stop early, so nothing is asked of
    // the position.
    if (r.trailing.images > 0) {
        EXPECT_EQ(qor_stream_read(stream.get(), &byte, 1), 0);
    }
    return r;
}

Result through_buffer(const Bytes &bytes, unsigned flags)
{
    Result r{};
    r.answer = jpg_check_file_buffer(bytes.data(), bytes.size(), flags, 0, &r.trailing, nullptr);
    return r;
}

// Fed in pieces of the sizes that next gives: feeds answer JPG_NEED_MORE
// until a final answer, which stays; truncation and wholeness wait for
// the end, corruption does not.
template <typename Next>
Result through_pieces(jpg_file_checker *checker, const Bytes &bytes, Next next)
{
    // The caller shares one checker among many cases, so each run has to start by clearing the
    // last one.
    jpg_file_checker_reset(checker);
    int answer = JPG_NEED_MORE;
    for (size_t at = 0; at < bytes.size();) {
        // The size from `next` is cut to what is left, so it may be too large, but it must not
        // stay 0 or the loop would never end.
        size_t piece = std::min(next(), bytes.size() - at);
        int now = jpg_file_checker_feed(checker, bytes.data() + at, piece);
        // Feeding goes on after a final answer, on purpose, to see that later bytes cannot change
        // it.
        if (answer != JPG_NEED_MORE) {
            EXPECT_EQ(now, answer) << "a final answer stays";
        }
        answer = now;
        at += piece;
    }
    Result r{};
    r.answer = jpg_file_checker_finish(checker);
    if (answer != JPG_NEED_MORE) {
        EXPECT_EQ(r.answer, answer);
    } else {
        // Nothing final came from the feeds, so this answer is first given by finish. JPG_CORRUPT
        // here would mean that corruption was found and held back.
        EXPECT_TRUE(r.answer == JPG_WHOLE || r.answer == JPG_TRUNCATED ||
                    r.answer == JPG_REJECTED || r.answer == JPG_NOT_JPEG || bytes.empty())
            << "only these wait for the end: " << r.answer;
    }
    r.end = jpg_file_checker_end(checker);
    jpg_file_checker_trailing(checker, &r.trailing);
    // Feeds after the end change nothing.
    EXPECT_EQ(jpg_file_checker_feed(checker, "\xFF\xD8", 2), r.answer);
    jpg_trailing again{};
    jpg_file_checker_trailing(checker, &again);
    EXPECT_EQ(again.size, r.trailing.size);
    return r;
}

unsigned flags_of(bool deep, bool reject)
{
    return (deep ? JPG_DEEP : 0u) | (reject ? JPG_REJECT_TRAILING : 0u);
}

// Rejection replaces only JPG_WHOLE: a truncated file stays truncated under it. At the deep level
// a refused file that is corrupt stays corrupt for the same reason.
int answer_for(const Expected &e, bool deep, bool reject)
{
    int answer = deep ? e.deep_answer : e.answer;
    return answer == JPG_WHOLE && reject && e.refused ? JPG_REJECTED : answer;
}

TEST(FileCheck, EveryWayInGivesTheSameAnswerEndAndTrailing)
{
    std::vector<Case> all = cases();
    for (bool deep : {false, true}) {
        for (bool reject : {false, true}) {
            unsigned flags = flags_of(deep, reject);
            // One checker goes through the whole table, so state that a reset leaves behind from
            // one case shows up as a failure in a later one.
            jpg_file_checker *checker = jpg_file_checker_new(flags, 0);
            ASSERT_NE(checker, nullptr);
            for (const Case &c : all) {
                SCOPED_TRACE(c.name + (deep ? ", deep" : ", structure") +
                             (reject ? ", rejecting" : ""));
                int answer = answer_for(c.expected, deep, reject);
                Result stream = through_stream(c.bytes, flags);
                stream.end = c.expected.end; // jpg_check_file gives no end; the rest must agree
                expect_same(stream, answer, c.expected, "jpg_check_file");
                Result buffer = through_buffer(c.bytes, flags);
                buffer.end = c.expected.end;
                expect_same(buffer, answer, c.expected, "jpg_check_file_buffer");
                for (size_t size : {size_t{1}, size_t{7}, size_t{4096}}) {
                    std::string way = "pieces of " + std::to_string(size);
                    expect_same(through_pieces(checker, c.bytes, [size] { return size; }), answer,
                                c.expected, way.c_str());
                }
                // Seeded with the file's size, so each run cuts a case in the same places and a
                // failure can be repeated.
                std::mt19937 random(static_cast<unsigned>(c.bytes.size()));
                std::uniform_int_distribution<size_t> sizes(1, 3000);
                expect_same(through_pieces(checker, c.bytes, [&] { return sizes(random); }), answer,
                            c.expected, "pieces of random sizes");
            }
            jpg_file_checker_free(checker);
        }
    }
}

TEST(FileCheck, CheckFilesAnswersAsTheFileCheckOnFiles)
{
    std::vector<Case> all = cases();
    TempFolder folder;
    std::vector<std::string> names;
    std::vector<const char *> pointers;
    for (const Case &c : all)
        names.push_back(folder.file(std::to_string(names.size()) + ".jpg", c.bytes));
    // The pointers are taken only once the list is complete. Adding a name can move the strings,
    // and with them the characters of short ones, which would leave earlier pointers dangling.
    for (const auto &name : names)
        pointers.push_back(name.c_str());
    for (bool deep : {false, true}) {
        for (bool reject : {false, true}) {
            int level = (deep ? JPG_FILES_CHECK_DEEP : JPG_FILES_CHECK) |
                        (reject ? JPG_FILES_REJECT_TRAILING : 0);
            std::vector<jpg_file_result> results(all.size());
            // 0 is expected although many of the files are broken: the return value speaks for the
            // call, and each file's verdict is in its result.
            ASSERT_EQ(jpg_check_files(pointers.data(), pointers.size(), level, 0, results.data()),
                      0);
            for (size_t i = 0; i < all.size(); i++) {
                SCOPED_TRACE(all[i].name + (deep ? ", deep" : ", structure") +
                             (reject ? ", rejecting" : ""));
                Result r{results[i].answer, results[i].end, results[i].trailing};
                expect_same(r, answer_for(all[i].expected, deep, reject), all[i].expected,
                            "jpg_check_files");
                EXPECT_EQ(results[i].size, all[i].bytes.size());
            }
        }
    }
}

// A source that hands out its bytes a few at a time and fails (EIO) at
// byte fail_at.
struct FailingSource {
    // A reference and not a copy, so the bytes must outlive the source.
    const Bytes &bytes;
    size_t fail_at;
    size_t next = 0;

    static int read(void *user, void *buf, int count)
    {
        auto *source = static_cast<FailingSource *>(user);
        // Tested before the copy and repeated on each later call, so the source keeps failing once
        // it has reached fail_at.
        if (source->next >= source->fail_at) {
            errno = EIO;
            return -1;
        }
        // With fail_at 12 the reads give 5, 5 and 2 bytes, and the next one fails. fail_at must
        // not exceed the number of bytes, or the copy would run past them.
        size_t n =
            std::min({static_cast<size_t>(count), size_t{5}, source->fail_at - source->next});
        std::memcpy(buf, source->bytes.data() + source->next, n);
        source->next += n;
        return static_cast<int>(n);
    }
};

TEST(FileCheck, AStreamIsReadToItsEndAndAFailedReadFailsTheCheck)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Trickling: the same answer and trailing.
        CallbackSource trickle(c.bytes, 3);
        Stream stream(trickle.open());
        jpg_trailing got{};
        EXPECT_EQ(jpg_check_file(stream.get(), 0, 0, &got, nullptr), c.expected.answer);
        EXPECT_EQ(got.size, c.expected.trailing.size);
        EXPECT_EQ(got.kind, c.expected.trailing.kind);
        // The failing read has to come after a whole first image and within the file, so files
        // without one, or with nothing behind it, are passed over.
        if (c.expected.end == 0 || c.expected.end >= c.bytes.size())
            continue;
        // A read that fails after the first image still fails the check.
        FailingSource failing{c.bytes, static_cast<size_t>(c.expected.end) + 1};
        Stream failing_stream(qor_stream_callback_open(FailingSource::read, &failing));
        EXPECT_EQ(jpg_check_file(failing_stream.get(), JPG_DEEP, 0, nullptr, nullptr), -1);
        EXPECT_EQ(qor_stream_error(failing_stream.get()), EIO);
    }
}

TEST(FileCheck, TheDeepLevelTellsTheDamageOfTheImageAtFault)
{
    const Bytes grey = corpus("greyscale.jpg"), colour = corpus("baseline_420.jpg");
    jpg_damage first{}, second{}, alone{};
    ASSERT_EQ(jpg_check_buffer_deep(grey.data(), grey.size(), 0, &alone), JPG_WHOLE);
    Bytes bytes = colour + damaged(grey);
    ASSERT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), JPG_DEEP, 0, nullptr, &second),
              JPG_CORRUPT);
    // The count of MCUs matches grey decoded alone, which shows that the damage is that of the
    // second image and not of the first.
    EXPECT_EQ(second.mcus, alone.mcus);
    EXPECT_LT(second.decoded, second.mcus);
    bytes = colour + grey;
    ASSERT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), JPG_DEEP, 0, nullptr, &first),
              JPG_WHOLE);
    jpg_damage colour_alone{};
    ASSERT_EQ(jpg_check_buffer_deep(colour.data(), colour.size(), 0, &colour_alone), JPG_WHOLE);
    // With no image at fault the damage describes the first image, fully decoded.
    EXPECT_EQ(first.mcus, colour_alone.mcus);
    EXPECT_EQ(first.decoded, first.mcus);
    jpg_damage none{};
    ASSERT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), 0, 0, nullptr, &none), JPG_WHOLE);
    // The structure level decodes nothing, so there are no MCUs to report.
    EXPECT_EQ(none.mcus, 0u);
}

// An image whose data runs on past its last MCU to the end of the file,
// with no marker: truncated at both levels, and at the deep level with the
// damage of one pass decoded, wherever the file is split in two; the deep
// level's last MCU, past the bytes that the largest MCU may take, decodes
// in the first piece or with the second.
TEST(FileCheck, DataRunningOnToTheEndAnswersAsTheBufferAtEverySplit)
{
    const Bytes grey = corpus("greyscale.jpg");
    // The end-of-image marker is cut off and 4400 bytes are put in its place. None of them is
    // 0xFF, so no marker can begin among them.
    const Bytes bytes = head(grey, grey.size() - 2) + Bytes(4400, 0x2A);
    for (unsigned flags : {0u, JPG_DEEP}) {
        SCOPED_TRACE(flags == JPG_DEEP ? "deep" : "structure");
        jpg_damage whole{};
        ASSERT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), flags, 0, nullptr, &whole),
                  JPG_TRUNCATED);
        // At the deep level all MCUs were decoded before the data ran out; at the structure level
        // both counts must be equal too, as nothing is decoded.
        EXPECT_EQ(whole.decoded, whole.mcus);
        jpg_file_checker *checker = jpg_file_checker_new(flags, 0);
        ASSERT_NE(checker, nullptr);
        int failures = 0;
        for (size_t split = 1; split < bytes.size(); split++) {
            bool first = true;
            // The first piece ends at the split and the second asks for the full size, which
            // `through_pieces` cuts to the rest.
            Result r = through_pieces(checker, bytes, [&] {
                size_t piece = first ? split : bytes.size();
                first = false;
                return piece;
            });
            jpg_damage damage{};
            jpg_file_checker_damage(checker, &damage);
            bool same = r.answer == JPG_TRUNCATED && damage.decoded == whole.decoded &&
                        damage.row == whole.row && damage.scan == whole.scan;
            // Only the first three failing splits are described, since one fault could otherwise
            // print thousands of messages; the total is checked after the loop.
            if (!same && ++failures <= 3)
                ADD_FAILURE() << "split at " << split << ": " << r.answer << ", decoded "
                              << damage.decoded << " of " << damage.mcus;
        }
        EXPECT_EQ(failures, 0) << "splits that answer otherwise than the buffer";
        jpg_file_checker_free(checker);
    }
}

TEST(FileCheck, AFurtherImageTooLargeForTheDeepLevelIsNoVerdict)
{
    const Bytes colour = corpus("baseline_420.jpg"), progressive = corpus("progressive.jpg");
    Bytes bytes = colour + progressive;
    jpg_trailing trailing{};
    // The limit of 1 lets the baseline image through and stops the progressive one. Both images
    // are still counted and the trailing size is filled in; the next check, with 0 for the limit,
    // finds the same bytes whole.
    EXPECT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), JPG_DEEP, 1, &trailing, nullptr),
              JPG_TOO_LARGE);
    EXPECT_EQ(trailing.images, 2u);
    EXPECT_EQ(trailing.size, progressive.size());
    EXPECT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), JPG_DEEP, 0, nullptr, nullptr),
              JPG_WHOLE);
    bytes = progressive + colour;
    EXPECT_EQ(jpg_check_file_buffer(bytes.data(), bytes.size(), JPG_DEEP, 1, &trailing, nullptr),
              JPG_TOO_LARGE);
    // The first image is now the one stopped, so none is counted. `trailing` still held 2 from the
    // earlier call, so this also shows that it is overwritten.
    EXPECT_EQ(trailing.images, 0u);
}

TEST(FileCheck, UnknownFlagsAndLevelsAreRefused)
{
    // Cleared before each call, so that an EINVAL left from an earlier one cannot make the check
    // pass.
    errno = 0;
    EXPECT_EQ(jpg_file_checker_new(4, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const Bytes grey = corpus("greyscale.jpg");
    errno = 0;
    EXPECT_EQ(jpg_check_file_buffer(grey.data(), grey.size(), 8, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    const char *name = "/dev/null";
    jpg_file_result result{};
    errno = 0;
    // Both values are known here, but rejecting trailing data cannot be combined with probing. The
    // call as a whole is refused, with no verdict for the file.
    EXPECT_EQ(jpg_check_files(&name, 1, JPG_FILES_PROBE | JPG_FILES_REJECT_TRAILING, 0, &result),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // Freeing a null checker has to be accepted, as a caller may do it after a failed
    // jpg_file_checker_new.
    jpg_file_checker_free(nullptr);
}

} // namespace
