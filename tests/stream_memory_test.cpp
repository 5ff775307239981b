// SPDX-License-Identifier: MIT
// The stream layer where no memory is to be had for a full buffer. This
// program links the layer's own objects and wraps malloc (the linker's
// --wrap), refusing every request of a full buffer's size: streams still
// open, and read on with their small first buffer. The source is asked
// more often; no byte is lost and no read fails.
#include <qor/qor_stream.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstddef>

extern "C" void *__real_malloc(size_t size);

extern "C" void *__wrap_malloc(size_t size)
{
    if (size == static_cast<size_t>(qor_test::stream_buffer_size))
        return nullptr;
    return __real_malloc(size);
}

namespace {

using namespace qor_test;

TEST(StreamWithoutMemory, ReadsOnWithTheFirstBuffer)
{
    const size_t size = 4 * stream_buffer_size + 17;
    const Bytes bytes = pattern(size);
    for (int piece : {1, 1000}) {
        SCOPED_TRACE(piece);
        CallbackSource source(bytes);
        Stream stream(source.open());
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_all(stream.get(), piece), bytes);
        EXPECT_EQ(qor_stream_error(stream.get()), 0);
        // A full buffer would have taken about size / stream_buffer_size
        // calls: this many more shows that the stream did without one.
        EXPECT_GT(source.calls(), 4 * (size / stream_buffer_size));
    }

    TempFile file(bytes);
    Stream stream(qor_stream_file_open(file.path().c_str()));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream.get(), 100), bytes);
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
}

} // namespace
