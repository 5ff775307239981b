// SPDX-License-Identifier: MIT
// The probe on the real stream layer: every two-byte prefix; memory,
// file, pipe and callback streams that must read on unchanged after the
// probe; and callback sources that fail or answer what the layer refuses.
#include <qor/jpg.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace qor_test;

TEST(Probe, EveryTwoBytePrefixOnMemoryStream)
{
    int matches = 0;
    for (int first = 0; first < 256; first++) {
        for (int second = 0; second < 256; second++) {
            const Bytes bytes{static_cast<unsigned char>(first), static_cast<unsigned char>(second),
                              0x5A};
            Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
            int answer = jpg_validate(stream.get());
            ASSERT_EQ(answer, first == 0xFF && second == 0xD8 ? 0 : -1) << first << " " << second;
            ASSERT_EQ(read_all(stream.get()), bytes) << first << " " << second;
            matches += answer == 0;
        }
    }
    EXPECT_EQ(matches, 1);
}

// Opens a stream over the bytes and probes it; the source must live until
// the check is done.
using ProbeOn = std::function<void(const Bytes &, const std::function<void(qor_stream *)> &)>;

struct Source {
    std::string name;
    ProbeOn with_stream;
};

const Source sources[] = {
    {"memory",
     [](const Bytes &bytes, const auto &check) {
         Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
         check(stream.get());
     }},
    {"file",
     [](const Bytes &bytes, const auto &check) {
         TempFile file(bytes);
         Stream stream(qor_stream_file_open(file.path().c_str()));
         check(stream.get());
     }},
    {"trickling_pipe",
     [](const Bytes &bytes, const auto &check) {
         PipeFeed feed(bytes, 4);
         Stream stream(qor_stream_fd_open(feed.fd()));
         check(stream.get());
     }},
    {"trickling_callback",
     [](const Bytes &bytes, const auto &check) {
         CallbackSource source(bytes, 1);
         Stream stream(source.open());
         check(stream.get());
     }},
};

void PrintTo(const Source &source, std::ostream *out)
{
    *out << source.name;
}

struct Content {
    std::string name;
    Bytes bytes;
    int answer;
};

void PrintTo(const Content &content, std::ostream *out)
{
    *out << content.name << " (" << content.bytes.size() << " bytes)";
}

Bytes marker_then(Bytes rest)
{
    rest.insert(rest.begin(), {0xFF, 0xD8});
    return rest;
}

const Content contents[] = {
    {"jfif_start", marker_then({0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}), 0},
    {"exactly_marker", {0xFF, 0xD8}, 0},
    {"marker_then_garbage",
     marker_then({'n', 'o', 't', ' ', 'a', 'n', 'y', 't', 'h', 'i', 'n', 'g'}), 0},
    {"marker_beyond_buffer", marker_then(pattern(3 * stream_buffer_size + 17)), 0},
    {"empty", {}, -1},
    {"lone_ff", {0xFF}, -1},
    {"swapped", {0xD8, 0xFF, 0xE0}, -1},
    {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, -1},
    {"other_bytes_beyond_buffer", pattern(2 * stream_buffer_size), -1},
};

class ProbeOnStream : public testing::TestWithParam<std::tuple<Source, Content>> {};

TEST_P(ProbeOnStream, AnswersAndLeavesStreamWhereItWas)
{
    const Source &source = std::get<0>(GetParam());
    const Content &content = std::get<1>(GetParam());
    source.with_stream(content.bytes, [&](qor_stream *stream) {
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(jpg_validate(stream), content.answer);
        EXPECT_EQ(jpg_validate(stream), content.answer) << "a second probe";
        EXPECT_EQ(read_all(stream, 3), content.bytes);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeOnStream,
                         testing::Combine(testing::ValuesIn(sources), testing::ValuesIn(contents)),
                         [](const auto &p) {
                             return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name;
                         });

// A failed read answers -1 and takes nothing: a directory cannot be read.
TEST(Probe, FailedReadAnswersNo)
{
    Stream stream(qor_stream_file_open("."));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(jpg_validate(stream.get()), -1);
    EXPECT_EQ(qor_stream_error(stream.get()), EISDIR);
    unsigned char byte;
    EXPECT_EQ(qor_stream_read(stream.get(), &byte, 1), -1) << "nothing handed back";
}

// A caller's source that gives its bytes one a call, then answers `last`
// with errno `error`: a failure, or a count the layer must refuse (EIO).
struct FailingSource {
    Bytes bytes;
    int last;
    int error;
    size_t next = 0;

    static int read(void *user, void *buf, int count)
    {
        auto *source = static_cast<FailingSource *>(user);
        if (source->next == source->bytes.size()) {
            errno = source->error;
            return source->last == 0 ? count + 1 : source->last;
        }
        *static_cast<unsigned char *>(buf) = source->bytes[source->next++];
        return 1;
    }
};

struct FailureCase {
    std::string name;
    FailingSource source;
    int answer;
    int error; // what ends the source
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

const FailureCase failure_cases[] = {
    {"fails_at_once", {{}, -1, EBADMSG}, -1, EBADMSG},
    {"fails_after_ff", {{0xFF}, -1, EBADMSG}, -1, EBADMSG},
    {"fails_after_marker", {{0xFF, 0xD8}, -1, EBADMSG}, 0, EBADMSG},
    {"claims_more_than_asked_after_ff", {{0xFF}, 0, 0}, -1, EIO},
    {"answers_minus_two_at_once", {{}, -2, 0}, -1, EIO},
    {"fails_without_errno_after_ff", {{0xFF}, -1, 0}, -1, EIO},
};

// The probe answers from the bytes the source gave before it failed, hands
// every one of them back, and the failure stays the stream's.
class ProbeOnFailingSource : public testing::TestWithParam<FailureCase> {};

TEST_P(ProbeOnFailingSource, AnswersFromWhatCameAndHandsItBack)
{
    const FailureCase &c = GetParam();
    FailingSource source = c.source;
    Stream stream(qor_stream_callback_open(FailingSource::read, &source));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(jpg_validate(stream.get()), c.answer);
    EXPECT_EQ(read_all(stream.get()), c.source.bytes);
    EXPECT_EQ(qor_stream_error(stream.get()), c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeOnFailingSource, testing::ValuesIn(failure_cases),
                         [](const auto &p) { return p.param.name; });

} // namespace
