/* SPDX-License-Identifier: MIT */
// Small pieces of plumbing that qor-probe and the tests both use. Internal:
// neither installed nor part of the library's API.
#ifndef QOR_IO_H
#define QOR_IO_H

#include <qor/qor_stream.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_io {

// Owns a stream and closes it at the end of the scope.
struct StreamCloser {
    void operator()(qor_stream *stream) const { qor_stream_close(stream); }
};
using Stream = std::unique_ptr<qor_stream, StreamCloser>;

// Writes all size bytes, however few each write takes. Returns false, with
// errno set, when a write fails.
inline bool write_all(int fd, const void *data, size_t size)
{
    const unsigned char *next = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, next, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        next += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// read(2), again when a signal interrupts it.
inline ssize_t read_some(int fd, void *data, size_t size)
{
    ssize_t n = read(fd, data, size);
    while (n < 0 && errno == EINTR)
        n = read(fd, data, size);
    return n;
}

// Reads until size bytes are in or the file ends: the count, or -1 with
// errno set when a read fails.
inline ssize_t read_full(int fd, void *data, size_t size)
{
    auto *next = static_cast<unsigned char *>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read_some(fd, next + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Moves fd above the standard descriptors, so that a closed standard one
// is not stood for by it: returns fd itself when it is above them (or
// -1), else a copy above them, close-on-exec, with fd closed either way.
// Returns -1, with errno set, when no copy can be made.
inline int move_above_stderr(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// a and b are one file: the same device and inode numbers.
inline bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// file is the file that fd is open on.
inline bool is_file_of(const struct stat &file, int fd)
{
    struct stat other;
    return fstat(fd, &other) == 0 && same_file(file, other);
}

} // namespace qor_io

#endif
