/* SPDX-License-Identifier: MIT */
/*
 * The JPEG module's probe: does a stream begin with a JPEG image?
 */
#ifndef QOR_JPG_H
#define QOR_JPG_H

#include <qor/qor_export.h>
#include <qor/qor_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tells whether stream begins with the JPEG start-of-image marker, the bytes
 * 0xFF 0xD8. It reads two bytes with one qor_stream_read and hands every byte
 * it got back with qor_stream_ungetc, last first, before it answers, so the
 * stream reads on from where it was, whatever the answer.
 *
 * Returns 0 when the first two bytes are 0xFF 0xD8 and both went back, -1
 * otherwise: fewer than two bytes, other bytes, a failed read (nothing is
 * handed back), or a refused push-back (that byte and the ones before it
 * stay consumed).
 *
 * stream must be an open stream; it is not checked. Different streams may
 * be probed from different threads at once; nobody else may use a stream
 * while it is being probed. */
QOR_API int jpg_validate(qor_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
