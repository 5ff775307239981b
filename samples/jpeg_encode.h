/* SPDX-License-Identifier: MIT */
/*
 * libjpeg's encoder as the sample generator, the tests and the benchmarks
 * use it: an image, given whole or drawn row by row, encoded into memory at
 * libjpeg's defaults and a quality, with the choices that they vary.
 */
#ifndef QOR_JPEG_ENCODE_H
#define QOR_JPEG_ENCODE_H

#ifdef __cplusplus
extern "C" {
#endif

struct jpeg_compress_struct;

/* Stores row y of the image, width * components bytes, at row. */
typedef void (*jpeg_draw_fn)(void *user, unsigned char *row, int y);

struct jpeg_encoding {
    int width, height;
    int components; /* 1: greyscale, 3: RGB, 4: CMYK */
    int quality;    /* libjpeg's scale, 1 to 100 */
    int progressive;
    int optimise;              /* Huffman tables made for the image */
    int arithmetic;            /* arithmetic coding rather than Huffman's */
    int full_chroma;           /* 4:4:4 rather than libjpeg's 4:2:0 */
    unsigned restart_interval; /* MCUs between restart markers; 0: none */
    int restart_rows;          /* or MCU rows between them; 0: none */
    /* A marker segment (code JPEG_APP0 + n or JPEG_COM) written after the
     * JFIF segment, when marker_size is not 0. */
    int marker;
    const unsigned char *marker_data;
    unsigned marker_size;
    /* The pixels, row after row; or, when null, draw(user, ...) makes
     * each row. */
    const unsigned char *pixels;
    jpeg_draw_fn draw;
    void *user;
    /* When set, called once the choices above are made, before the
     * encoding starts: for choices of libjpeg's that these do not name
     * (sampling factors, a scan script). */
    void (*tune)(struct jpeg_compress_struct *info);
};

/* Encodes the image, and returns its bytes in a block from malloc, their
 * number in *size. libjpeg's own error handler ends the program when the
 * encoder fails. */
unsigned char *jpeg_encode(const struct jpeg_encoding *encoding, unsigned long *size);

#ifdef __cplusplus
}

#include <cstdlib>
#include <vector>

// The bytes that jpeg_encode makes, for a C++ caller.
inline std::vector<unsigned char> jpeg_encoded(const jpeg_encoding &encoding)
{
    unsigned long size = 0;
    unsigned char *out = jpeg_encode(&encoding, &size);
    std::vector<unsigned char> bytes(out, out + size);
    std::free(out);
    return bytes;
}
#endif

#endif
