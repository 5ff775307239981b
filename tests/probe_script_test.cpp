// SPDX-License-Identifier: MIT
// The probe against a scripted stream that stands in for the stream layer:
// every call is recorded, and the read and each push-back answer as the
// case says.
#include <qor/jpg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct Call {
    enum Kind { read_call, ungetc_call } kind;
    int value; // the count asked for, or the byte handed back

    bool operator==(const Call &other) const { return kind == other.kind && value == other.value; }
};

std::ostream &operator<<(std::ostream &out, const Call &call)
{
    return out << (call.kind == Call::read_call ? "read(" : "ungetc(") << call.value << ")";
}

struct qor_stream {
    std::vector<unsigned char> bytes; // what a read stores
    int read_result;                  // what the read reports
    std::vector<int> ungetc_results;  // the answer of each push-back in turn
    std::vector<Call> calls;
};

extern "C" int qor_stream_read(qor_stream *stream, void *buf, int count)
{
    stream->calls.push_back({Call::read_call, count});
    std::copy_n(stream->bytes.begin(), std::min(stream->bytes.size(), size_t(count)),
                static_cast<unsigned char *>(buf));
    return stream->read_result;
}

extern "C" int qor_stream_ungetc(qor_stream *stream, int c)
{
    auto index = static_cast<size_t>(
        std::count_if(stream->calls.begin(), stream->calls.end(),
                      [](const Call &call) { return call.kind == Call::ungetc_call; }));
    stream->calls.push_back({Call::ungetc_call, c});
    return index < stream->ungetc_results.size() ? stream->ungetc_results[index] : c;
}

namespace {

constexpr Call read2{Call::read_call, 2};
constexpr Call unget(int c)
{
    return {Call::ungetc_call, c};
}

struct Case {
    std::string name;
    std::vector<unsigned char> stored; // bytes the read puts in the buffer
    int reported;                      // the count it reports
    std::vector<int> ungetc_results;   // push-back answers, first call first
    std::vector<Call> calls;           // what the probe must call, in order
    int answer;
};

const Case cases[] = {
    {"marker", {0xFF, 0xD8}, 2, {}, {read2, unget(0xD8), unget(255)}, 0},
    {"empty", {}, 0, {}, {read2}, -1},
    {"lone_ff", {0xFF}, 1, {}, {read2, unget(255)}, -1},
    // The read stored the marker but reports one byte: only that one counts.
    {"short_read_of_marker", {0xFF, 0xD8}, 1, {}, {read2, unget(255)}, -1},
    {"swapped", {0xD8, 0xFF}, 2, {}, {read2, unget(0xFF), unget(0xD8)}, -1},
    {"ff_d9", {0xFF, 0xD9}, 2, {}, {read2, unget(0xD9), unget(0xFF)}, -1},
    {"ff_ff", {0xFF, 0xFF}, 2, {}, {read2, unget(0xFF), unget(0xFF)}, -1},
    {"zero_d8", {0x00, 0xD8}, 2, {}, {read2, unget(0xD8), unget(0x00)}, -1},
    {"read_fails", {0xFF, 0xD8}, -1, {}, {read2}, -1},
    {"read_fails_other_negative", {0xFF, 0xD8}, -5, {}, {read2}, -1},
    {"second_byte_refused", {0xFF, 0xD8}, 2, {-1}, {read2, unget(0xD8)}, -1},
    {"first_byte_refused", {0xFF, 0xD8}, 2, {0xD8, -1}, {read2, unget(0xD8), unget(255)}, -1},
    {"lone_byte_refused", {0xFF}, 1, {-1}, {read2, unget(255)}, -1},
    {"other_answers_accept", {0xFF, 0xD8}, 2, {-2, 0}, {read2, unget(0xD8), unget(255)}, 0},
    {"large_answers_accept", {0xFF, 0xD8}, 2, {1000, -1000}, {read2, unget(0xD8), unget(255)}, 0},
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class ScriptedProbe : public testing::TestWithParam<Case> {};

TEST_P(ScriptedProbe, CallsAndAnswer)
{
    const Case &c = GetParam();
    qor_stream stream{c.stored, c.reported, c.ungetc_results, {}};
    EXPECT_EQ(jpg_validate(&stream), c.answer);
    EXPECT_EQ(stream.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedProbe, testing::ValuesIn(cases),
                         [](const auto &p) { return p.param.name; });

} // namespace
