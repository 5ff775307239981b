// SPDX-License-Identifier: MIT
// Writes the deep check's corpus into DIR, for the builds that have no
// libjpeg: small images of a few kinds (jpeg_images.h) and damaged copies
// of them (jpeg_damage.h), as NAME.jpg, and the table of libjpeg's verdict
// on each, made here by its full decode (libjpeg_judge.h), as
// DIR/verdicts: a line a file, "NAME VERDICT DAMAGE", tab-separated. With
// SEEDS, the same images as the seeds of the deep level's fuzz target
// (fuzz/deep_fuzz.cpp): each after a byte that asks for no pieces, and
// every fourth also after one that asks for pieces of 1, 7 and 256 bytes.
//
// usage: make_jpeg_damaged_corpus DIR [SEEDS]
#include "jpeg_damage.h"
#include "jpeg_images.h"
#include "libjpeg_judge.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// The kinds that the corpus holds: one of each way of coding the data.
const std::set<std::string> kinds = {"baseline_420",
                                     "cmyk",
                                     "restarts_every_mcu",
                                     "progressive_successive",
                                     "arithmetic_restarts",
                                     "arithmetic_successive",
                                     "greyscale"};

bool write(const std::string &path, const qor_test::Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    if (!out)
        std::perror(path.c_str());
    return bool(out);
}

bool write_seeds(const std::string &dir, std::string name, const qor_test::Bytes &bytes,
                 bool in_pieces)
{
    name.resize(name.size() - 4); // no .jpg: a seed is not an image
    qor_test::Bytes seed{0};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    if (!write(dir + "/" + name, seed))
        return false;
    if (!in_pieces)
        return true;
    seed = {3, 0, 6, 255};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    return write(dir + "/" + name + "-pieces", seed);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_jpeg_damaged_corpus DIR [SEEDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::ofstream table(dir + "/verdicts");
    qor_test::DamagePlan plan;
    plan.flips = 3;
    plan.zeroed = plan.inserted = plan.removed = plan.noise = plan.restarts = 1;
    plan.cuts = 1;
    for (const auto &[name, bytes] : qor_test::deep_images(40, 30)) {
        if (kinds.count(name) == 0)
            continue;
        std::vector<qor_test::DamagedCopy> copies = qor_test::damaged_copies(bytes, plan);
        copies.insert(copies.begin(), {"none", bytes});
        int n = 0;
        for (const qor_test::DamagedCopy &copy : copies) {
            char file[80];
            std::snprintf(file, sizeof file, "%s-%02d.jpg", name.c_str(), n++);
            qor_test::Judgement judgement =
                qor_test::libjpeg_judge(copy.bytes.data(), copy.bytes.size());
            if (!write(dir + "/" + file, copy.bytes))
                return 1;
            if (argc == 3 && !write_seeds(argv[2], file, copy.bytes, n % 4 == 1))
                return 1;
            table << file << '\t' << qor_test::verdict_name(judgement.verdict) << '\t'
                  << copy.damage << '\n';
        }
    }
    if (!table) {
        std::perror((dir + "/verdicts").c_str());
        return 1;
    }
    return 0;
}
