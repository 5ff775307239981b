/* SPDX-License-Identifier: MIT */
/*
 * A libjpeg data source that reads a qor_stream, as jpeg_stdio_src reads a
 * FILE: probe the stream with jpg_validate, then hand the same stream to
 * libjpeg, which decodes from the first byte, even on a pipe.
 */
#ifndef QOR_JPEG_SOURCE_H
#define QOR_JPEG_SOURCE_H

#include <qor/qor_stream.h>

/* jpeglib.h needs size_t and FILE declared before it. */
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes stream the data source of info, which must have been created with
 * jpeg_create_decompress; call it before jpeg_read_header. The caller keeps
 * owning stream and closes it after jpeg_destroy_decompress. The source
 * takes what qor_stream_read_some gives, so libjpeg decodes as the bytes
 * arrive. A stream that ends before any byte stops libjpeg with
 * JERR_INPUT_EMPTY; one that ends inside the image gets a warning and an
 * end-of-image marker, as libjpeg's own sources do; a read that fails stops
 * it with JERR_FILE_READ, and qor_stream_error(stream) tells why. The
 * source reads ahead: bytes after the image may be consumed from stream. */
void qor_jpeg_source(j_decompress_ptr info, qor_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
