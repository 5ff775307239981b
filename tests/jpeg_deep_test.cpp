// SPDX-License-Identifier: MIT
// The deep level against libjpeg's full decode, inside the test: images of
// every kind that libjpeg makes (baseline and progressive, optimised tables,
// arithmetic coding, restart intervals, 4:2:0, 4:2:2, 4:4:4 and greyscale),
// damaged inside their entropy-coded data (flipped bits, zeroed runs,
// bytes inserted and removed, noise, cuts). libjpeg's verdict: whole when
// it decodes with no warning, truncated when it warns only that the data
// ended, corrupt on any other warning or an error. The deep level must
// agree on every one, and its checker fed in pieces must answer as the
// buffer does, with the same damage.
#include <qor/jpg.h>

#include "jpeg_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// After cstdio, which it needs.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

using Bytes = std::vector<unsigned char>;

struct Reference {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool premature_end = false;
    bool warned = false;
};

void stop(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Reference *>(info->err)->jump, 1);
}

void note(j_common_ptr info, int level)
{
    auto *reference = reinterpret_cast<Reference *>(info->err);
    if (level >= 0)
        return; // a trace message
    if (reference->manager.msg_code == JWRN_JPEG_EOF)
        reference->premature_end = true;
    else if (!reference->premature_end)
        reference->warned = true;
}

// libjpeg's verdict on the bytes, as JPG_WHOLE, JPG_TRUNCATED or
// JPG_CORRUPT. Once the data has ended, what libjpeg says of the
// end-of-image marker it makes up does not count.
int libjpeg_verdict(const Bytes &jpeg)
{
    jpeg_decompress_struct info{};
    Reference reference;
    jpeg_std_error(&reference.manager);
    reference.manager.error_exit = stop;
    reference.manager.emit_message = note;
    info.err = &reference.manager;
    std::vector<unsigned char> row;
    if (setjmp(reference.jump)) {
        jpeg_destroy_decompress(&info);
        return reference.premature_end && !reference.warned ? JPG_TRUNCATED : JPG_CORRUPT;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    row.resize(size_t(info.output_width) * size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (reference.warned)
        return JPG_CORRUPT;
    return reference.premature_end ? JPG_TRUNCATED : JPG_WHOLE;
}

struct Kind {
    const char *name;
    int components;
    bool progressive, optimise, arithmetic, full_chroma;
    unsigned restart_interval;
};

const Kind kinds[] = {
    {"baseline", 3, false, false, false, false, 0},
    {"optimised", 3, false, true, false, false, 0},
    {"4:4:4", 3, false, false, false, true, 0},
    {"greyscale", 1, false, false, false, false, 0},
    {"restarts", 3, false, false, false, false, 1},
    {"restarts of 3", 3, false, true, false, true, 3},
    {"progressive", 3, true, false, false, false, 0},
    {"progressive greyscale", 1, true, false, false, false, 0},
    {"progressive restarts", 3, true, false, false, false, 2},
    {"arithmetic", 3, false, false, true, false, 0},
    {"arithmetic restarts", 3, false, false, true, false, 1},
    {"arithmetic progressive", 3, true, false, true, false, 0},
};

Bytes encode(const Kind &kind, int width, int height)
{
    std::vector<unsigned char> pixels;
    std::minstd_rand noise(7);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < kind.components; c++)
                pixels.push_back(static_cast<unsigned char>(
                    (x * 3 + y * 5 + c * 80 + static_cast<int>(noise() % 50)) & 0xFF));
    jpeg_encoding encoding{};
    encoding.width = width;
    encoding.height = height;
    encoding.components = kind.components;
    encoding.quality = 85;
    encoding.progressive = kind.progressive;
    encoding.optimise = kind.optimise;
    encoding.arithmetic = kind.arithmetic;
    encoding.full_chroma = kind.full_chroma;
    encoding.restart_interval = kind.restart_interval;
    encoding.pixels = pixels.data();
    return jpeg_encoded(encoding);
}

// Where the first scan's data begins.
size_t first_data(const Bytes &jpeg)
{
    for (size_t i = 2; i + 3 < jpeg.size();) {
        int marker = jpeg[i + 1];
        size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xDA)
            return i + 2 + length;
        i += 2 + length;
    }
    return jpeg.size();
}

// A damaged copy: one of the ways bit rot and broken copies damage data.
Bytes damaged(const Bytes &jpeg, std::minstd_rand &random, std::string *how)
{
    size_t from = first_data(jpeg), to = jpeg.size() - 2;
    size_t at = from + random() % (to - from);
    Bytes copy = jpeg;
    switch (random() % 6) {
    case 0:
        *how = "flipped bit";
        copy[at] ^= static_cast<unsigned char>(1u << (random() % 8));
        break;
    case 1: {
        *how = "zeroed run";
        size_t n = std::min<size_t>(1 + random() % 64, to - at);
        std::fill(copy.begin() + long(at), copy.begin() + long(at + n), 0);
        break;
    }
    case 2:
        *how = "byte inserted";
        copy.insert(copy.begin() + long(at), static_cast<unsigned char>(random()));
        break;
    case 3:
        *how = "byte removed";
        copy.erase(copy.begin() + long(at));
        break;
    case 4: {
        *how = "noise";
        size_t n = std::min<size_t>(1 + random() % 16, to - at);
        for (size_t i = 0; i < n; i++)
            copy[at + i] = static_cast<unsigned char>(random());
        break;
    }
    default:
        *how = "cut";
        copy.resize(at);
        break;
    }
    *how += " at " + std::to_string(at);
    return copy;
}

struct Checked {
    int answer;
    jpg_damage damage;
};

Checked in_pieces(const Bytes &bytes, size_t piece)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(0);
    std::minstd_rand random(static_cast<unsigned>(bytes.size()));
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min(piece ? piece : 1 + random() % 300, bytes.size() - at);
        if (jpg_deep_checker_feed(checker, bytes.data() + at, n) != JPG_NEED_MORE)
            break;
        at += n;
    }
    Checked checked{jpg_deep_checker_finish(checker), {}};
    jpg_deep_checker_damage(checker, &checked.damage);
    jpg_deep_checker_free(checker);
    return checked;
}

void expect_agreement(const Bytes &bytes, const std::string &what)
{
    SCOPED_TRACE(what);
    jpg_damage damage;
    int answer = jpg_check_buffer_deep(bytes.data(), bytes.size(), 0, &damage);
    int verdict = libjpeg_verdict(bytes);
    // Where the structure level holds a header field to the format's range
    // and libjpeg does not (jpeg_check_test's known differences), the deep
    // level keeps the structure level's answer.
    bool stricter = verdict == JPG_WHOLE && answer == JPG_CORRUPT &&
                    jpg_check_buffer(bytes.data(), bytes.size()) == JPG_CORRUPT;
    if (!stricter) {
        EXPECT_EQ(answer, verdict) << "libjpeg's verdict";
    }
    for (size_t piece : {size_t{1}, size_t{0}}) {
        Checked checked = in_pieces(bytes, piece);
        EXPECT_EQ(checked.answer, answer) << "in pieces of " << piece;
        EXPECT_EQ(checked.damage.decoded, damage.decoded) << "in pieces of " << piece;
        EXPECT_EQ(checked.damage.row, damage.row) << "in pieces of " << piece;
        EXPECT_EQ(checked.damage.scan, damage.scan) << "in pieces of " << piece;
    }
    EXPECT_LE(damage.decoded, damage.mcus);
    EXPECT_LE(damage.row, damage.rows);
    if (answer == JPG_WHOLE) {
        EXPECT_EQ(damage.decoded, damage.mcus);
        EXPECT_EQ(damage.scan, 0u);
    }
}

TEST(Deep, WholeImagesOfEveryKind)
{
    for (const Kind &kind : kinds) {
        for (int size : {1, 8, 17, 61}) {
            Bytes jpeg = encode(kind, size * 2, size);
            expect_agreement(jpeg, std::string(kind.name) + " " + std::to_string(size * 2) + "x" +
                                       std::to_string(size));
            jpg_damage damage;
            ASSERT_EQ(jpg_check_buffer_deep(jpeg.data(), jpeg.size(), 0, &damage), JPG_WHOLE);
        }
    }
}

// The image without its segments of one marker (outside the scans' data).
Bytes without(const Bytes &jpeg, int marker)
{
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t i = 2;
    while (i + 3 < jpeg.size()) {
        size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        size_t next = i + 2 + length;
        if (jpeg[i + 1] == 0xDA) // the scan's data runs to the next marker
            while (next + 1 < jpeg.size() && !(jpeg[next] == 0xFF && jpeg[next + 1] != 0 &&
                                               (jpeg[next + 1] < 0xD0 || jpeg[next + 1] > 0xD7)))
                next++;
        if (jpeg[i + 1] != marker)
            out.insert(out.end(), jpeg.begin() + long(i), jpeg.begin() + long(next));
        i = next;
        if (jpeg[i + 1] == 0xD9)
            break;
    }
    out.insert(out.end(), jpeg.begin() + long(i), jpeg.end());
    return out;
}

// libjpeg writes its conditioning, which is the default, in DAC segments;
// without them the decoder's defaults hold.
TEST(Deep, ArithmeticCodingWithDefaultConditioning)
{
    for (const Kind &kind : kinds) {
        if (!kind.arithmetic)
            continue;
        Bytes jpeg = without(encode(kind, 96, 64), 0xCC);
        expect_agreement(jpeg, kind.name);
        EXPECT_EQ(jpg_check_buffer_deep(jpeg.data(), jpeg.size(), 0, nullptr), JPG_WHOLE)
            << kind.name;
    }
}

TEST(Deep, DamagedImagesAgreeWithLibjpeg)
{
    std::minstd_rand random(2027);
    for (const Kind &kind : kinds) {
        Bytes jpeg = encode(kind, 96, 64);
        for (int i = 0; i < 60; i++) {
            std::string how;
            Bytes copy = damaged(jpeg, random, &how);
            expect_agreement(copy, std::string(kind.name) + ", " + how);
        }
    }
}

// A large image's restart intervals and scans, where libjpeg's reader runs
// ahead by whole words.
TEST(Deep, StrayBytesAtARestartOrTheEnd)
{
    for (const Kind &kind : kinds) {
        Bytes jpeg = encode(kind, 160, 96);
        for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}}) {
            // Before the first marker after the first scan's data.
            size_t at = first_data(jpeg);
            while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0))
                at++;
            Bytes copy = jpeg;
            copy.insert(copy.begin() + long(at), n, 0x2A);
            expect_agreement(copy, std::string(kind.name) + ", " + std::to_string(n) +
                                       " bytes before the marker");
            Bytes at_end = jpeg;
            at_end.insert(at_end.end() - 2, n, 0x2A);
            expect_agreement(at_end, std::string(kind.name) + ", " + std::to_string(n) +
                                         " bytes before end-of-image");
        }
    }
}

} // namespace
