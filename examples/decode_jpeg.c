/* SPDX-License-Identifier: MIT */
/*
 * decode_jpeg [FILE]: probes FILE, or standard input when there is none or
 * it is "-", and when it begins with a JPEG image decodes that image with
 * libjpeg from the same stream, which still holds every byte, even on a
 * pipe. Prints "NAME: JPEG WIDTHxHEIGHTxCOMPONENTS" or "NAME: not JPEG".
 * Exit status: 0 decoded, 1 not JPEG, 2 trouble (unreadable input, or an
 * image that libjpeg cannot decode).
 */
#include "qor_jpeg_source.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <jerror.h>

struct decoder {
    struct jpeg_decompress_struct info;
    struct jpeg_error_mgr errors;
    jmp_buf stopped;
};

/* libjpeg's errors end the decoding, not the program. */
static void stop_decoding(j_common_ptr info)
{
    longjmp(((struct decoder *)info->client_data)->stopped, 1);
}

/* Decodes the image at the stream's position, row by row, and prints its
 * size. Returns the exit status. */
static int decode(const char *name, qor_stream *stream)
{
    struct decoder decoder;
    struct jpeg_decompress_struct *info = &decoder.info;
    char message[JMSG_LENGTH_MAX];
    JSAMPARRAY row;

    info->err = jpeg_std_error(&decoder.errors);
    decoder.errors.error_exit = stop_decoding;
    info->client_data = &decoder;
    if (setjmp(decoder.stopped)) {
        const char *reason = message;
        (*decoder.errors.format_message)((j_common_ptr)info, message);
        /* A failed read says more in the stream's own words. */
        if (decoder.errors.msg_code == JERR_FILE_READ && qor_stream_error(stream) != 0)
            reason = strerror(qor_stream_error(stream));
        fprintf(stderr, "decode_jpeg: %s: %s\n", name, reason);
        jpeg_destroy_decompress(info);
        return 2;
    }
    jpeg_create_decompress(info);
    qor_jpeg_source(info, stream);
    jpeg_read_header(info, TRUE);
    jpeg_start_decompress(info);
    row = (*info->mem->alloc_sarray)((j_common_ptr)info, JPOOL_IMAGE,
                                     info->output_width * (JDIMENSION)info->output_components, 1);
    while (info->output_scanline < info->output_height)
        jpeg_read_scanlines(info, row, 1);
    printf("%s: JPEG %ux%ux%d\n", name, info->output_width, info->output_height,
           info->output_components);
    jpeg_finish_decompress(info);
    jpeg_destroy_decompress(info);
    return 0;
}

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "-";
    int from_stdin = strcmp(name, "-") == 0;
    qor_stream *stream;
    int status;

    if (argc > 2) {
        fputs("Usage: decode_jpeg [FILE]\n", stderr);
        return 2;
    }
    stream = from_stdin ? qor_stream_fd_open(STDIN_FILENO) : qor_stream_file_open(name);
    if (!stream) {
        fprintf(stderr, "decode_jpeg: %s: %s\n", name, strerror(errno));
        return 2;
    }
    if (jpg_validate(stream) == 0)
        status = decode(name, stream);
    else if (qor_stream_error(stream) != 0) {
        fprintf(stderr, "decode_jpeg: %s: %s\n", name, strerror(qor_stream_error(stream)));
        status = 2;
    } else {
        printf("%s: not JPEG\n", name);
        status = 1;
    }
    qor_stream_close(stream);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "decode_jpeg: write error: %s\n", strerror(errno));
        status = 2;
    }
    return status;
}
