// SPDX-License-Identifier: MIT
// The stream layer where no memory is to be had for a stream with a buffer.
// This program links the layer's own objects and wraps malloc (the
// linker's --wrap), refusing every request a little larger than a buffer,
// as the block of such a stream is: its open functions fail with ENOMEM
// and leave nothing behind, while a memory stream, which has no buffer,
// still opens and reads.
#include <qor/qor_stream.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <functional>

#include <unistd.h>

extern "C" void *__real_malloc(size_t size);

extern "C" void *__wrap_malloc(size_t size)
{
    const size_t buffer = qor_test::stream_buffer_size;
    if (size > buffer && size <= buffer + 512) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

using namespace qor_test;

TEST(StreamWithoutMemory, OpenFailsWithEnomemAndLeavesNothingBehind)
{
    TempFile file(pattern(10));
    Pipe pipe = make_pipe();
    CallbackSource source(pattern(10));
    const std::pair<const char *, std::function<qor_stream *()>> cases[] = {
        {"file", [&] { return qor_stream_file_open(file.path().c_str()); }},
        {"descriptor", [&] { return qor_stream_fd_open(pipe.read_end.get()); }},
        {"callback", [&] { return source.open(); }},
    };
    for (const auto &[what, open] : cases) {
        size_t descriptors = open_descriptors();
        errno = 0;
        EXPECT_EQ(open(), nullptr) << what;
        EXPECT_EQ(errno, ENOMEM) << what;
        EXPECT_EQ(open_descriptors(), descriptors) << what << ": no descriptor left open";
    }
    EXPECT_EQ(source.calls(), 0u);
}

TEST(StreamWithoutMemory, MemoryStreamNeedsNoBuffer)
{
    const Bytes bytes{0xFF, 0xD8, 1, 2};
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'x'), 'x');
    EXPECT_EQ(read_all(stream.get()), (Bytes{'x', 0xFF, 0xD8, 1, 2}));
}

} // namespace
