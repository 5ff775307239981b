// SPDX-License-Identifier: MIT
#include <qor/qor_stream.h>

#include "qor_stream_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t buffer_size = QOR_STREAM_BUFFER_SIZE;
constexpr size_t first_read_size = QOR_STREAM_FIRST_READ_SIZE;
constexpr int pushback_size = QOR_STREAM_PUSHBACK_SIZE;

} // namespace

struct qor_stream {
    const unsigned char *rpos; // the next buffered byte; a memory stream's next byte
    const unsigned char *rend; // the end of the buffered bytes, or of the memory
    int pushed;                // bytes taken back, at the end of pushback, the next first
    int error;                 // errno of the read that ended the source, 0 while none failed
    qor_stream_read_fn source; // reads the stream's source; null for memory
    void *user;                // what source reads from
    off_t from_source;         // bytes that the source has given
    off_t opened_at;           // a shared seekable descriptor's offset at opening, else -1
    int fd;                    // the descriptor of a descriptor stream, else -1
    bool owns_fd;
    bool ended;   // the source said it ended: it is not asked again
    bool reading; // the source is being called: the stream takes no other call
    unsigned char pushback[pushback_size];
    // A stream with a source: its buffer follows, in the same block.
};

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

unsigned char *buffer_of(qor_stream *stream)
{
    return reinterpret_cast<unsigned char *>(stream + 1);
}

// One block holds the stream and, after it, buffer bytes of buffer.
qor_stream *allocate(size_t buffer)
{
    void *memory = std::malloc(sizeof(qor_stream) + buffer);
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    qor_stream *stream = new (memory) qor_stream{};
    stream->fd = -1;
    stream->opened_at = -1;
    return stream;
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
    qor_stream *stream = allocate(buffer_size);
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

size_t held(const qor_stream *stream)
{
    return static_cast<size_t>(stream->rend - stream->rpos);
}

const unsigned char *next_pushed(const qor_stream *stream)
{
    return stream->pushback + pushback_size - stream->pushed;
}

size_t take_pushed(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t pushed = static_cast<size_t>(stream->pushed);
    size_t n = want < pushed ? want : pushed;
    if (n == 0)
        return 0;
    std::memcpy(out, next_pushed(stream), n);
    stream->pushed -= static_cast<int>(n);
    return n;
}

size_t take_buffered(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t available = held(stream);
    size_t n = want < available ? want : available;
    if (n == 0)
        return 0;
    std::memcpy(out, stream->rpos, n);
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

// One read of the source, repeated when a signal interrupts it. An end or a
// failure is kept: the source is not asked again. An answer outside 0 to
// size, other than -1, is a failure too: taking it would hand out bytes that
// were never stored. errno is cleared for the call, so that a source that
// fails without saying why still fails, with EIO.
ssize_t read_source(qor_stream *stream, unsigned char *out, size_t size)
{
    int count = static_cast<int>(size);
    int saved = errno;
    int n;
    stream->reading = true;
    do {
        errno = 0;
        n = stream->source(stream->user, out, count);
    } while (n == -1 && errno == EINTR);
    stream->reading = false;
    if (n >= 0 && n <= count) {
        errno = saved;
        stream->from_source += n;
        stream->ended = n == 0;
        return n;
    }
    stream->error = n == -1 && errno != 0 ? errno : EIO;
    return -1;
}

// The bytes from the source's offset up to the next multiple of the
// buffer's size. A seekable descriptor's offset counts from the file's
// start, so that its reads fall on whole pages.
size_t to_edge(const qor_stream *stream)
{
    off_t offset = stream->from_source + (stream->opened_at > 0 ? stream->opened_at : 0);
    return buffer_size - static_cast<size_t>(offset % static_cast<off_t>(buffer_size));
}

// Fills the empty buffer with one read of the source, up to the next edge;
// the first read asks only for what a probe needs.
ssize_t refill(qor_stream *stream)
{
    size_t size = to_edge(stream);
    if (stream->from_source == 0 && size > first_read_size)
        size = first_read_size;
    unsigned char *buffer = buffer_of(stream);
    ssize_t n = read_source(stream, buffer, size);
    if (n <= 0)
        return n;
    stream->rpos = buffer;
    stream->rend = buffer + n;
    return n;
}

// One read of the source for a stream that holds nothing. A request that
// reaches the next edge goes straight into the caller's buffer, up to the
// last edge it reaches; a smaller one is served from a refill. So the
// source is read in whole buffers, on their edges, and the caller's bytes
// are copied once.
ssize_t fetch(qor_stream *stream, unsigned char *out, size_t want)
{
    if (stream->ended)
        return 0;
    size_t edge = to_edge(stream);
    if (want >= edge)
        return read_source(stream, out, edge + (want - edge) / buffer_size * buffer_size);
    ssize_t n = refill(stream);
    if (n <= 0)
        return n;
    return static_cast<ssize_t>(take_buffered(stream, out, want));
}

// Sources such as pipes deliver bytes as they come: keep asking until the
// request is met, the source ends or it fails.
size_t read_through(qor_stream *stream, unsigned char *out, size_t want)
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

// The stream's position in its descriptor: after the bytes it handed out,
// before those handed back, but never before where it began.
off_t stream_position(const qor_stream *stream)
{
    off_t unread = static_cast<off_t>(held(stream)) + stream->pushed;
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

// Bytes taken back first, then the buffer, then the source.
int read_slowly(qor_stream *stream, unsigned char *out, size_t want)
{
    size_t n = take_held(stream, out, want);
    // A memory stream's bytes are all held already.
    if (n < want && stream->source)
        n += read_through(stream, out + n, want - n);
    if (n == 0 && want > 0 && stream->error != 0)
        return fail(stream->error);
    return static_cast<int>(n);
}

// Why a read is refused, or 0: no stream, a negative count, nowhere to
// store a positive one (EINVAL), or a call from the stream's own source
// (EBUSY).
int refusal(const qor_stream *stream, const void *buf, int count)
{
    if (!stream || count < 0 || (!buf && count > 0))
        return EINVAL;
    return stream->reading ? EBUSY : 0;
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
    stream->rpos = static_cast<const unsigned char *>(data);
    stream->rend = stream->rpos + size;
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
    if (int error = refusal(stream, buf, count))
        return fail(error);
    unsigned char *out = static_cast<unsigned char *>(buf);
    size_t want = static_cast<size_t>(count);

    // The common case, as a probe reads: the buffer holds the whole request.
    if (stream->pushed == 0 && want > 0 && want <= held(stream)) {
        std::memcpy(out, stream->rpos, want);
        stream->rpos += want;
        return count;
    }
    return read_slowly(stream, out, want);
}

int qor_stream_read_some(qor_stream *stream, void *buf, int count)
{
    if (int error = refusal(stream, buf, count))
        return fail(error);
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

int qor_stream_peek(qor_stream *stream, const unsigned char **bytes)
{
    if (!stream || !bytes)
        return fail(EINVAL);
    if (stream->reading)
        return fail(EBUSY);
    if (stream->pushed > 0) {
        *bytes = next_pushed(stream);
        return stream->pushed;
    }
    if (held(stream) == 0 && stream->source) {
        if (stream->error != 0)
            return fail(stream->error);
        if (!stream->ended && refill(stream) < 0)
            return fail(stream->error);
    }
    *bytes = stream->rpos;
    size_t n = held(stream);
    return n < INT_MAX ? static_cast<int>(n) : INT_MAX;
}

void qor_stream_consume(qor_stream *stream, int n)
{
    if (stream->reading)
        return;
    if (stream->pushed > 0)
        stream->pushed -= n;
    else
        stream->rpos += n;
}

int qor_stream_ungetc(qor_stream *stream, int c)
{
    if (!stream || c < 0 || c > 255)
        return fail(EINVAL);
    if (stream->reading)
        return fail(EBUSY);
    if (stream->pushed == pushback_size)
        return fail(ENOBUFS);
    stream->pushed++;
    stream->pushback[pushback_size - stream->pushed] = static_cast<unsigned char>(c);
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
    if (stream->reading)
        return fail(EBUSY);
    int result = 0;
    if (stream->owns_fd)
        result = close(stream->fd);
    else if (stream->opened_at >= 0)
        give_back_unread(stream);
    int saved = errno;
    std::free(stream);
    errno = saved;
    return result;
}
