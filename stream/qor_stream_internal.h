/* SPDX-License-Identifier: MIT */
/*
 * The stream layer's inside, for the library's own code and the tests: its
 * buffer's sizes and two functions that read a stream in place. Neither
 * exported nor installed.
 */
#ifndef QOR_STREAM_INTERNAL_H
#define QOR_STREAM_INTERNAL_H

#include <qor/qor_stream.h>

/* A stream over a descriptor or a read function has a buffer of this many
 * bytes, allocated with it. It reads its source into the buffer up to the
 * next multiple of this size in the source's offset (a seekable
 * descriptor's offset in its file, else the bytes the source has given);
 * a request that reaches that multiple is read straight into the caller's
 * buffer, up to the last multiple it reaches. So every read of the source
 * but the first ends at such a multiple unless the source gives less. */
#define QOR_STREAM_BUFFER_SIZE 16384

/* The first read of the source into the buffer asks for at most this many
 * bytes, and for no more than reach the next multiple of the buffer's size:
 * enough for a probe, so that opening, probing and closing a file costs one
 * short read(2). */
#define QOR_STREAM_FIRST_READ_SIZE 256

#ifdef __cplusplus
extern "C" {
#endif

/* The stream's next bytes, in place: stores in *bytes a pointer to them and
 * returns how many there are, at least 1: the bytes taken back, when there
 * are any (the buffered bytes after them come with a later peek), else the
 * buffered ones; when the stream holds none it reads its source once first.
 * Returns 0 at the end and -1 on failure, with the same errors and the same
 * sticky failure as qor_stream_read_some. The bytes stay valid until the
 * next call on the stream. */
int qor_stream_peek(qor_stream *stream, const unsigned char **bytes);
/* Consumes the first n bytes of those the last qor_stream_peek returned
 * (0 <= n <= that count). */
void qor_stream_consume(qor_stream *stream, int n);

#ifdef __cplusplus
}
#endif

#endif
