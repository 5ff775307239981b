// SPDX-License-Identifier: MIT
// Drives the structure check from the fuzzer's bytes: the check over a
// buffer and over a memory stream must give the same answer and leave the
// stream at the same place; over a caller's source that hands out the bytes
// in pieces of the fuzzer's sizes, and may fail at a chosen byte, with the
// image's first bytes read and handed back before the check, so that its
// first looks at the stream's bytes offer those alone, it must give that
// answer again, or -1 exactly when a read that it needed failed. The
// source marks the room it was given and did not fill as unreadable to
// AddressSanitizer, so a look read past the bytes it offered is caught.
// The checker, fed the bytes in pieces of the fuzzer's sizes, must give the
// stream's answer and end where the stream was left.
//
// The input: a count k (mod 9) of bytes handed back; a count m (mod 16) and
// m piece sizes; two bytes, the byte at which the source fails (0xFFFF: it
// does not); then the image.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "check_fuzz: %s\n", what);
    std::abort();
}

// Reads the input's fields from the front.
struct Input {
    const uint8_t *at;
    const uint8_t *end;

    int byte() { return at < end ? *at++ : 0; }
    Bytes bytes(size_t n)
    {
        n = std::min(n, size_t(end - at));
        Bytes out(at, at + n);
        at += n;
        return out;
    }
};

// The caller's source: pieces of the fuzzer's sizes, in turn, failing
// (EBADMSG) at byte fail_at. While `guarding`, the room of its last call
// past the bytes stored is poisoned, until the next call or unguard().
struct PieceSource {
    const Bytes &bytes;
    const Bytes &sizes;
    size_t fail_at;
    size_t next = 0;
    size_t calls = 0;
    bool guarding = false;
    unsigned char *unfilled = nullptr;
    size_t unfilled_size = 0;

    void unguard()
    {
        ASAN_UNPOISON_MEMORY_REGION(unfilled, unfilled_size);
        unfilled_size = 0;
        guarding = false;
    }

    static int read(void *user, void *buf, int count)
    {
        auto *source = static_cast<PieceSource *>(user);
        ASAN_UNPOISON_MEMORY_REGION(source->unfilled, source->unfilled_size);
        source->unfilled_size = 0;
        int n = source->give(static_cast<unsigned char *>(buf), count);
        if (source->guarding && n < count) {
            source->unfilled = static_cast<unsigned char *>(buf) + std::max(n, 0);
            source->unfilled_size = size_t(count - std::max(n, 0));
            ASAN_POISON_MEMORY_REGION(source->unfilled, source->unfilled_size);
        }
        return n;
    }

    int give(unsigned char *out, int count)
    {
        if (next == fail_at) {
            errno = EBADMSG;
            return -1;
        }
        size_t left = bytes.size() - next;
        if (left == 0)
            return 0;
        size_t piece = sizes.empty() ? size_t(count) : sizes[calls % sizes.size()] + 1u;
        calls++;
        size_t n = std::min({size_t(count), piece, left});
        if (fail_at > next)
            n = std::min(n, fail_at - next);
        std::copy_n(bytes.begin() + long(next), n, out);
        next += n;
        return int(n);
    }
};

// The checker fed the image in pieces of the fuzzer's sizes, in turn (the
// whole image at once when there are none): each feed asks for more until
// one gives the final answer, which every feed after it gives again; the
// final answer and the end are the stream's.
void feed_checker(const Bytes &image, const Bytes &sizes, int answer, size_t used)
{
    jpg_checker checker;
    jpg_checker_init(&checker);
    size_t fed = 0;
    int last = JPG_NEED_MORE;
    for (size_t piece = 0; fed < image.size(); piece++) {
        size_t n = sizes.empty() ? image.size() : sizes[piece % sizes.size()] + 1u;
        n = std::min(n, image.size() - fed);
        int fed_answer = jpg_checker_feed(&checker, image.data() + fed, n);
        require(last == JPG_NEED_MORE || fed_answer == last, "a final answer stays");
        last = fed_answer;
        fed += n;
    }
    require(last == jpg_check_buffer(image.data(), image.size()),
            "the last feed's answer is the buffer's");
    require(jpg_checker_finish(&checker) == answer, "the checker's answer and the stream's");
    require(jpg_checker_end(&checker) == (answer == JPG_WHOLE ? used : 0),
            "the checker's end and where the stream was left");
}

struct Outcome {
    int answer;
    Bytes rest;
    int error;
};

Bytes rest_of(qor_stream *stream)
{
    Bytes rest;
    unsigned char chunk[512];
    int n;
    while ((n = qor_stream_read(stream, chunk, sizeof chunk)) > 0)
        rest.insert(rest.end(), chunk, chunk + n);
    return rest;
}

// The check on the stream, what it left, and the stream closed.
Outcome check(qor_stream *stream, PieceSource *source = nullptr)
{
    if (source)
        source->guarding = true;
    int answer = jpg_check(stream);
    if (source)
        source->unguard();
    Outcome outcome{answer, {}, qor_stream_error(stream)};
    if (answer != -1)
        outcome.rest = rest_of(stream);
    qor_stream_close(stream);
    return outcome;
}

// Reads the stream's first `count` bytes (at most QOR_STREAM_PUSHBACK_SIZE)
// and hands them back, last first.
void hand_back(qor_stream *stream, int count)
{
    unsigned char first[QOR_STREAM_PUSHBACK_SIZE];
    int n = qor_stream_read(stream, first, count);
    for (int i = n - 1; i >= 0; i--)
        require(qor_stream_ungetc(stream, first[i]) == first[i], "a byte handed back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input{data, data + size};
    int handed_back = input.byte() % (QOR_STREAM_PUSHBACK_SIZE + 1);
    const Bytes sizes = input.bytes(size_t(input.byte() % 16));
    int high = input.byte();
    size_t fail_at = size_t(high << 8 | input.byte());
    const Bytes image(input.at, input.end);

    // The buffer and a plain memory stream: the same answer, bar the one
    // that the buffer gives for fewer than two bytes.
    Outcome plain = check(qor_stream_memory_open(image.data(), image.size()));
    int buffer = jpg_check_buffer(image.data(), image.size());
    require(plain.answer >= JPG_WHOLE && plain.answer <= JPG_NOT_JPEG, "an answer");
    if (image.size() >= 2)
        require(buffer == plain.answer, "the buffer's answer and the stream's");
    else
        require(plain.answer == JPG_NOT_JPEG && (buffer == JPG_NEED_MORE || buffer == JPG_NOT_JPEG),
                "the answers for fewer than two bytes");
    require(plain.rest.size() <= image.size() && std::equal(plain.rest.begin(), plain.rest.end(),
                                                            image.end() - long(plain.rest.size())),
            "the bytes left after the check");
    size_t used = image.size() - plain.rest.size();
    // Cut short, or too short to tell: the check read to the end.
    bool needed_end = plain.answer == JPG_TRUNCATED ||
                      (plain.answer == JPG_NOT_JPEG && image.size() < 2 && used == image.size() &&
                       (image.empty() || image[0] == 0xFF));
    feed_checker(image, sizes, plain.answer, used);

    // The caller's source in pieces, failing at fail_at, its first bytes
    // handed back.
    if (fail_at == 0xFFFF)
        fail_at = SIZE_MAX;
    PieceSource source{image, sizes, fail_at};
    qor_stream *stream = qor_stream_callback_open(PieceSource::read, &source);
    hand_back(stream, handed_back);
    Outcome pieces = check(stream, &source);
    bool source_failed = fail_at < used || (needed_end && fail_at == image.size());
    if (source_failed) {
        require(pieces.answer == -1 && pieces.error == EBADMSG,
                "a failed read is -1, with its error");
        return 0;
    }
    require(pieces.answer == plain.answer, "the answer whatever the pieces");
    // The bytes after the check, up to where the source fails.
    Bytes rest = plain.rest;
    if (fail_at != SIZE_MAX)
        rest.resize(std::min(rest.size(), fail_at - used));
    require(pieces.rest == rest, "the place left whatever the pieces");
    return 0;
}
