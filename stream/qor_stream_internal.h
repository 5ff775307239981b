/* SPDX-License-Identifier: MIT */
/*
 * The stream layer's interface inside the library: a stream's buffered
 * bytes in place, for a reader that scans them without copying. Neither
 * exported nor installed.
 */
#ifndef QOR_STREAM_INTERNAL_H
#define QOR_STREAM_INTERNAL_H

#include <qor/qor_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stream's next bytes, in place: stores in *bytes a pointer to them and
 * returns how many there are, at least 1; when the stream holds none it reads
 * its source once first. Returns 0 at the end and -1 on failure, with the
 * same errors and the same sticky failure as qor_stream_read_some. The bytes
 * stay valid until the next call on the stream. */
int qor_stream_peek(qor_stream *stream, const unsigned char **bytes);
/* Consumes the first n bytes of those the last qor_stream_peek returned
 * (0 <= n <= that count). */
void qor_stream_consume(qor_stream *stream, int n);

#ifdef __cplusplus
}
#endif

#endif
