/* SPDX-License-Identifier: MIT */
#include "jpeg_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* After stdio.h, which it needs. */
#include <jpeglib.h>

/* Encodes one image into memory through libjpeg. jpeg_encode creates the compressor and its memory
   destination, has set_up turn the jpeg_encoding into libjpeg's parameters, then feeds the image
   one row at a time, each copied by copy_row or drawn by the caller's function. libjpeg fixes the
   order of the steps: parameters before jpeg_start_compress, a marker after it but before the
   first row. */
static void set_up(struct jpeg_compress_struct *info, const struct jpeg_encoding *encoding)
{
    info->image_width = (JDIMENSION)encoding->width;
    info->image_height = (JDIMENSION)encoding->height;
    info->input_components = encoding->components;
    info->in_color_space = encoding->components == 1   ? JCS_GRAYSCALE
                           : encoding->components == 4 ? JCS_CMYK
                                                       : JCS_RGB;
    /* Picks its defaults by in_color_space, so that is set first; it also resets the parameters,
       so each choice below has to follow it. */
    jpeg_set_defaults(info);
    jpeg_set_quality(info, encoding->quality, TRUE);
    if (encoding->progressive)
        jpeg_simple_progression(info);
    info->optimize_coding = encoding->optimise ? TRUE : FALSE;
    info->arith_code = encoding->arithmetic ? TRUE : FALSE;
    info->restart_interval = encoding->restart_interval;
    /* A positive value wins over restart_interval, which libjpeg then computes from it as the
       encoding starts. */
    info->restart_in_rows = encoding->restart_rows;
    if (encoding->full_chroma)
        info->comp_info[0].h_samp_factor = info->comp_info[0].v_samp_factor = 1;
    if (encoding->tune)
        encoding->tune(info);
}

static void copy_row(const struct jpeg_encoding *encoding, unsigned char *row, int y)
{
    size_t row_size = (size_t)encoding->width * (size_t)encoding->components;

    memcpy(row, encoding->pixels + (size_t)y * row_size, row_size);
}

unsigned char *jpeg_encode(const struct jpeg_encoding *encoding, unsigned long *size)
{
    struct jpeg_compress_struct info;
    struct jpeg_error_mgr errors;
    unsigned char *out = NULL;
    unsigned char *row = malloc((size_t)encoding->width * (size_t)encoding->components);

    if (!row)
        return NULL;
    *size = 0;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, size);
    set_up(&info, encoding);
    jpeg_start_compress(&info, TRUE);
    if (encoding->marker_size)
        jpeg_write_marker(&info, encoding->marker, encoding->marker_data, encoding->marker_size);
    while (info.next_scanline < info.image_height) {
        if (encoding->pixels)
            copy_row(encoding, row, (int)info.next_scanline);
        else
            encoding->draw(encoding->user, row, (int)info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    /* Finishing flushes the last bytes and stores the final out and *size. Destroying the
       compressor leaves out allocated, for the caller to free. */
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    free(row);
    return out;
}
