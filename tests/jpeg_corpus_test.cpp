// SPDX-License-Identifier: MIT
// The structure check on the committed corpus of libjpeg-made images
// (tests/jpeg_corpus/, written by make_jpeg_corpus), in every build, the
// PowerPC one under qemu included: whole images, every prefix of each, cuts
// at every boundary and inside the entropy-coded data, damaged headers,
// through a buffer and through streams that deliver the bytes all at once,
// a few at a time, or after bytes taken back; where the check leaves the
// stream; a read that fails; images built here from the corpus, each with
// its answer; the check called from the stream's own read. The checker fed
// a piece at a time gives jpg_check's answer and end on every one of them,
// at every piece size.
#include <qor/jpg.h>

#include "jpeg_layout.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include <dirent.h>

namespace {

using namespace qor_test;

struct CorpusImage {
    std::string name;
    Bytes bytes;
    size_t end; // where its end-of-image marker ends
};

Bytes corpus_file(const std::string &name)
{
    return file_bytes(std::string(QOR_JPEG_CORPUS_DIR) + "/" + name);
}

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
        Bytes bytes = corpus_file(name);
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

// --- The checker, fed a piece at a time --------------------------------------

// Piece sizes: fixed, or 0 for sizes drawn from 1 to 5000 (a fixed seed).
const size_t piece_sizes[] = {1, 2, 3, 7, 4096, 0};

// Feeds the bytes in pieces of one size; each feed's answer must be
// JPG_NEED_MORE until the bytes fed reach `end` (where end-of-image ends,
// or past them all), and JPG_WHOLE from there on, whatever is fed after.
struct Fed {
    int answer; // jpg_checker_finish's
    uint64_t end;
};

Fed feed(const Bytes &bytes, size_t piece, size_t whole_at = SIZE_MAX)
{
    std::minstd_rand random(piece + bytes.size());
    std::uniform_int_distribution<size_t> sizes(1, 5000);
    jpg_checker checker;
    jpg_checker_init(&checker);
    size_t fed = 0;
    int answer = JPG_NEED_MORE;
    while (fed < bytes.size()) {
        size_t n = std::min(piece ? piece : sizes(random), bytes.size() - fed);
        answer = jpg_checker_feed(&checker, bytes.data() + fed, n);
        fed += n;
        if (whole_at != SIZE_MAX) {
            EXPECT_EQ(answer, fed < whole_at ? JPG_NEED_MORE : JPG_WHOLE) << "after " << fed;
        }
    }
    EXPECT_EQ(jpg_checker_feed(&checker, nullptr, 0), answer);
    Fed result{jpg_checker_finish(&checker), jpg_checker_end(&checker)};
    EXPECT_EQ(jpg_checker_finish(&checker), result.answer) << "finish again";
    EXPECT_EQ(jpg_checker_feed(&checker, bytes.data(), bytes.size()), result.answer)
        << "fed after the end";
    return result;
}

// The checker's answer and end at every piece size are jpg_check's answer
// over a memory stream and where it left the stream, and the answer of
// jpg_check_buffer once the bytes are known to end.
void expect_checker_agrees(const Bytes &bytes)
{
    Checked checked = check(bytes, Delivery::memory);
    uint64_t end = checked.answer == JPG_WHOLE ? bytes.size() - checked.rest.size() : 0;
    for (size_t piece : piece_sizes) {
        SCOPED_TRACE("pieces of " + (piece ? std::to_string(piece) : std::string("random sizes")));
        Fed fed = feed(bytes, piece);
        EXPECT_EQ(fed.answer, checked.answer);
        EXPECT_EQ(fed.end, end);
    }
}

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

// Fed in pieces, whole from the piece that reaches end-of-image on, which
// the checker tells; before it, every feed asks for more.
TEST_F(Corpus, CheckerIsWholeFromThePieceThatEndsTheImage)
{
    for (const CorpusImage &image : images_) {
        SCOPED_TRACE(image.name);
        for (size_t piece : piece_sizes) {
            SCOPED_TRACE(piece);
            Fed fed = feed(image.bytes, piece, image.end);
            EXPECT_EQ(fed.answer, JPG_WHOLE);
            EXPECT_EQ(fed.end, image.end);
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
            expect_checker_agrees(cut_bytes);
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
            expect_checker_agrees(damaged);
        }
        EXPECT_GT(applied, 0) << damage.name << " damages no image";
    }
}

// --- Hand-built images --------------------------------------------------------

// The first piece with this marker (one of marker -1 when there is none).
Piece first(const std::vector<Piece> &pieces, int marker)
{
    auto piece = std::find_if(pieces.begin(), pieces.end(),
                              [marker](const Piece &p) { return p.marker == marker; });
    return piece == pieces.end() ? Piece{0, -1, 0} : *piece;
}

// Where the first scan's entropy-coded data ends: the marker after it.
size_t after_first_scan(const std::vector<Piece> &pieces)
{
    auto piece =
        std::find_if(pieces.begin(), pieces.end(), [](const Piece &p) { return p.marker == 0xDA; });
    while (piece != pieces.end() && ++piece != pieces.end())
        if (piece->marker != 0 && (piece->marker < 0xD0 || piece->marker > 0xD7))
            break;
    return piece == pieces.end() ? 0 : piece->offset;
}

// Where the bytes go into an image: after start-of-image, before the frame,
// or after the first scan.
enum class Place { after_soi, before_frame, after_scan };

struct Built {
    const char *name;
    const char *from; // a corpus image
    Place place;
    Bytes inserted;
    int expected;
    int lines = -1;            // when not -1, the frame's line count becomes this
    int restart_interval = -1; // when not -1, the DRI's interval becomes this
};

Bytes build(const Built &built)
{
    Bytes jpeg = corpus_file(built.from);
    const std::vector<Piece> pieces = layout(jpeg);
    const Piece frame = first(pieces, built.from == std::string("progressive.jpg") ? 0xC2 : 0xC0);
    if (frame.marker < 0)
        ADD_FAILURE() << built.from << " has no frame";
    if (built.lines >= 0) {
        jpeg[frame.offset + 5] = static_cast<unsigned char>(built.lines >> 8);
        jpeg[frame.offset + 6] = static_cast<unsigned char>(built.lines);
    }
    if (built.restart_interval >= 0) {
        const Piece dri = first(pieces, 0xDD);
        if (dri.marker < 0)
            ADD_FAILURE() << built.from << " has no DRI";
        jpeg[dri.offset + 4] = static_cast<unsigned char>(built.restart_interval >> 8);
        jpeg[dri.offset + 5] = static_cast<unsigned char>(built.restart_interval);
    }
    size_t at = built.place == Place::after_soi      ? 2
                : built.place == Place::before_frame ? frame.offset
                                                     : after_first_scan(pieces);
    jpeg.insert(jpeg.begin() + long(at), built.inserted.begin(), built.inserted.end());
    return jpeg;
}

// A table of quantisation values: a 0xFF 0xDB segment whose length says
// `length`, with its precision and table byte and the values (all 1) that fill it.
Bytes dqt(int length, int precision_and_table)
{
    Bytes segment{0xFF, 0xDB, static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length),
                  static_cast<unsigned char>(precision_and_table)};
    segment.resize(size_t(length) + 2, 1);
    return segment;
}

// The greyscale image's frame header as a DHP segment.
Bytes dhp()
{
    Bytes jpeg = corpus_file("greyscale.jpg");
    const Piece frame = first(layout(jpeg), 0xC0);
    Bytes segment(jpeg.begin() + long(frame.offset),
                  jpeg.begin() + long(frame.offset + frame.size));
    segment[1] = 0xDE;
    return segment;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Built> built_images()
{
    return {
        {"empty DQT", "greyscale.jpg", Place::after_soi, {0xFF, 0xDB, 0x00, 0x02}, JPG_WHOLE},
        {"empty DHT", "greyscale.jpg", Place::after_soi, {0xFF, 0xC4, 0x00, 0x02}, JPG_WHOLE},
        {"empty DAC", "greyscale.jpg", Place::after_soi, {0xFF, 0xCC, 0x00, 0x02}, JPG_WHOLE},
        {"DAC of odd length",
         "greyscale.jpg",
         Place::after_soi,
         {0xFF, 0xCC, 0x00, 0x03, 0x00},
         JPG_CORRUPT},
        {"DAC, DC bounds 0 to 1",
         "greyscale.jpg",
         Place::after_soi,
         {0xFF, 0xCC, 0x00, 0x04, 0x00, 0x10},
         JPG_WHOLE},
        {"DAC, DC lower bound above the upper",
         "greyscale.jpg",
         Place::after_soi,
         {0xFF, 0xCC, 0x00, 0x04, 0x00, 0x01},
         JPG_CORRUPT},
        {"0 lines, DNL after the first scan",
         "greyscale.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10},
         JPG_WHOLE,
         0},
        {"0 lines, DNL after a scan of a progressive image",
         "progressive.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10},
         JPG_WHOLE,
         0},
        {"0 lines, no DNL", "greyscale.jpg", Place::after_scan, {}, JPG_CORRUPT, 0},
        {"0 lines, DNL of 0 lines",
         "greyscale.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x00},
         JPG_CORRUPT,
         0},
        {"0 lines, DNL of 0 lines, then one of 16",
         "greyscale.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10},
         JPG_CORRUPT,
         0},
        {"0 lines, DNL of length 5",
         "greyscale.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x05, 0x00, 0x10, 0x00},
         JPG_CORRUPT,
         0},
        {"0 lines, DNL of length 3",
         "greyscale.jpg",
         Place::after_scan,
         {0xFF, 0xDC, 0x00, 0x03, 0x10},
         JPG_CORRUPT,
         0},
        {"DHP and EXP before the frame", "greyscale.jpg", Place::before_frame,
         dhp() + Bytes{0xFF, 0xDF, 0x00, 0x03, 0x11}, JPG_WHOLE},
        {"DHP after the frame", "greyscale.jpg", Place::after_scan, dhp(), JPG_CORRUPT},
        {"EXP without DHP",
         "greyscale.jpg",
         Place::before_frame,
         {0xFF, 0xDF, 0x00, 0x03, 0x11},
         JPG_CORRUPT},
        {"TEM between segments", "greyscale.jpg", Place::before_frame, {0xFF, 0x01}, JPG_WHOLE},
        {"APP1 and COM between scans",
         "progressive.jpg",
         Place::after_scan,
         {0xFF, 0xE1, 0x00, 0x04, 'a', 'b', 0xFF, 0xFE, 0x00, 0x05, 'c', 'o', 'm'},
         JPG_WHOLE},
        {"16-bit DQT", "greyscale.jpg", Place::after_soi, dqt(2 + 1 + 128, 0x10), JPG_WHOLE},
        {"16-bit DQT with 64 bytes of values", "greyscale.jpg", Place::after_soi,
         dqt(2 + 1 + 64, 0x10), JPG_CORRUPT},
        {"DRI of 0, no restart markers",
         "greyscale.jpg",
         Place::after_soi,
         {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00},
         JPG_WHOLE},
        {"DRI of 0, restart markers in the data",
         "restarts.jpg",
         Place::after_soi,
         {},
         JPG_CORRUPT,
         -1,
         0},
        {"restart markers in order under an interval",
         "restarts.jpg",
         Place::after_soi,
         {},
         JPG_WHOLE},
    };
}

TEST(Check, HandBuiltImagesGetTheirAnswer)
{
    for (const Built &built : built_images()) {
        SCOPED_TRACE(built.name);
        const Bytes jpeg = build(built);
        ASSERT_GT(jpeg.size(), built.inserted.size() + 100) << "the corpus image " << built.from;
        EXPECT_EQ(jpg_check_buffer(jpeg.data(), jpeg.size()), built.expected);
        for (Delivery delivery : {Delivery::memory, Delivery::one_byte})
            EXPECT_EQ(check(jpeg, delivery).answer, built.expected) << int(delivery);
        expect_checker_agrees(jpeg);
    }
}

// jpg_check called from the stream's own read function: -1 with EBUSY, and
// the stream's error untouched.
struct Reentered {
    qor_stream *stream = nullptr;
    int answer = 0, error = 0, stream_error = -1;
};

int reentering_read(void *user, void *, int)
{
    auto *reentered = static_cast<Reentered *>(user);
    errno = 0;
    reentered->answer = jpg_check(reentered->stream);
    reentered->error = errno;
    reentered->stream_error = qor_stream_error(reentered->stream);
    return 0;
}

TEST(Check, FromTheStreamsOwnReadIsBusy)
{
    Reentered reentered;
    Stream stream(qor_stream_callback_open(reentering_read, &reentered));
    reentered.stream = stream.get();
    EXPECT_EQ(jpg_check(stream.get()), JPG_NOT_JPEG);
    EXPECT_EQ(reentered.answer, -1);
    EXPECT_EQ(reentered.error, EBUSY);
    EXPECT_EQ(reentered.stream_error, 0);
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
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
        jpg_checker checker;
        jpg_checker_init(&checker);
        EXPECT_EQ(jpg_checker_feed(&checker, c.bytes.data(), c.bytes.size()), c.buffer);
        EXPECT_EQ(jpg_checker_finish(&checker), c.stream);
        EXPECT_EQ(jpg_checker_end(&checker), 0u);
        expect_checker_agrees(c.bytes);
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
