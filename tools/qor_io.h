/* SPDX-License-Identifier: MIT */
// Small pieces of plumbing that qor-probe and the tests both use. Internal:
// neither installed nor part of the library's API.
#ifndef QOR_IO_H
#define QOR_IO_H

#include <qor/qor_stream.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include <unistd.h>

namespace qor_io {

// Owns a stream and closes it at the end of the scope.
struct StreamCloser {
    void operator()(qor_stream *stream) const { qor_stream_close(stream); }
};
using Stream = std::unique_ptr<qor_stream, StreamCloser>;

// Writes all size bytes, however few each write(2) takes. Returns false,
// with errno set, when a write fails.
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

// Reads all size bytes, however few each read(2) gives. Returns false, with
// errno set, when a read fails, and with errno 0 at an end before size.
inline bool read_all(int fd, void *data, size_t size)
{
    unsigned char *next = static_cast<unsigned char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, next, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return false;
        }
        next += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace qor_io

#endif
