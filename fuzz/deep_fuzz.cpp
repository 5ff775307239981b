// SPDX-License-Identifier: MIT
// Drives the deep level of the check from the fuzzer's bytes and holds it
// to libjpeg-turbo's full decode of the same bytes (tests/libjpeg_judge.h):
// jpg_check_buffer_deep must give libjpeg's verdict, and the deep checker,
// fed the bytes in pieces of the fuzzer's sizes, must give that answer and
// damage again, and the same answer on a memory stream.
//
// Images that libjpeg cannot judge are skipped: more than max_pixels pixels
// (its time and memory grow with them, whatever the bytes); those it
// refuses for what it was not built to decode (12-bit samples, the
// lossless process, more than 65500 lines, a frame of 0 lines that a DNL
// segment would give, sampling factors that it cannot scale); and those
// that the structure level calls corrupt while libjpeg decodes them whole
// or finds them cut short: there the structure level holds a header's
// field to the range that the format gives it and libjpeg takes any value
// (tests/jpeg_check_test.cpp names each such case), or it calls corrupt
// the bytes between two segments that libjpeg skips to the next marker,
// warning only once it finds one.
//
// The input: a count m (mod 16) and m piece sizes (each plus one); then
// the image.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include "libjpeg_judge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// After cstdio, which it needs.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

using Bytes = std::vector<unsigned char>;
using qor_test::Judgement;
using qor_test::Verdict;

const double max_pixels = 1 << 14;
// The deep level's memory limit: far more than an image of max_pixels
// pixels needs, and a quick JPG_TOO_LARGE for the huge progressive frames
// that a few bytes can declare.
const size_t memory_limit = size_t(64) << 20;

// What the deep level said, and libjpeg, for a report.
struct Said {
    int answer;
    const jpg_damage &damage;
    const Judgement &judgement;
    size_t size;
};

void require(bool ok, const char *what, const Said &said)
{
    if (ok)
        return;
    const jpg_damage &damage = said.damage;
    std::fprintf(stderr,
                 "deep_fuzz: %s (the deep level: %d, decoded %llu of %llu MCUs, row %u of %u, "
                 "scan %u; libjpeg: %s, %s; %zu bytes)\n",
                 what, said.answer, static_cast<unsigned long long>(damage.decoded),
                 static_cast<unsigned long long>(damage.mcus), damage.row, damage.rows, damage.scan,
                 qor_test::verdict_name(said.judgement.verdict), said.judgement.message.c_str(),
                 said.size);
    std::abort();
}

bool same(const jpg_damage &a, const jpg_damage &b)
{
    return a.mcus == b.mcus && a.decoded == b.decoded && a.row == b.row && a.rows == b.rows &&
           a.scan == b.scan;
}

// Errors for what this libjpeg does not decode, rather than for the bytes.
bool not_built_for(const Judgement &judgement)
{
    if (!judgement.error)
        return false;
    switch (judgement.code) {
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_IMAGE_TOO_BIG:
    case JERR_EMPTY_IMAGE:
    case JERR_OUT_OF_MEMORY:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOTIMPL:
        return true;
    default:
        return false;
    }
}

struct Fed {
    int answer;
    jpg_damage damage;
};

// The deep checker fed the image in pieces of the fuzzer's sizes, in turn
// (the whole image at once when there are none): each feed asks for more
// until one gives the final answer, which every feed after it gives again.
Fed feed(const Bytes &image, const Bytes &sizes)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(memory_limit);
    if (!checker)
        std::abort();
    size_t fed = 0;
    int last = JPG_NEED_MORE;
    for (size_t piece = 0; fed < image.size(); piece++) {
        size_t n = sizes.empty() ? image.size() : sizes[piece % sizes.size()] + 1u;
        n = std::min(n, image.size() - fed);
        int answer = jpg_deep_checker_feed(checker, image.data() + fed, n);
        if (last != JPG_NEED_MORE && answer != last)
            std::abort();
        last = answer;
        fed += n;
    }
    Fed result{jpg_deep_checker_finish(checker), {}};
    jpg_deep_checker_damage(checker, &result.damage);
    jpg_deep_checker_free(checker);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t count = size ? data[0] % 16u : 0;
    size_t start = std::min(size, 1 + count);
    const Bytes sizes(data + std::min<size_t>(size, 1), data + start);
    const Bytes image(data + start, data + size);

    jpg_damage damage{};
    int answer = jpg_check_buffer_deep(image.data(), image.size(), memory_limit, &damage);
    Judgement judgement = qor_test::libjpeg_judge(image.data(), image.size(), max_pixels);
    const Said said{answer, damage, judgement, image.size()};
    require(answer >= JPG_WHOLE && answer <= JPG_TOO_LARGE, "an answer", said);

    Fed fed = feed(image, sizes);
    require(fed.answer == answer || (image.size() < 2 && answer == JPG_NEED_MORE),
            "the checker's answer and the buffer's",
            {fed.answer, fed.damage, judgement, image.size()});
    require(same(fed.damage, damage), "the checker's damage and the buffer's",
            {fed.answer, fed.damage, judgement, image.size()});
    qor_stream *stream = qor_stream_memory_open(image.data(), image.size());
    jpg_damage stream_damage{};
    int stream_answer = jpg_check_deep(stream, memory_limit, &stream_damage);
    qor_stream_close(stream);
    require(stream_answer == fed.answer && same(stream_damage, damage),
            "the stream's answer and damage and the checker's",
            {stream_answer, stream_damage, judgement, image.size()});

    if (image.size() < 2 || judgement.verdict == Verdict::unjudged || not_built_for(judgement))
        return 0;
    if (judgement.verdict != Verdict::corrupt &&
        jpg_check_buffer(image.data(), image.size()) == JPG_CORRUPT)
        return 0;
    require(answer == qor_test::owed_answer(judgement.verdict), "libjpeg's verdict", said);
    return 0;
}
