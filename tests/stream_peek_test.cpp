// SPDX-License-Identifier: MIT
// The stream layer's hidden functions for readers inside the library:
// qor_stream_peek shows the next bytes in place and qor_stream_consume
// takes them. This program links the layer's own objects, since the
// library does not export them.
#include <qor/qor_stream.h>

#include "qor_stream_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace qor_test;

// Reads the stream to its end through peek and consume, taking at most
// `most` bytes of each peek; a failed peek ends it.
Bytes peek_all(qor_stream *stream, int most, std::vector<int> *counts = nullptr)
{
    Bytes all;
    for (;;) {
        const unsigned char *bytes = nullptr;
        int n = qor_stream_peek(stream, &bytes);
        if (n <= 0)
            return all;
        if (counts)
            counts->push_back(n);
        int take = n < most ? n : most;
        all.insert(all.end(), bytes, bytes + take);
        qor_stream_consume(stream, take);
    }
}

TEST(StreamPeek, MemoryStreamShowsItsWholeRemainder)
{
    const Bytes bytes = pattern(3 * stream_buffer_size);
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    const unsigned char *next = nullptr;
    ASSERT_EQ(qor_stream_peek(stream.get(), &next), int(bytes.size()));
    EXPECT_EQ(next, bytes.data()) << "in place";
    qor_stream_consume(stream.get(), 10);
    ASSERT_EQ(qor_stream_peek(stream.get(), &next), int(bytes.size()) - 10);
    EXPECT_EQ(next, bytes.data() + 10);
    qor_stream_consume(stream.get(), 0);
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), int(bytes.size()) - 10) << "nothing consumed";
    EXPECT_EQ(peek_all(stream.get(), 1000), Bytes(bytes.begin() + 10, bytes.end()));
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), 0) << "the end";
}

// Bytes taken back come first, in the order a read would give them; then
// the stream's own bytes, then reads carry on after what was consumed.
TEST(StreamPeek, BytesTakenBackComeFirstInOrder)
{
    const Bytes bytes = pattern(100);
    TempFile file(bytes);
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        Stream stream(from_file ? qor_stream_file_open(file.path().c_str())
                                : qor_stream_memory_open(bytes.data(), bytes.size()));
        unsigned char head[3];
        ASSERT_EQ(qor_stream_read(stream.get(), head, 3), 3);
        for (int c : {'c', 'b', 'a'})
            ASSERT_EQ(qor_stream_ungetc(stream.get(), c), c);
        const unsigned char *next = nullptr;
        ASSERT_EQ(qor_stream_peek(stream.get(), &next), 3);
        EXPECT_EQ(Bytes(next, next + 3), (Bytes{'a', 'b', 'c'}));
        qor_stream_consume(stream.get(), 2);
        ASSERT_EQ(qor_stream_peek(stream.get(), &next), 1);
        EXPECT_EQ(*next, 'c');
        qor_stream_consume(stream.get(), 1);
        ASSERT_GE(qor_stream_peek(stream.get(), &next), 1);
        EXPECT_EQ(*next, bytes[3]);
        qor_stream_consume(stream.get(), 4);
        unsigned char after[2];
        ASSERT_EQ(qor_stream_read(stream.get(), after, 2), 2);
        EXPECT_EQ(Bytes(after, after + 2), Bytes(bytes.begin() + 7, bytes.begin() + 9));
    }
}

// A stream with a source shows what one read of it gave: first the probe's
// short read, then the rest up to the buffer's edge, then whole buffers.
TEST(StreamPeek, ReadsTheSourceOnceWhenItHoldsNothing)
{
    const size_t size = 3 * stream_buffer_size + 100;
    const Bytes bytes = pattern(size);
    CallbackSource source(bytes);
    Stream stream(source.open());
    std::vector<int> counts;
    EXPECT_EQ(peek_all(stream.get(), stream_buffer_size, &counts), bytes);
    const std::vector<int> expected{stream_first_read_size,
                                    stream_buffer_size - stream_first_read_size, stream_buffer_size,
                                    stream_buffer_size, 100};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(source.calls(), expected.size() + 1) << "one read for each, and one for the end";
    const unsigned char *next = nullptr;
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), 0);
    EXPECT_EQ(source.calls(), expected.size() + 1) << "the end is final";

    CallbackSource trickle(bytes, 1);
    Stream trickling(trickle.open());
    EXPECT_EQ(qor_stream_peek(trickling.get(), &next), 1) << "what one read gave";
    EXPECT_EQ(trickle.calls(), 1u);
    EXPECT_EQ(peek_all(trickling.get(), 7), bytes);
}

// On a pipe that fails (EAGAIN) when it is empty: the failure sticks, as
// it does for the reads, and bytes taken back still come out.
TEST(StreamPeek, FailureSticks)
{
    Pipe pipe = make_pipe();
    ASSERT_EQ(fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
    Stream stream(qor_stream_fd_open(pipe.read_end.get()));
    const unsigned char *next = nullptr;
    errno = 0;
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(qor_stream_error(stream.get()), EAGAIN);
    ASSERT_EQ(write(pipe.write_end.get(), "d", 1), 1);
    errno = 0;
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), -1) << "the failure ended the source";
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'z'), 'z');
    ASSERT_EQ(qor_stream_peek(stream.get(), &next), 1);
    EXPECT_EQ(*next, 'z');
    qor_stream_consume(stream.get(), 1);
    EXPECT_EQ(qor_stream_peek(stream.get(), &next), -1);

    errno = 0;
    EXPECT_EQ(qor_stream_peek(nullptr, &next), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qor_stream_peek(stream.get(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A read function that peeks at the stream it feeds is refused, and the
// peek that called it loses nothing.
TEST(StreamPeek, FromTheStreamsOwnReadFunctionIsRefused)
{
    const Bytes bytes = pattern(2 * stream_buffer_size);
    CallbackSource source(bytes, 1000);
    Stream stream(source.open());
    std::vector<int> inner;
    source.on_each_call([&] {
        const unsigned char *next = nullptr;
        errno = 0;
        int n = qor_stream_peek(stream.get(), &next);
        inner.push_back(n == -1 ? errno : 0);
        qor_stream_consume(stream.get(), 1); // refused too: it consumes nothing
    });
    EXPECT_EQ(peek_all(stream.get(), 300), bytes);
    EXPECT_EQ(inner, std::vector<int>(source.calls(), EBUSY));
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
}

} // namespace
