// SPDX-License-Identifier: MIT
// Drives the structure check from the fuzzer's bytes: the check over a
// buffer and over a memory stream must give the same answer and leave the
// stream at the same place; over a caller's source that hands out the bytes
// in pieces of the fuzzer's sizes, and may fail at a chosen byte, and
// behind a stand-in that shortens or fails the check's looks at the
// stream's bytes, it must give that answer again, or -1 exactly when a read
// that it needed failed. The checker, fed the bytes in pieces of the
// fuzzer's sizes, must give the stream's answer and end where the stream
// was left. Every look hands the check a copy of exactly the
// bytes offered, so that AddressSanitizer catches a read past them.
//
// The input: a count n (mod 16) and n fault bytes; a count m (mod 16) and m
// piece sizes; two bytes, the byte at which the source fails (0xFFFF: it
// does not); then the image.
#include "real_stream.h"

#include <qor/jpg.h>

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
// (EBADMSG) at byte fail_at.
struct PieceSource {
    const Bytes &bytes;
    const Bytes &sizes;
    size_t fail_at;
    size_t next = 0;
    size_t calls = 0;

    static int read(void *user, void *buf, int count)
    {
        auto *source = static_cast<PieceSource *>(user);
        if (source->next == source->fail_at) {
            errno = EBADMSG;
            return -1;
        }
        size_t left = source->bytes.size() - source->next;
        if (left == 0)
            return 0;
        size_t piece = source->sizes.empty()
                           ? size_t(count)
                           : source->sizes[source->calls % source->sizes.size()] + 1u;
        source->calls++;
        size_t n = std::min({size_t(count), piece, left});
        if (source->fail_at > source->next)
            n = std::min(n, source->fail_at - source->next);
        std::copy_n(source->bytes.begin() + long(source->next), n,
                    static_cast<unsigned char *>(buf));
        source->next += n;
        return int(n);
    }
};

// The bytes of the last look, copied to a block of exactly their size.
struct Look {
    unsigned char *copy = nullptr;
    int count = 0;
};

} // namespace

// The stand-in that the check calls: each look goes through the next fault
// (0: as it is; 1: fails with EIO; else offers at most fault / 2 bytes).
struct qor_stream {
    real_qor_stream *real;
    const Bytes *faults;
    size_t next_fault;
    bool failed; // a fault failed a look
    Look look;
};

extern "C" int qor_stream_peek(qor_stream *stream, const unsigned char **bytes)
{
    int fault =
        stream->next_fault < stream->faults->size() ? (*stream->faults)[stream->next_fault] : 0;
    stream->next_fault++;
    if (fault == 1) {
        stream->failed = true;
        errno = EIO;
        return -1;
    }
    const unsigned char *real = nullptr;
    int n = real_qor_stream_peek(stream->real, &real);
    require(n >= -1, "a look's count");
    if (n <= 0)
        return n;
    if (fault > 1)
        n = std::min(n, std::max(1, fault / 2));
    std::free(stream->look.copy);
    stream->look.copy = static_cast<unsigned char *>(std::malloc(size_t(n)));
    std::copy_n(real, n, stream->look.copy);
    stream->look.count = n;
    *bytes = stream->look.copy;
    return n;
}

extern "C" void qor_stream_consume(qor_stream *stream, int n)
{
    require(n >= 0 && n <= stream->look.count, "consumed more than the look offered");
    stream->look.count -= n;
    real_qor_stream_consume(stream->real, n);
}

namespace {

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

Bytes rest_of(real_qor_stream *stream)
{
    Bytes rest;
    unsigned char chunk[512];
    int n;
    while ((n = real_qor_stream_read(stream, chunk, sizeof chunk)) > 0)
        rest.insert(rest.end(), chunk, chunk + n);
    return rest;
}

Outcome check(real_qor_stream *real, const Bytes &faults, bool *fault_failed)
{
    qor_stream stream{real, &faults, 0, false, {}};
    int answer = jpg_check(&stream);
    std::free(stream.look.copy);
    *fault_failed = stream.failed;
    Outcome outcome{answer, {}, real_qor_stream_error(real)};
    if (answer != -1)
        outcome.rest = rest_of(real);
    real_qor_stream_close(real);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input{data, data + size};
    const Bytes faults = input.bytes(size_t(input.byte() % 16));
    const Bytes sizes = input.bytes(size_t(input.byte() % 16));
    int high = input.byte();
    size_t fail_at = size_t(high << 8 | input.byte());
    const Bytes image(input.at, input.end);

    // The buffer and a plain memory stream: the same answer, bar the one
    // that the buffer gives for fewer than two bytes.
    bool unused;
    Outcome plain = check(real_qor_stream_memory_open(image.data(), image.size()), {}, &unused);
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

    // The caller's source in pieces, failing at fail_at, behind the faults.
    if (fail_at == 0xFFFF)
        fail_at = SIZE_MAX;
    PieceSource source{image, sizes, fail_at};
    bool fault_failed = false;
    Outcome pieces =
        check(real_qor_stream_callback_open(PieceSource::read, &source), faults, &fault_failed);
    bool source_failed = fail_at < used || (needed_end && fail_at == image.size());
    if (fault_failed) {
        require(pieces.answer == -1, "a failed look is -1");
        return 0;
    }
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
