/* SPDX-License-Identifier: MIT */
/* Times the structure check on files against reading them and against
 * decoding them. Each way goes over all the files, once untimed to warm
 * the caches, then ROUNDS rounds with the ways in turn, so that a change in
 * the machine's load falls on all of them alike. One line per timed round:
 *     WAY <tab> MICROSECONDS
 * The ways:
 *   check   - qor_stream_file_open, jpg_check, qor_stream_close;
 *   read4k  - open, read(2) of 4 KiB at a time to the end, close;
 *   read64k - the same with 64 KiB;
 *   decode  - libjpeg's full decode from a stdio FILE.
 * Every check must answer whole and every decode succeed, or it fails.
 *
 * usage: check_time ROUNDS FILE... */
#define _POSIX_C_SOURCE 200809L
#include "bench_files.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <jpeglib.h>

static int check_file(const char *path)
{
    qor_stream *stream = qor_stream_file_open(path);
    int answer;

    if (!stream)
        return -1;
    answer = jpg_check(stream);
    qor_stream_close(stream);
    return answer == JPG_WHOLE ? 0 : -1;
}

static int read_file(const char *path, size_t size)
{
    static unsigned char buffer[65536];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n;

    if (fd < 0)
        return -1;
    while ((n = read(fd, buffer, size)) > 0)
        ;
    close(fd);
    return n == 0 ? 0 : -1;
}

struct trap {
    struct jpeg_error_mgr manager;
    jmp_buf jump;
};

static void trap_exit(j_common_ptr info)
{
    longjmp(((struct trap *)info->err)->jump, 1);
}

static int decode_file(const char *path)
{
    static JSAMPLE row[3 * 65536];
    struct jpeg_decompress_struct info;
    struct trap trap;
    FILE *in = fopen(path, "rb");

    if (!in)
        return -1;
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = trap_exit;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        fclose(in);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, in);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1];
        rows[0] = row;
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    fclose(in);
    return 0;
}

static const char *const ways[] = {"check", "read4k", "read64k", "decode"};

static int run(int way, const char *path)
{
    switch (way) {
    case 0:
        return check_file(path);
    case 1:
        return read_file(path, 4096);
    case 2:
        return read_file(path, 65536);
    default:
        return decode_file(path);
    }
}

int main(int argc, char **argv)
{
    int rounds, round, way, i;

    if (argc < 3) {
        fprintf(stderr, "usage: check_time ROUNDS FILE...\n");
        return 2;
    }
    rounds = atoi(argv[1]);
    for (round = -1; round < rounds; round++) {
        for (way = 0; way < 4; way++) {
            double start = now_us();
            for (i = 2; i < argc; i++) {
                if (run(way, argv[i]) != 0) {
                    fprintf(stderr, "check_time: %s: %s failed\n", argv[i], ways[way]);
                    return 1;
                }
            }
            if (round >= 0)
                printf("%s\t%.0f\n", ways[way], now_us() - start);
        }
    }
    return 0;
}
