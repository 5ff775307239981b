// SPDX-License-Identifier: MIT
// Real JPEG data from libjpeg. Images encoded in several modes are
// recognised, and libjpeg then decodes them, through the shipped source
// manager, from the very stream that was probed, be it memory, a pipe or a
// callback, and as the bytes arrive; a read that fails stops libjpeg with
// the stream's error; on non-JPEG and truncated inputs libjpeg and the
// probe agree on whether the stream starts like JPEG.
#include <qor/jpg.h>

#include "jpeg_encode.h"
#include "qor_jpeg_source.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <unistd.h>

// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

using namespace qor_test;

struct Image {
    int width, height, components;
    Bytes pixels;
};

Image gradient(int width, int height, int components)
{
    Image image{width, height, components, {}};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                image.pixels.push_back(
                    static_cast<unsigned char>((x * 7 + y * 13 + c * 80) & 0xFF));
    return image;
}

// libjpeg reports errors through longjmp; these keep its messages quiet and
// remember the code.
struct ErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void trap_error(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorTrap *>(info->err)->jump, 1);
}

void set_up_trap(ErrorTrap &trap)
{
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = trap_error;
    trap.manager.output_message = [](j_common_ptr) {};
}

// How an image is encoded, and its size. A comment of comment_size bytes
// is a marker that the decoder skips, across more than one buffer.
struct Mode {
    std::string name;
    int width, height, components;
    void (*tune)(jpeg_encoding &);
    unsigned comment_size = 0;
};

// GoogleTest would otherwise print the struct's raw bytes, padding included.
void PrintTo(const Mode &mode, std::ostream *out)
{
    *out << mode.name << " " << mode.width << "x" << mode.height << "x" << mode.components;
}

const Mode modes[] = {
    {"baseline", 37, 23, 3, [](jpeg_encoding &) {}},
    {"progressive", 37, 23, 3, [](jpeg_encoding &e) { e.progressive = 1; }},
    {"grayscale", 37, 23, 1, [](jpeg_encoding &) {}},
    {"optimised", 37, 23, 3, [](jpeg_encoding &e) { e.optimise = 1; }},
    {"restart_markers", 37, 23, 3, [](jpeg_encoding &e) { e.restart_interval = 1; }},
    {"lowest_quality", 37, 23, 3, [](jpeg_encoding &e) { e.quality = 1; }},
    {"one_pixel", 1, 1, 3, [](jpeg_encoding &) {}},
    {"long_comment", 37, 23, 3, [](jpeg_encoding &) {}, 9000},
};

Bytes encode(const Image &image, const Mode &mode)
{
    const Bytes comment(mode.comment_size, 'c');
    jpeg_encoding encoding{};
    encoding.width = image.width;
    encoding.height = image.height;
    encoding.components = image.components;
    encoding.quality = 75; // libjpeg's own default
    encoding.marker = JPEG_COM;
    encoding.marker_data = comment.data();
    encoding.marker_size = mode.comment_size;
    encoding.pixels = image.pixels.data();
    mode.tune(encoding);
    return jpeg_encoded(encoding);
}

struct Decoded {
    int error_code; // libjpeg's message code, 0 when it decoded
    Image image;
};

// Decodes the image at the stream's position; after_header, when given,
// runs once libjpeg has read the image's header.
Decoded decode(qor_stream *stream, const std::function<void()> &after_header = {})
{
    jpeg_decompress_struct info{};
    ErrorTrap trap;
    set_up_trap(trap);
    info.err = &trap.manager;
    Decoded decoded{0, {}};
    if (setjmp(trap.jump)) {
        decoded.error_code = trap.manager.msg_code;
        jpeg_destroy_decompress(&info);
        return decoded;
    }
    jpeg_create_decompress(&info);
    qor_jpeg_source(&info, stream);
    jpeg_read_header(&info, TRUE);
    if (after_header)
        after_header();
    jpeg_start_decompress(&info);
    Image &image = decoded.image;
    image.width = int(info.output_width);
    image.height = int(info.output_height);
    image.components = info.output_components;
    image.pixels.resize(size_t(image.width * image.height * image.components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row =
            &image.pixels[size_t(info.output_scanline) * size_t(image.width * image.components)];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return decoded;
}

// A caller's source that hands out one byte per call and, from byte
// fail_at on, fails with the given errno.
struct Trickle {
    const Bytes &bytes;
    size_t fail_at;
    int error;
    size_t next;
};

int trickle(void *user, void *buf, int count)
{
    auto *source = static_cast<Trickle *>(user);
    if (source->next == source->fail_at) {
        errno = source->error;
        return -1;
    }
    if (count == 0 || source->next == source->bytes.size())
        return 0;
    *static_cast<unsigned char *>(buf) = source->bytes[source->next++];
    return 1;
}

class EncodedImage : public testing::TestWithParam<Mode> {};

TEST_P(EncodedImage, RecognisedThenDecodedFromSameStream)
{
    const Mode &mode = GetParam();
    const Bytes jpeg = encode(gradient(mode.width, mode.height, mode.components), mode);
    ASSERT_GT(jpeg.size(), 2u);

    Stream reference_stream(qor_stream_memory_open(jpeg.data(), jpeg.size()));
    const Decoded reference = decode(reference_stream.get());
    ASSERT_EQ(reference.error_code, 0);
    ASSERT_EQ(reference.image.width, mode.width);
    ASSERT_EQ(reference.image.height, mode.height);
    ASSERT_EQ(reference.image.components, mode.components);

    for (std::string source : {"memory", "pipe", "callback"}) {
        SCOPED_TRACE(source);
        std::unique_ptr<PipeFeed> feed;
        Trickle trickled{jpeg, size_t(-1), 0, 0};
        Stream stream;
        if (source == "pipe") {
            feed = std::make_unique<PipeFeed>(jpeg, 3);
            stream.reset(qor_stream_fd_open(feed->fd()));
        } else if (source == "callback") {
            stream.reset(qor_stream_callback_open(trickle, &trickled));
        } else {
            stream.reset(qor_stream_memory_open(jpeg.data(), jpeg.size()));
        }
        EXPECT_EQ(jpg_validate(stream.get()), 0);
        const Decoded after_probe = decode(stream.get());
        EXPECT_EQ(after_probe.error_code, 0);
        EXPECT_EQ(after_probe.image.pixels, reference.image.pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EncodedImage, testing::ValuesIn(modes),
                         [](const auto &p) { return p.param.name; });

// The source passes on what has arrived: libjpeg reads the header while the
// writer still holds back the image's last bytes, waiting (10 s at most)
// to be told that the header was read.
TEST(EncodedImage, HeaderReadBeforeTheWriterFinishes)
{
    const Bytes jpeg = encode(gradient(37, 23, 3), modes[0]);
    const size_t held_back = 2;
    Pipe pipe = make_pipe();
    std::promise<void> header_read;
    bool writer_waited_out = false;
    std::thread writer([&, header_seen = header_read.get_future()] {
        int fd = pipe.write_end.get();
        EXPECT_EQ(write(fd, jpeg.data(), jpeg.size() - held_back),
                  ssize_t(jpeg.size() - held_back));
        writer_waited_out =
            header_seen.wait_for(std::chrono::seconds(10)) == std::future_status::timeout;
        EXPECT_EQ(write(fd, jpeg.data() + jpeg.size() - held_back, held_back), ssize_t(held_back));
        pipe.write_end.reset();
    });
    Stream stream(qor_stream_fd_open(pipe.read_end.get()));
    EXPECT_EQ(jpg_validate(stream.get()), 0);
    const Decoded decoded = decode(stream.get(), [&] { header_read.set_value(); });
    writer.join();
    EXPECT_FALSE(writer_waited_out) << "libjpeg read the header only after the writer gave up";
    EXPECT_EQ(decoded.error_code, 0);
    EXPECT_EQ(decoded.image.width, 37);
}

// A source that fails inside the image stops libjpeg with a read error, not
// with a made-up end of the image, and the stream keeps the cause.
TEST(EncodedImage, ReadFailureStopsTheDecoder)
{
    const Bytes jpeg = encode(gradient(37, 23, 3), modes[0]);
    for (size_t fail_at : {size_t(2), size_t(40), jpeg.size() / 2, jpeg.size() - 1}) {
        SCOPED_TRACE(fail_at);
        Trickle failing{jpeg, fail_at, EPROTO, 0};
        Stream stream(qor_stream_callback_open(trickle, &failing));
        EXPECT_EQ(jpg_validate(stream.get()), 0);
        EXPECT_EQ(decode(stream.get()).error_code, JERR_FILE_READ);
        EXPECT_EQ(qor_stream_error(stream.get()), EPROTO);
    }
}

Bytes prefix(const Bytes &bytes, size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + long(size));
}

// libjpeg's first question is the probe's: is the first marker SOI? It says
// no with JERR_NO_SOI, or JERR_INPUT_EMPTY on no data at all; any other
// outcome means it took the stream for JPEG.
TEST(LibjpegAgreement, OnNonJpegAndTruncatedInputs)
{
    const Bytes jpeg = encode(gradient(16, 16, 3), modes[0]);
    const std::pair<std::string, Bytes> inputs[] = {
        {"empty", {}},
        {"first_byte", prefix(jpeg, 1)},
        {"marker_only", prefix(jpeg, 2)},
        {"three_bytes", prefix(jpeg, 3)},
        {"header_cut", prefix(jpeg, 40)},
        {"half", prefix(jpeg, jpeg.size() / 2)},
        {"without_first_byte", Bytes(jpeg.begin() + 1, jpeg.end())},
        {"png_signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"swapped_marker", {0xD8, 0xFF, 0xE0, 0, 16}},
        {"eoi_marker", {0xFF, 0xD9, 0xFF, 0xD8}},
        {"double_ff", {0xFF, 0xFF, 0xD8, 0xFF}},
        {"zero_d8", {0x00, 0xD8, 0xFF, 0xE0}},
    };
    for (const auto &[name, bytes] : inputs) {
        SCOPED_TRACE(name);
        Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
        int probe = jpg_validate(stream.get());
        int code = decode(stream.get()).error_code;
        bool libjpeg_says_jpeg = code != JERR_NO_SOI && code != JERR_INPUT_EMPTY;
        EXPECT_EQ(probe == 0, libjpeg_says_jpeg) << "libjpeg code " << code;
        if (bytes.empty()) {
            EXPECT_EQ(code, JERR_INPUT_EMPTY);
        }
    }
}

} // namespace
