// SPDX-License-Identifier: MIT
// The structure check against libjpeg's full decode, on images that libjpeg
// made, cut at every segment boundary and at random points of the
// entropy-coded data, and damaged in their headers. libjpeg's verdict is
// libjpeg_judge's: whole, truncated or corrupt. The check must agree on every
// truncated case, and on every whole one but a few where it holds a field
// to the range that the format gives it and libjpeg takes any value; on
// the others it must answer corrupt, except in a few cases that libjpeg
// cannot decode. Both kinds are named in the table of known differences,
// each with its reason. The agreement, by kind of case, is printed.
#include <qor/jpg.h>

#include "jpeg_images.h"
#include "jpeg_layout.h"
#include "libjpeg_judge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

using namespace qor_test;

int owed(const Judgement &judgement)
{
    return owed_answer(judgement.verdict);
}

// Damages on which the check and libjpeg differ on purpose, and why: whole
// images in processes or of sizes that this libjpeg does not decode, and
// corrupt ones in which libjpeg takes values out of range that it never
// uses.
const char *const lossless = "libjpeg 2.1 decodes no lossless process (JERR_SOF_UNSUPPORTED); "
                             "the limits of its frame and scan fields are JPEG";
const char *const too_big = "libjpeg refuses more than 65500 lines or columns "
                            "(JERR_IMAGE_TOO_BIG); the frame's fields hold 65535";
const char *const sixteen_tables = "libjpeg keeps 16 arithmetic-coding conditioning tables and "
                                   "takes a destination of 4 to 15 for one; a DAC segment and a "
                                   "scan name 4, 0 to 3";
const char *const ac_band = "libjpeg takes any AC conditioning value into a table that no scan "
                            "uses, unread; the value, a band's end, is 1 to 63";
const std::map<std::string, std::string> known_differences = {
    {"frame_precision_12", "libjpeg is built for 8-bit samples and refuses a 12-bit frame "
                           "(JERR_BAD_PRECISION); 12-bit samples are JPEG"},
    {"lossless_frame", "libjpeg 2.1 decodes no lossless process (JERR_SOF_UNSUPPORTED); "
                       "its frame and scan headers are JPEG"},
    {"frame_lines_in_dnl", "libjpeg reads no DNL segment and refuses a frame of 0 lines "
                           "(JERR_EMPTY_IMAGE); the DNL after the first scan gives them"},
    {"lossless_precision_2", lossless},
    {"lossless_precision_16", lossless},
    {"lossless_predictor_7", lossless},
    {"lossless_point_transform_7", lossless},
    {"lossless_dc_symbol_16", lossless},
    {"frame_width_65535", too_big},
    {"frame_lines_65535", too_big},
    {"conditioning_table_4", sixteen_tables},
    {"arithmetic_scan_table_4", sixteen_tables},
    {"conditioning_ac_band_0", ac_band},
    {"conditioning_ac_band_64", ac_band},
};

struct Tally {
    std::map<std::string, int> cells; // "verdict -> answer": count
    int cases = 0;
    int agreed = 0;
};

class Agreement : public testing::Test {
  protected:
    static std::map<std::string, Tally> &tallies()
    {
        static std::map<std::string, Tally> kinds;
        return kinds;
    }

    static void TearDownTestSuite()
    {
        std::printf("\nThe check against libjpeg's full decode, by kind of case\n");
        std::printf("%-32s %6s %6s  %s\n", "kind", "cases", "agree", "libjpeg -> check: count");
        int cases = 0, agreed = 0;
        for (const auto &[kind, tally] : tallies()) {
            std::string cells;
            for (const auto &[cell, count] : tally.cells)
                cells += (cells.empty() ? "" : ", ") + cell + ": " + std::to_string(count);
            std::printf("%-32s %6d %6d  %s\n", kind.c_str(), tally.cases, tally.agreed,
                        cells.c_str());
            cases += tally.cases;
            agreed += tally.agreed;
        }
        std::printf("%-32s %6d %6d\n\n", "all", cases, agreed);
    }

    // One case: the check over the buffer and over a memory stream, against
    // libjpeg.
    // With `differing`, a disagreement on a damage is noted there, unless
    // libjpeg says whole or truncated; with `stricter` too, where the check
    // holds a field to a range that libjpeg does not, a whole one is noted.
    static void judge(const std::string &kind, const std::string &name, const Bytes &bytes,
                      std::set<std::string> *differing = nullptr, bool stricter = false)
    {
        Judgement judgement = libjpeg_judge(bytes.data(), bytes.size());
        Verdict verdict = judgement.verdict;
        int answer = check_stream(bytes);
        int buffer_answer = jpg_check_buffer(bytes.data(), bytes.size());
        EXPECT_EQ(buffer_answer, answer) << name;
        Tally &tally = tallies()[kind];
        tally.cases++;
        tally.cells[std::string(verdict_name(verdict)) + " -> " + answer_name(answer)]++;
        bool agrees = answer == owed(judgement);
        tally.agreed += agrees ? 1 : 0;
        if (agrees)
            return;
        bool noted =
            differing && (verdict == Verdict::corrupt ||
                          (stricter && verdict == Verdict::whole && answer == JPG_CORRUPT));
        if (!noted) {
            ADD_FAILURE() << name << ": libjpeg says " << verdict_name(verdict) << " ("
                          << judgement.message << "), the check " << answer_name(answer);
            return;
        }
        differing->insert(name);
    }

    static int check_stream(const Bytes &bytes)
    {
        qor_stream *stream = qor_stream_memory_open(bytes.data(), bytes.size());
        int answer = jpg_check(stream);
        qor_stream_close(stream);
        return answer;
    }
};

TEST_F(Agreement, WholeImages)
{
    for (const auto &[name, jpeg] : check_images())
        judge("whole image", name, jpeg);
}

TEST_F(Agreement, CutImages)
{
    for (const auto &[name, jpeg] : check_images())
        for (const Cut &cut : cuts(jpeg, 40))
            judge(cut.kind == "entropy" ? "cut inside entropy-coded data"
                                        : "cut at a segment boundary",
                  name + " cut at " + std::to_string(cut.size),
                  Bytes(jpeg.begin(), jpeg.begin() + long(cut.size)));
}

// Every damage on every image it applies to: the check says corrupt (or,
// for a length past the end, truncated) where libjpeg stops with an error
// or warns; the known differences are exactly the damages on which they
// part.
TEST_F(Agreement, DamagedHeaders)
{
    std::set<std::string> differing_damages;
    for (const Damage &damage : damages()) {
        int applied = 0;
        for (const auto &[name, jpeg] : check_images()) {
            Bytes damaged = jpeg;
            if (!damage.apply(damaged, layout(jpeg)))
                continue;
            applied++;
            EXPECT_EQ(check_stream(damaged), damage.expected) << name << " " << damage.name;
            std::set<std::string> differing;
            judge("damaged: " + damage.name, name + " " + damage.name, damaged, &differing,
                  known_differences.count(damage.name) > 0 && damage.expected == JPG_CORRUPT);
            if (!differing.empty())
                differing_damages.insert(damage.name);
        }
        EXPECT_GT(applied, 0) << damage.name << " damages no image";
    }
    for (const std::string &damage : differing_damages)
        EXPECT_EQ(known_differences.count(damage), 1u)
            << damage << ": the check and libjpeg differ, and no reason is given";
    for (const auto &[damage, reason] : known_differences)
        EXPECT_EQ(differing_damages.count(damage), 1u)
            << damage << " is a known difference, but the check and libjpeg agree on it";
}

} // namespace
