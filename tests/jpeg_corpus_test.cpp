// SPDX-License-Identifier: MIT
// The structure check on the committed corpus of libjpeg-made images
// (tests/jpeg_corpus/, written by make_jpeg_corpus), in every build, the
// PowerPC one under qemu included: whole images, every prefix of each, cuts
// at every boundary and inside the entropy-coded data, damaged headers,
// through a buffer and through streams that deliver the bytes all at once,
// a few at a time, or after bytes taken back; where the check leaves the
// stream; a read that fails.
#include <qor/jpg.h>

#include "jpeg_layout.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <dirent.h>

namespace {

using namespace qor_test;

struct CorpusImage {
    std::string name;
    Bytes bytes;
    size_t end; // where its end-of-image marker ends
};

std::vector<CorpusImage> corpus()
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(QOR_JPEG_CORPUS_DIR)) {
        while (const dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<CorpusImage> images;
    for (const std::string &name : names) {
        std::ifstream in(std::string(QOR_JPEG_CORPUS_DIR) + "/" + name, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        images.push_back({name, bytes, image_end(layout(bytes))});
    }
    return images;
}

// How a stream hands the bytes to the check.
enum class Delivery { memory, one_byte, seven_bytes, pushed_back };

// The check's answer over a stream, and the bytes that the stream still
// holds after it.
struct Checked {
    int answer;
    Bytes rest;
};

Checked check(const Bytes &bytes, Delivery delivery)
{
    Stream stream;
    std::unique_ptr<CallbackSource> source;
    if (delivery == Delivery::memory) {
        stream.reset(qor_stream_memory_open(bytes.data(), bytes.size()));
    } else if (delivery == Delivery::pushed_back) {
        // The first two bytes come back out of the stream's push-back area.
        size_t skipped = std::min<size_t>(2, bytes.size());
        stream.reset(qor_stream_memory_open(bytes.data() + skipped, bytes.size() - skipped));
        for (size_t i = skipped; i > 0; i--)
            EXPECT_NE(qor_stream_ungetc(stream.get(), bytes[i - 1]), -1);
    } else {
        source = std::make_unique<CallbackSource>(bytes, delivery == Delivery::one_byte ? 1 : 7);
        stream.reset(source->open());
    }
    int answer = jpg_check(stream.get());
    return {answer, read_all(stream.get())};
}

const Delivery deliveries[] = {Delivery::memory, Delivery::one_byte, Delivery::seven_bytes,
                               Delivery::pushed_back};

class Corpus : public testing::Test {
  protected:
    void SetUp() override
    {
        images_ = corpus();
        ASSERT_GE(images_.size(), 9u) << "the corpus in " QOR_JPEG_CORPUS_DIR;
    }
    std::vector<CorpusImage> images_;
};

// Whole, however the bytes come, and the stream is left just past
// end-of-image, with what follows the image still to be read.
TEST_F(Corpus, WholeImagesLeaveTheStreamPastEndOfImage)
{
    for (const CorpusImage &image : images_) {
        SCOPED_TRACE(image.name);
        const Bytes after(image.bytes.begin() + long(image.end), image.bytes.end());
        for (Delivery delivery : deliveries) {
            SCOPED_TRACE(int(delivery));
            Checked checked = check(image.bytes, delivery);
            EXPECT_EQ(checked.answer, JPG_WHOLE);
            EXPECT_EQ(checked.rest, after);
        }
    }
}

// Need more bytes for every prefix up to the last byte of end-of-image, and
// whole from then on.
TEST_F(Corpus, EveryPrefixNeedsMoreUntilEndOfImage)
{
    for (const CorpusImage &image : images_) {
        SCOPED_TRACE(image.name);
        for (size_t size = 0; size <= image.bytes.size(); size++) {
            int want = size < image.end ? JPG_NEED_MORE : JPG_WHOLE;
            ASSERT_EQ(jpg_check_buffer(image.bytes.data(), size), want) << "prefix of " << size;
        }
    }
}

// Cut anywhere past start-of-image: truncated, and the stream read to its
// end.
TEST_F(Corpus, CutImagesAreTruncated)
{
    for (const CorpusImage &image : images_) {
        for (const Cut &cut : cuts(image.bytes, 40)) {
            SCOPED_TRACE(image.name + " cut at " + std::to_string(cut.size));
            const Bytes cut_bytes(image.bytes.begin(), image.bytes.begin() + long(cut.size));
            for (Delivery delivery : deliveries) {
                Checked checked = check(cut_bytes, delivery);
                EXPECT_EQ(checked.answer, JPG_TRUNCATED);
                EXPECT_TRUE(checked.rest.empty());
            }
        }
    }
}

TEST_F(Corpus, DamagedHeadersGetTheirAnswer)
{
    for (const Damage &damage : damages()) {
        int applied = 0;
        for (const CorpusImage &image : images_) {
            Bytes damaged = image.bytes;
            if (!damage.apply(damaged, layout(image.bytes)))
                continue;
            applied++;
            SCOPED_TRACE(image.name + " " + damage.name);
            EXPECT_EQ(jpg_check_buffer(damaged.data(), damaged.size()), damage.expected);
            for (Delivery delivery : deliveries)
                EXPECT_EQ(check(damaged, delivery).answer, damage.expected);
        }
        EXPECT_GT(applied, 0) << damage.name << " damages no image";
    }
}

TEST(Check, NotJpegAndTooShortToTell)
{
    const struct {
        Bytes bytes;
        int stream, buffer;
    } cases[] = {
        {{}, JPG_NOT_JPEG, JPG_NEED_MORE},
        {{0xFF}, JPG_NOT_JPEG, JPG_NEED_MORE},
        {{0x00}, JPG_NOT_JPEG, JPG_NOT_JPEG},
        {{0xFF, 0xD9}, JPG_NOT_JPEG, JPG_NOT_JPEG},
        {{0x89, 'P', 'N', 'G'}, JPG_NOT_JPEG, JPG_NOT_JPEG},
        {{0xFF, 0xD8}, JPG_TRUNCATED, JPG_NEED_MORE},
        {{0xFF, 0xD8, 0xFF, 0xD9}, JPG_CORRUPT, JPG_CORRUPT}, // no image between
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(check(c.bytes, Delivery::memory).answer, c.stream);
        EXPECT_EQ(check(c.bytes, Delivery::one_byte).answer, c.stream);
        EXPECT_EQ(jpg_check_buffer(c.bytes.data(), c.bytes.size()), c.buffer);
    }
    EXPECT_EQ(jpg_check_buffer(nullptr, 0), JPG_NEED_MORE);
}

// A source that gives its bytes one at a time and fails at byte fail_at.
struct Failing {
    const Bytes &bytes;
    size_t fail_at;
    size_t next = 0;
};

int failing_read(void *user, void *buf, int)
{
    auto *source = static_cast<Failing *>(user);
    if (source->next == source->fail_at) {
        errno = EPROTO;
        return -1;
    }
    if (source->next == source->bytes.size())
        return 0;
    *static_cast<unsigned char *>(buf) = source->bytes[source->next++];
    return 1;
}

// A read that fails is -1 wherever it comes, with the stream's error
// telling why, never an answer about the image.
TEST_F(Corpus, FailedReadIsMinusOne)
{
    const CorpusImage &image = images_.front();
    for (size_t fail_at :
         {size_t(0), size_t(1), size_t(2), size_t(30), image.end / 2, image.end - 1}) {
        SCOPED_TRACE(fail_at);
        Failing failing{image.bytes, fail_at};
        Stream stream(qor_stream_callback_open(failing_read, &failing));
        EXPECT_EQ(jpg_check(stream.get()), -1);
        EXPECT_EQ(qor_stream_error(stream.get()), EPROTO);
    }
}

} // namespace
