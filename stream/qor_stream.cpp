// SPDX-License-Identifier: MIT
#include <qor/qor_stream.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A stream with a source reads it first into a small buffer inside its own
// block: enough for a probe, so that opening, probing and closing a file
// costs one small allocation and one short read(2).
constexpr size_t first_buffer_size = 256;

// Once its source has given a first buffer's worth of bytes, it reads this
// many at a time, into a buffer allocated then; a read of at least this
// many goes straight into the caller's buffer.
constexpr size_t buffer_size = 4096;

} // namespace

struct qor_stream {
    // The fast paths of read and ungetc see only a window on the buffered
    // bytes: rpos is the next unread one, a read takes those before rend,
    // and ungetc steps back over those from rbase on. While bytes wait in
    // pushback, which come out first, the window is shut (rbase = rend =
    // rpos); it opens again when they are gone.
    const unsigned char *rbase;
    const unsigned char *rpos;
    const unsigned char *rend;
    const unsigned char *buffered_end; // end of the buffered bytes
    int pushed;                        // bytes held in pushback, the last taken back on top
    int error;                 // errno of the read that ended the source, 0 while none failed
    unsigned char *buffer;     // where refills go: the first buffer, then a full one
    size_t capacity;           // the size of buffer; 0 for memory
    qor_stream_read_fn source; // reads the stream's source; null for memory
    void *user;                // what source reads from
    off_t from_source;         // bytes that the source has given
    off_t opened_at;           // a shared seekable descriptor's offset at opening, else -1
    int fd;                    // the descriptor of a descriptor stream, else -1
    bool owns_fd;
    bool ended; // the source said it ended: it is not asked again
    unsigned char pushback[QOR_STREAM_PUSHBACK_SIZE];
    // A stream with a source: its first buffer follows, in the same block.
};

namespace {

// Failures are rare: errno is set out of line, where it costs the fast
// paths nothing, and the -1 is returned in line, so that a caller compiled
// with the layer knows the answer.
[[gnu::cold, gnu::noinline]] void set_errno(int error)
{
    errno = error;
}

int fail(int error)
{
    set_errno(error);
    return -1;
}

unsigned char *first_buffer(qor_stream *stream)
{
    return reinterpret_cast<unsigned char *>(stream + 1);
}

// One block holds the stream and, after it, first_size bytes of buffer.
qor_stream *allocate(size_t first_size)
{
    void *memory = std::malloc(sizeof(qor_stream) + first_size);
    if (!memory)
        return nullptr;
    qor_stream *stream = new (memory) qor_stream{};
    stream->fd = -1;
    stream->opened_at = -1;
    if (first_size == 0)
        return stream;
    stream->buffer = first_buffer(stream);
    stream->capacity = first_size;
    stream->rbase = stream->buffer;
    stream->rpos = stream->buffer;
    stream->rend = stream->buffer;
    stream->buffered_end = stream->buffer;
    return stream;
}

void release(qor_stream *stream)
{
    if (stream->capacity > 0 && stream->buffer != first_buffer(stream))
        std::free(stream->buffer);
    std::free(stream);
}

// A descriptor is a source like any other: read(2) stores at most count
// bytes, and fails with errno set.
int read_descriptor(void *user, void *buf, int count)
{
    const int *fd = static_cast<const int *>(user);
    return static_cast<int>(read(*fd, buf, static_cast<size_t>(count)));
}

qor_stream *open_source(qor_stream_read_fn source, void *user)
{
    qor_stream *stream = allocate(first_buffer_size);
    if (!stream)
        return nullptr;
    stream->source = source;
    stream->user = user;
    return stream;
}

qor_stream *open_descriptor(int fd, bool owns_fd)
{
    qor_stream *stream = open_source(read_descriptor, nullptr);
    if (!stream)
        return nullptr;
    stream->user = &stream->fd;
    stream->fd = fd;
    stream->owns_fd = owns_fd;
    return stream;
}

// Up to this many bytes are copied one by one: cheaper than a call of
// memcpy.
constexpr size_t few_bytes = 8;

void copy(unsigned char *out, const unsigned char *in, size_t n)
{
    if (n > few_bytes) {
        std::memcpy(out, in, n);
        return;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = in[i];
}

size_t buffered(const qor_stream *stream)
{
    return static_cast<size_t>(stream->buffered_end - stream->rpos);
}

size_t window(const qor_stream *stream)
{
    return static_cast<size_t>(stream->rend - stream->rpos);
}

// While bytes wait in pushback, the fast paths must leave the buffer alone.
void shut_window(qor_stream *stream)
{
    stream->rbase = stream->rpos;
    stream->rend = stream->rpos;
}

size_t take_pushed(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t n = 0;
    while (n < want && stream->pushed > 0)
        out[n++] = stream->pushback[--stream->pushed];
    if (stream->pushed == 0)
        stream->rend = stream->buffered_end; // the window opens again
    return n;
}

size_t take_buffered(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t available = buffered(stream);
    size_t n = want < available ? want : available;
    if (n == 0)
        return 0;
    copy(out, stream->rpos, n);
    stream->rpos += n;
    return n;
}

// What the stream holds, without asking its source: the bytes taken back,
// then the buffered ones.
size_t take_held(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t n = take_pushed(stream, out, want);
    return n + take_buffered(stream, out + n, want - n);
}

// One read of the source, repeated when a signal interrupts it. A failure
// is kept: it ends the source for every later read. An answer outside 0 to
// size, other than -1, is a failure too: taking it would hand out bytes that
// were never stored. errno is cleared for the call, so that a source that
// fails without saying why still fails, with EIO.
ssize_t read_source(qor_stream *stream, unsigned char *out, size_t size)
{
    int count = static_cast<int>(size);
    int saved = errno;
    int n;
    do {
        errno = 0;
        n = stream->source(stream->user, out, count);
    } while (n == -1 && errno == EINTR);
    if (n >= 0 && n <= count) {
        errno = saved;
        stream->from_source += n;
        return n;
    }
    stream->error = n == -1 && errno != 0 ? errno : EIO;
    return -1;
}

// The first refills go into the small first buffer. A stream whose source
// has given a first buffer's worth is being read through, so from then on
// it reads a full buffer at a time; the end of a short file is asked for
// without one. Without memory for it the first buffer serves on: more
// reads of the source, nothing lost, no read failing.
void grow_buffer(qor_stream *stream)
{
    if (stream->capacity >= buffer_size ||
        stream->from_source < static_cast<off_t>(first_buffer_size))
        return;
    int saved = errno;
    auto *full = static_cast<unsigned char *>(std::malloc(buffer_size));
    errno = saved;
    if (!full)
        return;
    stream->buffer = full;
    stream->capacity = buffer_size;
}

ssize_t refill(qor_stream *stream)
{
    grow_buffer(stream);
    return read_source(stream, stream->buffer, stream->capacity);
}

// One read of the source: a request of a full buffer or more skips the
// buffer; a smaller one refills the buffer with whatever the source gives.
// The end, once the source has said it, is every later fetch's answer: a
// reader after a probe meets the end that the probe met, and a terminal's
// one end-of-file ends them all.
ssize_t fetch(qor_stream *stream, unsigned char *out, size_t want)
{
    if (stream->ended)
        return 0;
    bool straight = want >= buffer_size;
    ssize_t n = straight ? read_source(stream, out, want) : refill(stream);
    stream->ended = n == 0;
    if (n <= 0 || straight)
        return n;
    stream->rbase = stream->buffer;
    stream->rpos = stream->buffer;
    stream->rend = stream->buffer + n;
    stream->buffered_end = stream->rend;
    return static_cast<ssize_t>(take_buffered(stream, out, want));
}

// Sources such as pipes deliver bytes as they come: keep asking until the
// request is met, the source ends or it fails. Out of line, so that what
// the stream already holds is taken without the cost of a call of the
// source.
[[gnu::noinline]] size_t read_through(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t n = 0;
    while (n < want && stream->error == 0) {
        ssize_t got = fetch(stream, out + n, want - n);
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    return n;
}

// The descriptor's offset, or -1 for one that cannot seek (a pipe, a socket,
// a terminal); errno stays as it was.
off_t offset_of(int fd)
{
    int saved = errno;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    errno = saved;
    return offset;
}

// Where the stream's next read would begin in its descriptor: after the
// bytes it handed out, before those handed back. Bytes pushed back that
// never came from the descriptor cannot go back into it.
off_t stream_position(const qor_stream *stream)
{
    off_t unread = static_cast<off_t>(buffered(stream)) + stream->pushed;
    off_t position = stream->opened_at + stream->from_source - unread;
    return position > stream->opened_at ? position : stream->opened_at;
}

// Puts a shared seekable descriptor at the stream's position, so that its
// owner carries on from there. An absolute seek to an offset that the
// descriptor has had cannot fail; errno stays as it was.
void give_back_unread(const qor_stream *stream)
{
    int saved = errno;
    lseek(stream->fd, stream_position(stream), SEEK_SET);
    errno = saved;
}

// Bytes taken back first, then the buffer, then the source. Out of line, so
// that the fast path saves no registers, and cold: most reads are served
// from the window, and a stream comes here about once per refill.
[[gnu::cold, gnu::noinline]] int read_slowly(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t n = take_held(stream, out, want);
    // A memory stream's bytes are all in its buffer already.
    if (n < want && stream->source)
        n += read_through(stream, out + n, want - n);
    if (n == 0 && want > 0 && stream->error != 0)
        return fail(stream->error);
    return static_cast<int>(n);
}

// The arguments that neither read takes: no stream, a negative count, or
// nowhere to store a positive one.
bool is_bad_read(const qor_stream *stream, const void *buf, int count)
{
    return !stream || count < 0 || (!buf && count > 0);
}

} // namespace

qor_stream *qor_stream_memory_open(const void *data, size_t size)
{
    if (!data && size > 0) {
        errno = EINVAL;
        return nullptr;
    }
    qor_stream *stream = allocate(0);
    if (!stream)
        return nullptr;
    stream->rbase = static_cast<const unsigned char *>(data);
    stream->rpos = stream->rbase;
    stream->rend = stream->rbase + size;
    stream->buffered_end = stream->rend;
    return stream;
}

qor_stream *qor_stream_fd_open(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return nullptr;
    // A descriptor opened only to name a file (O_PATH) cannot be read.
    if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH) != 0) {
        errno = EBADF;
        return nullptr;
    }
    qor_stream *stream = open_descriptor(fd, false);
    if (stream)
        stream->opened_at = offset_of(fd);
    return stream;
}

qor_stream *qor_stream_callback_open(qor_stream_read_fn read, void *user)
{
    if (!read) {
        errno = EINVAL;
        return nullptr;
    }
    return open_source(read, user);
}

qor_stream *qor_stream_file_open(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    qor_stream *stream = open_descriptor(fd, true);
    if (!stream) {
        close(fd);
        errno = ENOMEM;
    }
    return stream;
}

int qor_stream_read(qor_stream *stream, void *buf, int count)
{
    if (is_bad_read(stream, buf, count))
        return fail(EINVAL);
    unsigned char *out = static_cast<unsigned char *>(buf);
    size_t want = static_cast<size_t>(count);

    // The common case, as a probe reads: the window holds the whole request.
    if (want > 0 && want <= window(stream)) {
        std::memcpy(out, stream->rpos, want);
        stream->rpos += want;
        return count;
    }
    return read_slowly(stream, out, want);
}

int qor_stream_read_some(qor_stream *stream, void *buf, int count)
{
    if (is_bad_read(stream, buf, count))
        return fail(EINVAL);
    unsigned char *out = static_cast<unsigned char *>(buf);
    size_t want = static_cast<size_t>(count);

    // What the stream holds comes first; only when it holds nothing does it
    // ask its source, once.
    size_t n = take_held(stream, out, want);
    if (n > 0 || want == 0 || !stream->source)
        return static_cast<int>(n);
    if (stream->error != 0)
        return fail(stream->error);
    ssize_t got = fetch(stream, out, want);
    if (got < 0)
        return fail(stream->error);
    return static_cast<int>(got);
}

int qor_stream_ungetc(qor_stream *stream, int c)
{
    if (!stream || c < 0 || c > 255)
        return fail(EINVAL);
    // The byte just read from the buffer goes back by stepping back over it,
    // which leaves the push-back area free and the next read fast.
    if (stream->rpos > stream->rbase && stream->rpos[-1] == c) {
        stream->rpos--;
        return c;
    }
    if (stream->pushed == QOR_STREAM_PUSHBACK_SIZE)
        return fail(ENOBUFS);
    stream->pushback[stream->pushed++] = static_cast<unsigned char>(c);
    shut_window(stream);
    return c;
}

int qor_stream_error(const qor_stream *stream)
{
    if (!stream)
        return EINVAL;
    return stream->error;
}

int qor_stream_close(qor_stream *stream)
{
    if (!stream)
        return fail(EINVAL);
    int result = 0;
    if (stream->owns_fd)
        result = close(stream->fd);
    else if (stream->opened_at >= 0)
        give_back_unread(stream);
    int saved = errno;
    release(stream);
    errno = saved;
    return result;
}

// --- The buffered bytes in place (qor_stream_internal.h) -------------------
//
// A reader inside the library scans what the stream holds where it lies.
// Bytes taken back sit in pushback last first, so they are handed out one
// at a time; then the buffer, whole.

#include "qor_stream_internal.h"

#include <climits>

namespace {

// The buffer holds nothing more: refill it with one read of the source.
ssize_t refill_in_place(qor_stream *stream)
{
    if (stream->ended)
        return 0;
    ssize_t n = refill(stream);
    stream->ended = n == 0;
    if (n <= 0)
        return n;
    stream->rbase = stream->buffer;
    stream->rpos = stream->buffer;
    stream->rend = stream->buffer + n;
    stream->buffered_end = stream->rend;
    return n;
}

} // namespace

int qor_stream_peek(qor_stream *stream, const unsigned char **bytes)
{
    if (stream->pushed > 0) {
        *bytes = &stream->pushback[stream->pushed - 1];
        return 1;
    }
    if (buffered(stream) == 0 && stream->source) {
        if (stream->error != 0)
            return fail(stream->error);
        if (refill_in_place(stream) < 0)
            return fail(stream->error);
    }
    size_t n = buffered(stream);
    *bytes = stream->rpos;
    return n < INT_MAX ? static_cast<int>(n) : INT_MAX;
}

void qor_stream_consume(qor_stream *stream, int n)
{
    if (stream->pushed > 0) {
        stream->pushed -= n;
        if (stream->pushed == 0)
            stream->rend = stream->buffered_end; // the window opens again
        return;
    }
    stream->rpos += n;
}
