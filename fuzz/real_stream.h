/* SPDX-License-Identifier: MIT */
// The real stream layer as the fuzz target links it: compiled a second time
// with every public name given the prefix real_, so that the target's own
// stand-in can take the plain names, sit between the probe and the real
// layer, and inject faults.
#ifndef QOR_FUZZ_REAL_STREAM_H
#define QOR_FUZZ_REAL_STREAM_H

#include <stddef.h>

extern "C" {
struct real_qor_stream;
real_qor_stream *real_qor_stream_memory_open(const void *data, size_t size);
real_qor_stream *real_qor_stream_fd_open(int fd);
real_qor_stream *real_qor_stream_callback_open(int (*read)(void *user, void *buf, int count),
                                               void *user);
int real_qor_stream_read(real_qor_stream *stream, void *buf, int count);
int real_qor_stream_read_some(real_qor_stream *stream, void *buf, int count);
int real_qor_stream_ungetc(real_qor_stream *stream, int c);
int real_qor_stream_error(const real_qor_stream *stream);
int real_qor_stream_close(real_qor_stream *stream);
int real_qor_stream_peek(real_qor_stream *stream, const unsigned char **bytes);
void real_qor_stream_consume(real_qor_stream *stream, int n);
}

#endif
