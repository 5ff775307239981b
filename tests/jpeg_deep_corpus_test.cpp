// SPDX-License-Identifier: MIT
// The deep level on the committed corpus (tests/jpeg_corpus/), in every
// build, the PowerPC one under qemu included: each image whole, and damaged
// in ways whose answer is certain (cut inside a scan's data, bytes dropped
// before a restart marker, codes that no table holds, stray bytes before
// end-of-image), through every way in: jpg_check_buffer_deep, jpg_check_deep
// on a memory stream, a pipe and a caller's source, and the checker fed in
// pieces of 1, 2, 3, 7 and 4096 bytes and of random sizes, which must all
// give the same answer and the same damage. And the memory limit, the
// answers without an image, the reset checker, and the scan tables that
// both levels take where libjpeg does.
#include <qor/jpg.h>

#include "jpeg_layout.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace qor_test;

Bytes corpus_file(const std::string &name)
{
    return file_bytes(std::string(QOR_JPEG_CORPUS_DIR) + "/" + name);
}

const char *const images[] = {"arithmetic.jpg",
                              "arithmetic_progressive.jpg",
                              "baseline_420.jpg",
                              "baseline_444.jpg",
                              "exif_thumbnail.jpg",
                              "greyscale.jpg",
                              "optimised.jpg",
                              "progressive.jpg",
                              "progressive_restarts.jpg",
                              "restarts.jpg",
                              "smallest.jpg",
                              "trailing_bytes.jpg"};

struct Checked {
    int answer;
    jpg_damage damage;
};

bool operator==(const jpg_damage &a, const jpg_damage &b)
{
    return a.mcus == b.mcus && a.decoded == b.decoded && a.row == b.row && a.rows == b.rows &&
           a.scan == b.scan;
}

std::string describe(const jpg_damage &d)
{
    return std::to_string(d.decoded) + "/" + std::to_string(d.mcus) + " row " +
           std::to_string(d.row) + "/" + std::to_string(d.rows) + " scan " + std::to_string(d.scan);
}

struct CheckerFree {
    void operator()(jpg_deep_checker *checker) const { jpg_deep_checker_free(checker); }
};
using Checker = std::unique_ptr<jpg_deep_checker, CheckerFree>;

// The checker fed in pieces of one size (0: random sizes, a fixed seed).
Checked fed(const Bytes &bytes, size_t piece, size_t limit = 0)
{
    Checker checker(jpg_deep_checker_new(limit));
    EXPECT_NE(checker, nullptr);
    std::minstd_rand random(static_cast<unsigned>(piece + bytes.size()));
    std::uniform_int_distribution<size_t> sizes(1, 5000);
    int answer = JPG_NEED_MORE;
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min(piece ? piece : sizes(random), bytes.size() - at);
        answer = jpg_deep_checker_feed(checker.get(), bytes.data() + at, n);
        at += n;
        if (answer != JPG_NEED_MORE)
            break;
    }
    answer = jpg_deep_checker_finish(checker.get());
    EXPECT_EQ(jpg_deep_checker_feed(checker.get(), bytes.data(), bytes.size()), answer);
    Checked checked{answer, {}};
    jpg_deep_checker_damage(checker.get(), &checked.damage);
    return checked;
}

Checked streamed(qor_stream *stream, size_t limit = 0)
{
    Checked checked{};
    checked.answer = jpg_check_deep(stream, limit, &checked.damage);
    return checked;
}

// Every way in gives the buffer's answer and damage; returns them.
Checked check_every_way(const Bytes &bytes, size_t limit = 0)
{
    Checked buffer{};
    buffer.answer = jpg_check_buffer_deep(bytes.data(), bytes.size(), limit, &buffer.damage);
    if (buffer.answer == JPG_NEED_MORE)
        buffer.answer = JPG_TRUNCATED;
    auto expect_same = [&](const Checked &other, const std::string &way) {
        EXPECT_EQ(other.answer, buffer.answer) << way;
        EXPECT_TRUE(other.damage == buffer.damage) << way << ": " << describe(other.damage)
                                                   << ", the buffer's " << describe(buffer.damage);
    };
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, size_t{0}})
        expect_same(fed(bytes, piece, limit), "pieces of " + std::to_string(piece));
    {
        Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
        expect_same(streamed(stream.get(), limit), "memory stream");
    }
    {
        PipeFeed pipe(bytes);
        Stream stream(qor_stream_fd_open(pipe.fd()));
        expect_same(streamed(stream.get(), limit), "pipe");
    }
    {
        CallbackSource source(bytes, 7);
        Stream stream(source.open());
        expect_same(streamed(stream.get(), limit), "callback stream");
    }
    return buffer;
}

TEST(DeepCorpus, WholeImagesAreWholeEveryWay)
{
    for (const char *name : images) {
        SCOPED_TRACE(name);
        Bytes bytes = corpus_file(name);
        ASSERT_FALSE(bytes.empty());
        Checked checked = check_every_way(bytes);
        EXPECT_EQ(checked.answer, JPG_WHOLE);
        EXPECT_GT(checked.damage.mcus, 0u);
        EXPECT_EQ(checked.damage.decoded, checked.damage.mcus);
        EXPECT_EQ(checked.damage.row, checked.damage.rows);
        EXPECT_EQ(checked.damage.scan, 0u);
    }
}

// The checker's end is the structure level's, and the stream is left
// just past end-of-image.
TEST(DeepCorpus, EndsWhereTheImageEnds)
{
    Bytes bytes = corpus_file("trailing_bytes.jpg");
    size_t end = image_end(layout(bytes));
    ASSERT_LT(end, bytes.size());
    Checker checker(jpg_deep_checker_new(0));
    EXPECT_EQ(jpg_deep_checker_end(checker.get()), 0u);
    EXPECT_EQ(jpg_deep_checker_feed(checker.get(), bytes.data(), bytes.size()), JPG_WHOLE);
    EXPECT_EQ(jpg_deep_checker_end(checker.get()), end);
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    EXPECT_EQ(jpg_check_deep(stream.get(), 0, nullptr), JPG_WHOLE);
    EXPECT_EQ(read_all(stream.get()), Bytes(bytes.begin() + long(end), bytes.end()));
}

// The spans of entropy-coded data of the image's scans.
std::vector<Piece> data_spans(const Bytes &bytes)
{
    std::vector<Piece> spans;
    for (const Piece &piece : layout(bytes))
        if (piece.marker == 0 && piece.size > 0)
            spans.push_back(piece);
    return spans;
}

// Cut in the middle of the first scan's data: truncated, having decoded
// part of the image and not all of it.
TEST(DeepCorpus, CutInsideTheDataIsTruncatedPartway)
{
    for (const char *name : images) {
        SCOPED_TRACE(name);
        Bytes bytes = corpus_file(name);
        std::vector<Piece> spans = data_spans(bytes);
        ASSERT_FALSE(spans.empty());
        const Piece &first = spans.front();
        if (first.size < 8)
            continue;
        Bytes cut(bytes.begin(), bytes.begin() + long(first.offset + first.size / 2));
        Checked checked = check_every_way(cut);
        EXPECT_EQ(checked.answer, JPG_TRUNCATED);
        EXPECT_LT(checked.damage.decoded, checked.damage.mcus);
        EXPECT_EQ(checked.damage.scan, 1u);
        EXPECT_LE(checked.damage.row, checked.damage.rows);
    }
}

// Sixteen stray bytes before end-of-image: more than libjpeg's reader
// takes ahead, so it skips them as "extraneous"; the structure level does
// not see them.
TEST(DeepCorpus, StrayBytesBeforeTheEndAreCorrupt)
{
    for (const char *name : images) {
        SCOPED_TRACE(name);
        Bytes bytes = corpus_file(name);
        size_t end = image_end(layout(bytes));
        Bytes damaged(bytes.begin(), bytes.begin() + long(end - 2));
        damaged.insert(damaged.end(), 16, 0x55);
        damaged.insert(damaged.end(), {0xFF, 0xD9});
        EXPECT_EQ(jpg_check_buffer(damaged.data(), damaged.size()), JPG_WHOLE);
        Checked checked = check_every_way(damaged);
        EXPECT_EQ(checked.answer, JPG_CORRUPT);
        EXPECT_GT(checked.damage.scan, 0u);
    }
}

// Bytes dropped at the end of a restart interval: its MCUs need bits that
// are not there ("premature end of data segment"), which the structure
// level cannot tell.
TEST(DeepCorpus, ShortRestartIntervalIsCorrupt)
{
    Bytes bytes = corpus_file("restarts.jpg");
    std::vector<Piece> pieces = layout(bytes);
    auto rst1 =
        std::find_if(pieces.begin(), pieces.end(), [](const Piece &p) { return p.marker == 0xD1; });
    ASSERT_NE(rst1, pieces.end());
    const Piece &before = *(rst1 - 1);
    ASSERT_EQ(before.marker, 0);
    ASSERT_GT(before.size, 4u);
    Bytes damaged = bytes;
    damaged.erase(damaged.begin() + long(before.offset + before.size / 2),
                  damaged.begin() + long(before.offset + before.size));
    EXPECT_EQ(jpg_check_buffer(damaged.data(), damaged.size()), JPG_WHOLE);
    Checked checked = check_every_way(damaged);
    EXPECT_EQ(checked.answer, JPG_CORRUPT);
    EXPECT_EQ(checked.damage.scan, 1u);
    EXPECT_LT(checked.damage.decoded, checked.damage.mcus);
}

// A run of one bits (stuffed 0xFF bytes) in the middle of a scan's
// Huffman-coded data: no table libjpeg makes holds sixteen ones ("bad
// Huffman code").
TEST(DeepCorpus, CodesNoTableHoldsAreCorrupt)
{
    for (const char *name : {"baseline_420.jpg", "baseline_444.jpg", "greyscale.jpg",
                             "optimised.jpg", "progressive.jpg", "restarts.jpg"}) {
        SCOPED_TRACE(name);
        Bytes bytes = corpus_file(name);
        std::vector<Piece> spans = data_spans(bytes);
        const Piece first =
            *std::max_element(spans.begin(), spans.end(),
                              [](const Piece &a, const Piece &b) { return a.size < b.size; });
        ASSERT_GT(first.size, 16u);
        Bytes damaged(bytes.begin(), bytes.begin() + long(first.offset + first.size / 2));
        for (int i = 0; i < 8; i++)
            damaged.insert(damaged.end(), {0xFF, 0x00});
        damaged.insert(damaged.end(), bytes.begin() + long(first.offset + first.size / 2),
                       bytes.end());
        Checked checked = check_every_way(damaged);
        EXPECT_EQ(checked.answer, JPG_CORRUPT);
        EXPECT_GT(checked.damage.scan, 0u);
    }
}

// A progressive image's coefficients take 8 bytes a block: below that the
// answer is JPG_TOO_LARGE, at it the image is whole. A sequential image
// allocates nothing, whatever the limit.
TEST(DeepCorpus, MemoryLimit)
{
    Bytes progressive = corpus_file("progressive.jpg");
    EXPECT_EQ(check_every_way(progressive, 8).answer, JPG_TOO_LARGE);
    // 32x24, 4:2:0: 12 luma blocks and 4 of each chroma component.
    EXPECT_EQ(check_every_way(progressive, 20 * 8 - 1).answer, JPG_TOO_LARGE);
    EXPECT_EQ(check_every_way(progressive, 20 * 8).answer, JPG_WHOLE);
    EXPECT_EQ(check_every_way(corpus_file("baseline_420.jpg"), 1).answer, JPG_WHOLE);
}

TEST(DeepCorpus, NoImage)
{
    const unsigned char lone_ff[] = {0xFF};
    const unsigned char other[] = {0x89, 'P', 'N', 'G'};
    EXPECT_EQ(check_every_way(Bytes()).answer, JPG_NOT_JPEG);
    EXPECT_EQ(check_every_way(Bytes(lone_ff, lone_ff + 1)).answer, JPG_NOT_JPEG);
    EXPECT_EQ(check_every_way(Bytes(other, other + 4)).answer, JPG_NOT_JPEG);
    // The structure level's checker, too.
    jpg_checker checker;
    jpg_checker_init(&checker);
    EXPECT_EQ(jpg_checker_finish(&checker), JPG_NOT_JPEG);
    jpg_checker_init(&checker);
    EXPECT_EQ(jpg_checker_feed(&checker, lone_ff, 1), JPG_NEED_MORE);
    EXPECT_EQ(jpg_checker_finish(&checker), JPG_NOT_JPEG);
}

TEST(DeepCorpus, ResetStartsANewImage)
{
    Bytes whole = corpus_file("progressive.jpg");
    Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
    Checker checker(jpg_deep_checker_new(0));
    EXPECT_EQ(jpg_deep_checker_feed(checker.get(), cut.data(), cut.size()), JPG_NEED_MORE);
    EXPECT_EQ(jpg_deep_checker_finish(checker.get()), JPG_TRUNCATED);
    jpg_deep_checker_reset(checker.get());
    EXPECT_EQ(jpg_deep_checker_feed(checker.get(), whole.data(), whole.size()), JPG_WHOLE);
    jpg_damage damage;
    jpg_deep_checker_damage(checker.get(), &damage);
    EXPECT_EQ(damage.scan, 0u);
    EXPECT_EQ(damage.decoded, damage.mcus);
    jpg_deep_checker_free(nullptr);
}

// The scans of a progressive image's DC band name an AC table they never
// read: out of range there, both levels take it, as libjpeg does; in an AC
// band, which reads it, it is corrupt.
TEST(DeepCorpus, UnusedTablesMayBeOutOfRange)
{
    Bytes bytes = corpus_file("progressive.jpg");
    bool dc_seen = false, ac_seen = false;
    for (const Piece &piece : layout(bytes)) {
        if (piece.marker != 0xDA)
            continue;
        Bytes damaged = bytes;
        size_t count = damaged[piece.offset + 4];
        size_t selection = piece.offset + 5 + 2 * count;
        bool dc_band = damaged[selection] == 0;
        for (size_t i = 0; i < count; i++)
            damaged[piece.offset + 6 + 2 * i] |= 0x0F;
        int expected = dc_band ? JPG_WHOLE : JPG_CORRUPT;
        EXPECT_EQ(jpg_check_buffer(damaged.data(), damaged.size()), expected);
        EXPECT_EQ(check_every_way(damaged).answer, expected);
        (dc_band ? dc_seen : ac_seen) = true;
    }
    EXPECT_TRUE(dc_seen && ac_seen);
}

} // namespace
