// SPDX-License-Identifier: MIT
// The deep level of the check on the committed corpus of small damaged
// images (tests/jpeg_damaged_corpus/, written by make_jpeg_damaged_corpus), in
// every build, the PowerPC one under qemu included: on each file it must
// give the verdict that libjpeg's full decode gave on the host, recorded
// in the corpus's table, through every way in, with one damage.
#include <qor/jpg.h>

#include "jpeg_deep_ways.h"
#include "jpeg_layout.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace {

using namespace qor_test;

struct Entry {
    std::string file;
    std::string verdict;
    std::string damage;
};

std::vector<Entry> table()
{
    std::ifstream in(std::string(QOR_JPEG_DAMAGED_CORPUS_DIR) + "/verdicts");
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        size_t second = line.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos)
            continue;
        entries.push_back(
            {line.substr(0, tab), line.substr(tab + 1, second - tab - 1), line.substr(second + 1)});
    }
    return entries;
}

TEST(DamagedCorpus, EveryFileGetsLibjpegsVerdict)
{
    const std::vector<Entry> entries = table();
    ASSERT_GE(entries.size(), 30u) << "the table in " QOR_JPEG_DAMAGED_CORPUS_DIR;
    std::map<std::string, int> verdicts;
    for (const Entry &entry : entries) {
        const std::string label = entry.file + " (" + entry.damage + ")";
        Bytes bytes = file_bytes(std::string(QOR_JPEG_DAMAGED_CORPUS_DIR) + "/" + entry.file);
        ASSERT_FALSE(bytes.empty()) << label;
        DeepAnswer deep = deep_check_every_way(bytes, label);
        EXPECT_EQ(answer_name(deep.answer), entry.verdict)
            << label << ": the deep level " << describe(deep.damage);
        verdicts[entry.verdict]++;
    }
    // The corpus holds each verdict, so that an answer stuck at one fails.
    EXPECT_GT(verdicts["whole"], 0);
    EXPECT_GT(verdicts["corrupt"], 0);
    EXPECT_GT(verdicts["truncated"], 0);
}

} // namespace
