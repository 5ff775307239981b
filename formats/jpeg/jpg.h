/* SPDX-License-Identifier: MIT */
/*
 * The JPEG module's probe: do a stream's next bytes begin a JPEG image?
 */
#ifndef QOR_JPG_H
#define QOR_JPG_H

#include <qor/qor_export.h>
#include <qor/qor_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tells whether the stream's next two bytes are the JPEG start-of-image
 * marker, 0xFF 0xD8. It reads two bytes with one qor_stream_read and hands
 * every byte it got back with qor_stream_ungetc, last first, before it
 * answers, so the stream reads on from where it was, whatever the answer.
 *
 * Returns 0 when those two bytes are 0xFF 0xD8 and both went back, -1
 * otherwise: fewer than two bytes, other bytes, a failed read (nothing is
 * handed back), or a refused push-back (that byte and the ones before it
 * stay consumed). The library's own streams never refuse them: the probe
 * hands back no more bytes than its read took, so they always fit, however
 * many bytes taken back were waiting; only a stream layer of the caller's
 * making, standing in for this one, can refuse one.
 *
 * stream must be an open stream; it is not checked. Different streams may
 * be probed from different threads at once; nobody else may use a stream
 * while it is being probed. */
QOR_API int jpg_validate(qor_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
