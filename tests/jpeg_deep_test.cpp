// SPDX-License-Identifier: MIT
// The deep level of the check against libjpeg's full decode, on images
// that libjpeg makes here, of every kind that the deep level reads (see
// jpeg_images.h), at the edges of size, and on a few hundred damaged
// copies of them: flipped bits, zeroed blocks, bytes inserted and removed,
// noise, restart markers renumbered or removed, cuts (jpeg_damage.h),
// stray bytes where libjpeg's reader runs ahead, and data that runs on past
// the last MCU, split in two at every byte. On every one the deep level
// must give libjpeg's verdict (libjpeg_judge.h) through every way in, with
// one damage; the structure level must call every intact image whole. The
// agreement, by kind of damage, is printed, with what the structure level
// alone calls whole among the copies that libjpeg does not.
#include <qor/jpg.h>

#include "jpeg_damage.h"
#include "jpeg_deep_ways.h"
#include "jpeg_images.h"
#include "jpeg_layout.h"
#include "libjpeg_judge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace qor_test;

struct Source {
    std::string name;
    Bytes bytes;
    DamagePlan plan;
};

std::vector<Source> sources()
{
    std::vector<Source> all;
    for (auto &[name, bytes] : deep_images(97, 71))
        all.push_back({name, bytes, DamagePlan{}});
    DamagePlan fewer;
    fewer.flips = 8;
    fewer.cuts = 2;
    for (auto &[name, bytes] : photos(240, 160))
        all.push_back({name, bytes, fewer});
    return all;
}

// One row of the printed table: a kind of damage.
struct Tally {
    int copies = 0;
    std::map<std::string, int> verdicts; // libjpeg's, counted
    int agreed = 0;
    int structure_missed = 0; // libjpeg not whole, the structure level whole
};

std::string kind_of(const std::string &damage)
{
    size_t at = damage.find(" at ");
    std::string kind = at == std::string::npos ? damage : damage.substr(0, at);
    // "bit 3 flipped" and "2 bytes inserted": the kind without the number.
    size_t space = kind.find(' ');
    bool counted = !kind.empty() && kind[0] >= '0' && kind[0] <= '9';
    if (kind.rfind("bit ", 0) == 0)
        return "bit flipped";
    return counted && kind.rfind("512", 0) != 0 ? "N" + kind.substr(space) : kind;
}

void print(const std::map<std::string, Tally> &tallies)
{
    std::printf("\nThe deep level against libjpeg's full decode, by kind of damage\n");
    std::printf("%-30s %6s %6s %10s  %s\n", "damage", "copies", "agree", "structure",
                "libjpeg's verdicts");
    Tally all;
    for (const auto &[kind, tally] : tallies) {
        std::string verdicts;
        for (const auto &[verdict, count] : tally.verdicts)
            verdicts += (verdicts.empty() ? "" : ", ") + verdict + " " + std::to_string(count);
        std::printf("%-30s %6d %6d %10d  %s\n", kind.c_str(), tally.copies, tally.agreed,
                    tally.structure_missed, verdicts.c_str());
        all.copies += tally.copies;
        all.agreed += tally.agreed;
        all.structure_missed += tally.structure_missed;
    }
    std::printf("%-30s %6d %6d %10d\n", "all", all.copies, all.agreed, all.structure_missed);
    std::printf("(structure: copies that libjpeg does not call whole and jpg_check does)\n\n");
}

// The MCUs and MCU rows of an intact image, as its frame gives them.
TEST(DeepLevel, IntactImagesAreWholeAtBothLevels)
{
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        Judgement judgement = libjpeg_judge(source.bytes.data(), source.bytes.size());
        EXPECT_EQ(judgement.verdict, Verdict::whole) << judgement.message;
        EXPECT_EQ(jpg_check_buffer(source.bytes.data(), source.bytes.size()), JPG_WHOLE);
        DeepAnswer deep = deep_check_every_way(source.bytes, source.name);
        EXPECT_EQ(deep.answer, JPG_WHOLE);
        EXPECT_EQ(deep.damage.decoded, deep.damage.mcus);
        EXPECT_EQ(deep.damage.row, deep.damage.rows);
        EXPECT_EQ(deep.damage.scan, 0u);
        EXPECT_EQ(deep.damage.mcus, judgement.mcus);
        EXPECT_EQ(deep.damage.rows, judgement.mcu_rows);
    }
}

// Cut ever later inside its data, an image decodes ever further: the scan
// and the MCUs decoded in it never go back; with end-of-image alone
// missing, every MCU of the last scan is decoded.
TEST(DeepLevel, LaterCutsDecodeFurther)
{
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        const std::vector<Piece> pieces = layout(source.bytes);
        const size_t end = image_end(pieces);
        const size_t first = pieces[1].offset;
        std::pair<uint32_t, uint64_t> last{0, 0};
        for (size_t cut = first; cut < end; cut += (end - first) / 16 + 1) {
            Bytes bytes(source.bytes.begin(), source.bytes.begin() + long(cut));
            jpg_damage damage{};
            ASSERT_EQ(jpg_check_buffer_deep(bytes.data(), bytes.size(), 0, &damage), JPG_TRUNCATED)
                << "cut at " << cut;
            std::pair<uint32_t, uint64_t> reached{damage.scan, damage.decoded};
            EXPECT_GE(reached, last) << "cut at " << cut << ": " << describe(damage);
            last = reached;
        }
        jpg_damage damage{};
        EXPECT_EQ(jpg_check_buffer_deep(source.bytes.data(), end - 2, 0, &damage), JPG_TRUNCATED);
        EXPECT_EQ(damage.decoded, damage.mcus) << "end-of-image missing: " << describe(damage);
        EXPECT_GE(damage.scan, last.first);
    }
}

// libjpeg's verdict from the deep level through every way in.
void expect_libjpegs_verdict(const Bytes &bytes, const std::string &label)
{
    Judgement judgement = libjpeg_judge(bytes.data(), bytes.size());
    DeepAnswer deep = deep_check_every_way(bytes, label);
    EXPECT_EQ(deep.answer, owed_answer(judgement.verdict))
        << label << ": libjpeg says " << verdict_name(judgement.verdict) << " ("
        << judgement.message << "), the deep level " << answer_name(deep.answer) << " ("
        << describe(deep.damage) << ")";
}

// Every kind at the edges of size: one pixel high, one MCU, and partial
// MCUs at the right and at the bottom.
TEST(DeepLevel, EveryKindWholeAtEverySize)
{
    for (int size : {1, 8, 17, 61})
        for (const auto &[name, bytes] : deep_images(size * 2, size))
            expect_libjpegs_verdict(bytes, name + " " + std::to_string(size * 2) + "x" +
                                               std::to_string(size));
}

// Stray bytes before the first marker after the first scan's data, and
// before end-of-image, where a reader that loads whole words runs ahead of
// the data: one byte short of a word, a word, one past it.
TEST(DeepLevel, StrayBytesBeforeAMarker)
{
    for (const auto &[name, jpeg] : deep_images(128, 80)) {
        const std::vector<Piece> pieces = layout(jpeg);
        auto data = std::find_if(pieces.begin(), pieces.end(),
                                 [](const Piece &piece) { return piece.marker == 0; });
        ASSERT_NE(data, pieces.end()) << name;
        const size_t marker = data->offset + data->size;
        for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}}) {
            Bytes copy = jpeg;
            copy.insert(copy.begin() + long(marker), n, 0x2A);
            expect_libjpegs_verdict(copy, name + ", " + std::to_string(n) +
                                              " bytes before the marker at " +
                                              std::to_string(marker));
            Bytes at_end = jpeg;
            at_end.insert(at_end.begin() + long(image_end(pieces) - 2), n, 0x2A);
            expect_libjpegs_verdict(at_end,
                                    name + ", " + std::to_string(n) + " bytes before end-of-image");
        }
    }
}

// The answer owed, libjpeg's, from the deep level through every way in.
void expect_answer(const Bytes &bytes, int expected, const std::string &label)
{
    Judgement judgement = libjpeg_judge(bytes.data(), bytes.size());
    EXPECT_EQ(owed_answer(judgement.verdict), expected)
        << label << ": libjpeg says " << verdict_name(judgement.verdict) << " ("
        << judgement.message << ")";
    DeepAnswer deep = deep_check_every_way(bytes, label);
    EXPECT_EQ(deep.answer, expected) << label << ": " << describe(deep.damage);
}

// The image's bytes up to `at`, then `n` bytes of data that hold no
// marker (a stuffed 0xFF at their middle), then `tail`.
Bytes run_on(const Bytes &jpeg, size_t at, size_t n, const Bytes &tail)
{
    Bytes out(jpeg.begin(), jpeg.begin() + long(at));
    out.insert(out.end(), n, 0x2A);
    out[at + n / 2] = 0xFF;
    out[at + n / 2 + 1] = 0x00;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// jpg_check_buffer_deep's answer and damage from the deep checker fed the
// bytes in two pieces, split at every byte.
void expect_every_split_answers_as_the_buffer(const Bytes &bytes, const std::string &label)
{
    jpg_damage whole{};
    const int answer = jpg_check_buffer_deep(bytes.data(), bytes.size(), 0, &whole);
    std::unique_ptr<jpg_deep_checker, void (*)(jpg_deep_checker *)> checker(jpg_deep_checker_new(0),
                                                                            jpg_deep_checker_free);
    ASSERT_NE(checker, nullptr);
    int failures = 0;
    for (size_t split = 1; split < bytes.size(); split++) {
        jpg_deep_checker_reset(checker.get());
        int got = jpg_deep_checker_feed(checker.get(), bytes.data(), split);
        if (got == JPG_NEED_MORE)
            got = jpg_deep_checker_feed(checker.get(), bytes.data() + split, bytes.size() - split);
        if (got == JPG_NEED_MORE)
            got = jpg_deep_checker_finish(checker.get());
        jpg_damage damage{};
        jpg_deep_checker_damage(checker.get(), &damage);
        if (got == answer && describe(damage) == describe(whole))
            continue;
        // The first few in full; the count says how many more.
        if (++failures <= 3)
            ADD_FAILURE() << label << ", split at " << split << ": " << answer_name(got) << " ("
                          << describe(damage) << "), the buffer " << answer_name(answer) << " ("
                          << describe(whole) << ")";
    }
    EXPECT_EQ(failures, 0) << label << ": splits that answer otherwise than the buffer";
}

// Data that runs on past the last scan's last MCU and holds no marker:
// libjpeg skips it, looking for the next marker, and the input ends first
// (truncated); with end-of-image after it, it tells of the bytes that it
// skipped (corrupt). Run on past the bytes that the largest MCU may take,
// the last MCU decodes before the data ends, in the first of two pieces or
// with the second: where the pieces end must not matter. Through every way
// in, and a sequential image cut there split in two at every byte; a
// progressive image's last scan is a band of one component.
TEST(DeepLevel, DataRunningOnPastTheLastMcu)
{
    const Bytes end_of_image = {0xFF, 0xD9};
    int kinds = 0;
    for (const auto &[name, jpeg] : deep_images(32, 16)) {
        if (name != "greyscale" && name != "progressive")
            continue;
        kinds++;
        const size_t data_end = image_end(layout(jpeg)) - 2;
        for (const auto &[tail, expected] :
             {std::pair{Bytes{}, JPG_TRUNCATED}, std::pair{end_of_image, JPG_CORRUPT}}) {
            const std::string label =
                name + ", its data run on" + (tail.empty() ? "" : " to end-of-image");
            Bytes bytes = run_on(jpeg, data_end, 4400, tail);
            expect_answer(bytes, expected, label);
            if (name == "greyscale" && tail.empty())
                expect_every_split_answers_as_the_buffer(bytes, label);
        }
    }
    EXPECT_EQ(kinds, 2);
}

// Data that runs on further than the decoder's buffer holds (128 KB), past
// the scan's last MCU or a restart interval's, and then ends: truncated
// still, through every way in.
TEST(DeepLevel, DataRunningOnFurtherThanTheBuffer)
{
    int kinds = 0;
    for (const auto &[name, jpeg] : deep_images(32, 16)) {
        if (name != "greyscale" && name != "restarts_every_mcu" && name != "arithmetic")
            continue;
        kinds++;
        const std::vector<Piece> pieces = layout(jpeg);
        auto restart = std::find_if(pieces.begin(), pieces.end(), [](const Piece &piece) {
            return piece.marker >= 0xD0 && piece.marker <= 0xD7;
        });
        const size_t at = restart != pieces.end() ? restart->offset : image_end(pieces) - 2;
        expect_answer(run_on(jpeg, at, 150000, {}), JPG_TRUNCATED,
                      name + ", its data run on by 150000 bytes at " + std::to_string(at));
    }
    EXPECT_EQ(kinds, 3);
}

// The entropy-coded data after the first scan header of two components
// or more.
const Piece *data_of_first_interleaved_scan(const Bytes &jpeg, const std::vector<Piece> &pieces)
{
    for (size_t i = 0; i + 1 < pieces.size(); i++)
        if (pieces[i].marker == 0xDA && jpeg[pieces[i].offset + 4] >= 2)
            return pieces[i + 1].marker == 0 ? &pieces[i + 1] : nullptr;
    return nullptr;
}

// libjpeg seeks a scan's n-th component from the frame's n-th on: two
// swapped are corrupt, and so when the image is also cut in that scan's
// data, since libjpeg stops at the header before it reads to the cut;
// components that share an id, named in the frame's order, are whole.
TEST(DeepLevel, ScanComponentsInTheFramesOrder)
{
    int swapped = 0, shared = 0;
    for (const auto &[name, jpeg] : deep_images(48, 32)) {
        const std::vector<Piece> pieces = layout(jpeg);
        Bytes copy = jpeg;
        if (swap_scan_components(copy, pieces)) {
            swapped++;
            expect_answer(copy, JPG_CORRUPT, name + ", scan components swapped");
            const Piece *data = data_of_first_interleaved_scan(jpeg, pieces);
            ASSERT_NE(data, nullptr) << name;
            copy.resize(data->offset + data->size / 2);
            expect_answer(copy, JPG_CORRUPT, name + ", scan components swapped, cut short");
        }
        Bytes same = jpeg;
        if (share_first_id(same, pieces)) {
            shared++;
            expect_answer(same, JPG_WHOLE, name + ", two components of one id");
        }
    }
    EXPECT_GT(swapped, 0);
    EXPECT_GT(shared, 0);
}

// libjpeg reads no hierarchical image: it refuses DHP as soon as it meets
// the marker, before its segment, so an image that starts a DHP segment is
// corrupt, whole or cut inside that segment.
TEST(DeepLevel, HierarchicalProgressionIsCorrupt)
{
    const Bytes jpeg = deep_images(16, 16).front().second;
    const std::vector<Piece> pieces = layout(jpeg);
    auto frame = std::find_if(pieces.begin(), pieces.end(),
                              [](const Piece &piece) { return piece.marker == 0xC0; });
    ASSERT_NE(frame, pieces.end());
    // DHP holds a frame header's fields.
    Bytes dhp(jpeg.begin() + long(frame->offset), jpeg.begin() + long(frame->offset + frame->size));
    dhp[1] = 0xDE;
    Bytes whole = jpeg;
    whole.insert(whole.begin() + 2, dhp.begin(), dhp.end());
    expect_answer(whole, JPG_CORRUPT, "DHP before the frame");
    for (size_t cut : {size_t{2}, size_t{3}, size_t{5}, dhp.size() - 1})
        expect_answer(Bytes(whole.begin(), whole.begin() + long(cut) + 2), JPG_CORRUPT,
                      "cut " + std::to_string(cut) + " bytes into DHP");
}

// What libjpeg refuses when it meets it, before it reads to a cut: a
// progressive Huffman-coded image without DHT segments, whose decoder has
// no standard tables, whole or cut in its first scan's data; a scan
// header before the frame, cut short.
TEST(DeepLevel, RefusedBeforeTheCut)
{
    int refused = 0;
    for (const auto &[name, jpeg] : deep_images(48, 32)) {
        const std::vector<Piece> pieces = layout(jpeg);
        Bytes bare = jpeg;
        if (progressive_without_huffman_tables(bare, pieces)) {
            refused++;
            expect_answer(bare, JPG_CORRUPT, name + " without DHT");
            const std::vector<Piece> bare_pieces = layout(bare);
            auto data = std::find_if(bare_pieces.begin(), bare_pieces.end(),
                                     [](const Piece &piece) { return piece.marker == 0; });
            ASSERT_NE(data, bare_pieces.end()) << name;
            bare.resize(data->offset + data->size / 2);
            expect_answer(bare, JPG_CORRUPT, name + " without DHT, cut short");
        }
        Bytes scan = jpeg;
        if (scan_before_frame_cut_short(scan, pieces))
            expect_answer(scan, JPG_CORRUPT, name + ": a scan header before the frame");
    }
    EXPECT_GT(refused, 0);
}

// The image cut at `cut`, with thirty-two bits of ones (stuffed) from
// `before` bytes before the cut on.
Bytes ones_before_cut(const Bytes &jpeg, size_t cut, size_t before)
{
    const Bytes ones = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    Bytes copy(jpeg.begin(), jpeg.begin() + long(cut));
    std::copy(ones.begin(), ones.end(), copy.end() - long(before));
    return copy;
}

// The first scan header: its piece.
std::vector<Piece>::const_iterator first_scan_header(const std::vector<Piece> &pieces)
{
    return std::find_if(pieces.begin(), pieces.end(),
                        [](const Piece &piece) { return piece.marker == 0xDA; });
}

// Where the first scan's data starts.
size_t end_of_scan_header(const std::vector<Piece> &pieces)
{
    auto scan = first_scan_header(pieces);
    return scan->offset + scan->size;
}

// Where the first scan's data ends: at the first marker after its header
// that is neither data nor a restart marker.
size_t end_of_first_scan(const std::vector<Piece> &pieces)
{
    auto end = std::find_if(first_scan_header(pieces) + 1, pieces.end(), [](const Piece &piece) {
        return piece.marker != 0 && (piece.marker < 0xD0 || piece.marker > 0xD7);
    });
    return end == pieces.end() ? image_end(pieces) : end->offset;
}

// A bad code in an image cut short: libjpeg fills its reader to 57 bits
// or more when it holds fewer than a code needs, so a bad code that it
// meets after a fill that read past the cut is the input ending, one
// before such a fill damage. Thirty-two bits of ones
// hold a bad code wherever a code starts in them (no code of the standard
// tables is sixteen ones).
TEST(DeepLevel, BadCodeNearACut)
{
    const Bytes jpeg = deep_images(96, 64).front().second;
    const std::vector<Piece> pieces = layout(jpeg);
    auto data = std::find_if(pieces.begin(), pieces.end(),
                             [](const Piece &piece) { return piece.marker == 0; });
    ASSERT_NE(data, pieces.end());
    const size_t cut = data->offset + data->size / 2;
    // Where the cut falls in libjpeg's filling: after one fill, or one
    // before; and a bad code far from the cut.
    for (auto [before, expected] : {std::pair{size_t{11}, JPG_CORRUPT},
                                    {size_t{12}, JPG_TRUNCATED},
                                    {size_t{13}, JPG_TRUNCATED},
                                    {size_t{200}, JPG_CORRUPT}}) {
        expect_answer(ones_before_cut(jpeg, cut, before), expected,
                      "ones " + std::to_string(before) + " bytes before a cut in the data");
    }
}

// The same through the data of a photo small enough that libjpeg's reader
// fills all through it as it does near the end of larger data. Its
// optimised tables hold codes of every length, so that the reader comes
// to each cut after fills at every kind of place in a code (before it,
// inside a long one, before its value), which decide whether it reads
// past the cut before the bad code; and to bad codes that it meets
// holding just 16 bits, where it fills for a 17th before it gives up.
TEST(DeepLevel, BadCodesBeforeCutsThroughASmallPhoto)
{
    const Bytes jpeg = photos(48, 32).front().second;
    const std::vector<Piece> pieces = layout(jpeg);
    const size_t start = end_of_scan_header(pieces), end = end_of_first_scan(pieces);
    for (size_t cut = start + 16; cut < end; cut += 8)
        for (size_t before = 9; before <= 14; before++)
            expect_libjpegs_verdict(ones_before_cut(jpeg, cut, before),
                                    "ones " + std::to_string(before) + " bytes before a cut at " +
                                        std::to_string(cut));
}

// A restart marker after a scan's last MCU is no restart: libjpeg skips it
// as it skips any marker without a segment, and what follows it as bytes
// after the scan. Of the eight, those that the structure level takes as
// next in turn.
TEST(DeepLevel, RestartMarkerAfterAScansLastMcu)
{
    int tried = 0;
    for (const auto &[name, jpeg] : deep_images(40, 24)) {
        const size_t end = end_of_first_scan(layout(jpeg));
        for (int rst = 0xD0; rst <= 0xD7; rst++) {
            Bytes marked = jpeg;
            marked.insert(marked.begin() + long(end), {0xFF, static_cast<unsigned char>(rst)});
            if (jpg_check_buffer(marked.data(), marked.size()) != JPG_WHOLE)
                continue;
            tried++;
            const std::string label = name + ", a restart marker after the first scan";
            expect_answer(marked, JPG_WHOLE, label);
            Bytes stray = marked;
            stray.insert(stray.begin() + long(end) + 2, 0x2A);
            expect_answer(stray, JPG_CORRUPT, label + " and a byte after it");
            for (size_t after : {size_t{0}, size_t{1}}) {
                Bytes cut = stray;
                cut.resize(end + 2 + after);
                expect_answer(cut, JPG_TRUNCATED,
                              label + ", cut " + std::to_string(after) + " bytes after it");
            }
        }
    }
    EXPECT_GT(tried, 0);
}

// The image without its segments of one marker.
Bytes without(const Bytes &jpeg, int marker)
{
    Bytes out;
    for (const Piece &piece : layout(jpeg))
        if (piece.marker != marker)
            out.insert(out.end(), jpeg.begin() + long(piece.offset),
                       jpeg.begin() + long(piece.offset + piece.size));
    return out;
}

// libjpeg writes its conditioning, which is the default, in DAC segments;
// without them the decoder's defaults hold.
TEST(DeepLevel, ArithmeticCodingWithDefaultConditioning)
{
    for (const auto &[name, jpeg] : deep_images(96, 64)) {
        if (name.rfind("arithmetic", 0) != 0)
            continue;
        Bytes bare = without(jpeg, 0xCC);
        ASSERT_LT(bare.size(), jpeg.size()) << name;
        EXPECT_EQ(libjpeg_judge(bare.data(), bare.size()).verdict, Verdict::whole) << name;
        EXPECT_EQ(deep_check_every_way(bare, name).answer, JPG_WHOLE) << name;
    }
}

// How the judge takes an image's end, as libjpeg_judge.h says: bytes after
// end-of-image are not read, a missing end-of-image is the input ending,
// and bytes that do not start with start-of-image are not JPEG.
TEST(Judge, TakesTheImagesEndAsLibjpegDoes)
{
    const Bytes image = deep_images(16, 16).front().second;
    Bytes after = image;
    after.insert(after.end(), {0x12, 0xFF, 0xD8, 0xFF, 0x00});
    EXPECT_EQ(libjpeg_judge(after.data(), after.size()).verdict, Verdict::whole);
    Judgement cut = libjpeg_judge(image.data(), image.size() - 2);
    EXPECT_EQ(cut.verdict, Verdict::truncated);
    EXPECT_EQ(cut.message, "Premature end of JPEG file");
    EXPECT_EQ(libjpeg_judge(image.data() + 1, image.size() - 1).verdict, Verdict::not_jpeg);
    EXPECT_EQ(libjpeg_judge(image.data(), 1).verdict, Verdict::not_jpeg);
    Judgement small = libjpeg_judge(image.data(), image.size(), 255);
    EXPECT_EQ(small.verdict, Verdict::unjudged);
    EXPECT_EQ(libjpeg_judge(image.data(), image.size(), 256).verdict, Verdict::whole);
}

TEST(DeepLevel, DamagedCopiesGetLibjpegsVerdict)
{
    std::map<std::string, Tally> tallies;
    int disagreements = 0;
    for (const Source &source : sources()) {
        for (const DamagedCopy &copy : damaged_copies(source.bytes, source.plan)) {
            const std::string label = source.name + ", " + copy.damage;
            Judgement judgement = libjpeg_judge(copy.bytes.data(), copy.bytes.size());
            ASSERT_NE(judgement.verdict, Verdict::unjudged) << label;
            int owed = owed_answer(judgement.verdict);
            DeepAnswer deep = deep_check_every_way(copy.bytes, label);
            int structure = jpg_check_buffer(copy.bytes.data(), copy.bytes.size());
            Tally &tally = tallies[kind_of(copy.damage)];
            tally.copies++;
            tally.verdicts[verdict_name(judgement.verdict)]++;
            tally.structure_missed +=
                judgement.verdict != Verdict::whole && structure == JPG_WHOLE ? 1 : 0;
            if (deep.answer == owed) {
                tally.agreed++;
                EXPECT_LE(deep.damage.decoded, deep.damage.mcus) << label;
                EXPECT_LE(deep.damage.row, deep.damage.rows) << label;
                continue;
            }
            // The first few in full; the count says how many more.
            if (++disagreements <= 40)
                ADD_FAILURE() << label << ": libjpeg says " << verdict_name(judgement.verdict)
                              << " ("
                              << (judgement.message.empty() ? "no message" : judgement.message)
                              << "), the deep level " << answer_name(deep.answer) << " ("
                              << describe(deep.damage) << ")";
        }
    }
    print(tallies);
    EXPECT_EQ(disagreements, 0);
}

} // namespace
