// SPDX-License-Identifier: MIT
// The stream layer's bytes in place, as the structure check reads them
// (stream/qor_stream_internal.h, inside the library): this program links
// the layer's own objects, since the library exports neither function.
// A look returns what the stream holds, the bytes taken back first, one at
// a time; with nothing held it reads the source once; the end and a
// failure stay, as for qor_stream_read_some.
#include <qor/qor_stream.h>

#include "qor_stream_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace qor_test;

Bytes look(qor_stream *stream)
{
    const unsigned char *bytes = nullptr;
    int n = qor_stream_peek(stream, &bytes);
    return n > 0 ? Bytes(bytes, bytes + n) : Bytes();
}

TEST(StreamPeek, MemoryLendsTheWholeRest)
{
    const Bytes data = pattern(1000);
    Stream stream(qor_stream_memory_open(data.data(), data.size()));
    EXPECT_EQ(look(stream.get()), data);
    qor_stream_consume(stream.get(), 0);
    qor_stream_consume(stream.get(), 998);
    EXPECT_EQ(look(stream.get()), Bytes(data.end() - 2, data.end()));
    qor_stream_consume(stream.get(), 2);
    const unsigned char *bytes = nullptr;
    EXPECT_EQ(qor_stream_peek(stream.get(), &bytes), 0);
}

// Bytes taken back come first, last taken first, one a look; then the
// buffer, and a read sees what the looks left.
TEST(StreamPeek, PushedBackBytesFirst)
{
    const Bytes data = {1, 2, 3};
    Stream stream(qor_stream_memory_open(data.data(), data.size()));
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 9), 9);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 8), 8);
    EXPECT_EQ(look(stream.get()), Bytes{8});
    qor_stream_consume(stream.get(), 1);
    EXPECT_EQ(look(stream.get()), Bytes{9});
    qor_stream_consume(stream.get(), 1);
    EXPECT_EQ(look(stream.get()), data);
    qor_stream_consume(stream.get(), 1);
    EXPECT_EQ(read_all(stream.get()), (Bytes{2, 3}));
}

// A look at an empty buffer reads the source once; the end, once met, is
// every later look's answer.
TEST(StreamPeek, ReadsTheSourceOnceAndKeepsTheEnd)
{
    const Bytes data = pattern(5000);
    CallbackSource source(data, 700);
    Stream stream(source.open());
    Bytes seen;
    for (;;) {
        size_t calls = source.calls();
        Bytes bytes = look(stream.get());
        EXPECT_LE(source.calls(), calls + 1);
        if (bytes.empty())
            break;
        EXPECT_LE(bytes.size(), 700u);
        seen.insert(seen.end(), bytes.begin(), bytes.end());
        qor_stream_consume(stream.get(), int(bytes.size()));
    }
    EXPECT_EQ(seen, data);
    size_t calls = source.calls();
    const unsigned char *bytes = nullptr;
    EXPECT_EQ(qor_stream_peek(stream.get(), &bytes), 0);
    EXPECT_EQ(source.calls(), calls);
}

int fail_read(void *, void *, int)
{
    errno = EPROTO;
    return -1;
}

TEST(StreamPeek, FailureStays)
{
    Stream stream(qor_stream_callback_open(fail_read, nullptr));
    const unsigned char *bytes = nullptr;
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(qor_stream_peek(stream.get(), &bytes), -1);
        EXPECT_EQ(errno, EPROTO);
    }
    EXPECT_EQ(qor_stream_error(stream.get()), EPROTO);
}

} // namespace
