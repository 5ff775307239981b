/* SPDX-License-Identifier: MIT */
/*
 * qor_stream: the byte streams that qor's format probes read.
 *
 * A stream reads caller-owned memory, a descriptor that the caller keeps
 * owning, a file that it opens itself, or whatever a caller's read function
 * delivers. qor_stream_read comes in whole: it stores the full count unless
 * the source ends or fails, however the source trickles its bytes.
 * qor_stream_read_some returns as soon as it has something. Bytes handed
 * back with qor_stream_ungetc come out of the next reads first, so a probe
 * can look at a stream that cannot seek and leave it where it was.
 *
 * Every function is safe to call from any thread on its own stream; a stream
 * must not be used by two threads at once. While a callback stream calls its
 * read function, that function may call qor_stream_error on the stream;
 * any other call on it with valid arguments fails with EBUSY and changes
 * nothing.
 *
 * Only the open functions allocate: one block each, which holds the stream
 * and, for a stream over a descriptor or a read function, its buffer.
 */
#ifndef QOR_STREAM_H
#define QOR_STREAM_H

#include <stddef.h>

#include <qor/qor_export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* qor_stream_ungetc holds up to this many bytes taken back and not yet read
 * again. */
#define QOR_STREAM_PUSHBACK_SIZE 8

typedef struct qor_stream qor_stream;

/* A caller's source of bytes, as qor_stream_callback_open reads it: stores
 * up to count (at least 1) bytes at buf and returns how many it stored, 1 to
 * count; 0 at the end of the source; -1 with errno set on failure. */
typedef int (*qor_stream_read_fn)(void *user, void *buf, int count);

/* Opens a stream over size bytes at data, which the caller keeps owning
 * and must keep unchanged until the stream is closed; nothing is copied.
 * data may be null only when size is 0. Returns null with errno set on
 * failure (EINVAL, ENOMEM). */
QOR_API qor_stream *qor_stream_memory_open(const void *data, size_t size);

/* Opens a stream that reads fd (a regular file, pipe, socket or terminal)
 * from its current offset. The caller keeps owning fd; closing the stream
 * leaves it open, at the stream's position if it can seek (see
 * qor_stream_close). fd should be blocking: a read that fails, with EAGAIN
 * as with any other error, ends the stream's source. Returns null with
 * errno set when fd is not open for reading (EBADF, for a descriptor opened
 * with O_PATH too) or on ENOMEM. */
QOR_API qor_stream *qor_stream_fd_open(int fd);

/* Opens a stream whose source is read(user, ...), called whenever the
 * stream needs bytes, as a descriptor stream calls read(2): buffering,
 * push-back, failure and qor_stream_error behave as they do for a
 * descriptor. A -1 with errno EINTR makes the stream call again. Any answer
 * other than 1 to count, 0, or -1 with errno set (a count larger than asked
 * for, below -1, or -1 with errno 0) is a failure with EIO, and no byte of
 * it is handed out. The caller keeps owning user; closing the stream does
 * not touch it. Returns null with errno set for a null read (EINVAL) or on
 * ENOMEM. */
QOR_API qor_stream *qor_stream_callback_open(qor_stream_read_fn read, void *user);

/* Opens path read-only; the stream owns the descriptor and closes it, and
 * a child process does not inherit it. Returns null with errno set by
 * open(2), EINVAL for a null path, or ENOMEM (the descriptor is closed). */
QOR_API qor_stream *qor_stream_file_open(const char *path);

/* Reads up to count bytes into buf: first the bytes taken back, last taken
 * first, then the stream's next bytes in order. Returns the number stored,
 * which is count unless the source ended or failed; 0 at the end. The end
 * is final, as stdio's end-of-file is: once the source has said it, the
 * stream does not ask again, and later reads return only the bytes taken
 * back since, then 0. So a reader after a probe meets the end that the
 * probe met, one end-of-file from a terminal ends the reading, and a reader
 * of a file asks for its end once.
 *
 * When the source fails after some bytes were stored, those bytes are
 * returned. The failure ends the source (see qor_stream_error): later reads
 * return only bytes taken back after it, and -1 with the failure's errno
 * once none are left. Returns -1 with EINVAL for a null stream, a negative
 * count, or a null buf with a positive count. */
QOR_API int qor_stream_read(qor_stream *stream, void *buf, int count);

/* Reads up to count bytes into buf, and returns as soon as it has stored at
 * least one: the bytes taken back first, then the bytes already buffered;
 * only when the stream holds none does it read its source, once, and
 * return what that read gave. Returns the number stored; 0 only at the end
 * of the source (or for a count of 0); -1 on failure, with the same errors,
 * and the same failure that ends the source, as qor_stream_read. */
QOR_API int qor_stream_read_some(qor_stream *stream, void *buf, int count);

/* Takes the byte c back, so that the next read returns it first. Returns c
 * on success; -1 when c is not a byte value from 0 to 255 (the end-of-file
 * value -1 included) or stream is null (EINVAL), or when
 * QOR_STREAM_PUSHBACK_SIZE bytes taken back are still waiting to be read
 * again (ENOBUFS): a read that takes some of them makes room for as many. */
QOR_API int qor_stream_ungetc(qor_stream *stream, int c);

/* Returns 0 while every read of the source has succeeded, otherwise the
 * errno value of the failure that ended it; EINVAL for a null stream. */
QOR_API int qor_stream_error(const qor_stream *stream);

/* Releases the stream, and closes its descriptor when it opened the file
 * itself. A stream over a seekable descriptor of the caller's leaves fd at
 * the offset at which it was opened, plus the bytes it handed out, minus
 * the bytes handed back, but never before the opening offset. When the
 * bytes handed back are the last ones it handed out, that is where its next
 * read would have begun; bytes handed back that never came from fd cannot
 * go back into it, and count all the same. A descriptor that cannot
 * seek (a pipe, socket or terminal) cannot take back what the stream read
 * ahead: those bytes, and any still pushed back, are lost to the caller when
 * the stream closes. To hand such a stream on, read on through the stream
 * (qor_stream_read_some passes bytes on as they come) instead of from fd.
 * Returns 0, or -1 with errno set when closing the descriptor failed (the
 * stream is released anyway), when stream is null (EINVAL), or when called
 * from the stream's own read function (EBUSY: nothing is released). */
QOR_API int qor_stream_close(qor_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
