/* SPDX-License-Identifier: MIT */
/* Times the deep check against libjpeg's full decode of the same bytes, in
 * one process, on files read into memory first. Each way goes over all the
 * files, once untimed to warm the caches, then ROUNDS rounds with the ways
 * in turn, so that a change in the machine's load falls on all of them
 * alike. One line per timed round, the time of one pass over the files:
 *     WAY <tab> MICROSECONDS
 * The ways:
 *   structure - jpg_check_buffer, the structure level, for scale;
 *   deep      - jpg_check_buffer_deep over the whole file;
 *   deep64k   - one jpg_deep_checker, reset for each file and fed 64 KiB
 *               pieces, each answer looked at, then finished;
 *   decode    - libjpeg's full decode from memory (jpeg_mem_src): the
 *               header, start_decompress, every scanline, finish;
 *   coefficients - libjpeg's entropy decoding alone: the header,
 *               jpeg_read_coefficients (into an array of the whole image's
 *               coefficients), finish.
 * Every check must answer whole and every decode succeed, or it fails.
 *
 * usage: deep_time ROUNDS FILE... */
#define _POSIX_C_SOURCE 200809L
#include "bench_files.h"

#include <qor/jpg.h>

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

/* The bytes in pieces of 64 KiB, stopping at the first final answer. */
static int feed(jpg_deep_checker *checker, const struct file *file)
{
    size_t at = 0;
    int answer = JPG_NEED_MORE;

    jpg_deep_checker_reset(checker);
    while (at < file->size && answer == JPG_NEED_MORE) {
        size_t n = file->size - at < 65536 ? file->size - at : 65536;
        answer = jpg_deep_checker_feed(checker, file->bytes + at, n);
        at += n;
    }
    return jpg_deep_checker_finish(checker);
}

struct trap {
    struct jpeg_error_mgr manager;
    jmp_buf jump;
};

static void trap_exit(j_common_ptr info)
{
    longjmp(((struct trap *)info->err)->jump, 1);
}

/* The full decode with ROW, or with no ROW the coefficients alone. */
static int decode(const struct file *file, JSAMPLE *row)
{
    struct jpeg_decompress_struct info;
    struct trap trap;

    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = trap_exit;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file->bytes, (unsigned long)file->size);
    jpeg_read_header(&info, TRUE);
    if (row) {
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[1];
            rows[0] = row;
            jpeg_read_scanlines(&info, rows, 1);
        }
    } else {
        jpeg_read_coefficients(&info);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

enum way { structure, deep, deep64k, decoding, coefficients, ways };
static const char *const way_names[] = {"structure", "deep", "deep64k", "decode", "coefficients"};

struct tools {
    jpg_deep_checker *checker;
    JSAMPLE *row;
};

/* 0 when the way finds the file whole (or decodes it), -1 otherwise. */
static int run(enum way way, const struct file *file, const struct tools *tools)
{
    switch (way) {
    case structure:
        return jpg_check_buffer(file->bytes, file->size) == JPG_WHOLE ? 0 : -1;
    case deep:
        return jpg_check_buffer_deep(file->bytes, file->size, 0, NULL) == JPG_WHOLE ? 0 : -1;
    case deep64k:
        return feed(tools->checker, file) == JPG_WHOLE ? 0 : -1;
    case decoding:
        return decode(file, tools->row);
    default:
        return decode(file, NULL);
    }
}

int main(int argc, char **argv)
{
    struct file *files;
    struct tools tools;
    int rounds, round, i;
    enum way way;

    if (argc < 3) {
        fprintf(stderr, "usage: deep_time ROUNDS FILE...\n");
        return 2;
    }
    rounds = atoi(argv[1]);
    files = calloc((size_t)argc, sizeof *files);
    /* A row of the widest image libjpeg takes, four samples a pixel. */
    tools.row = malloc((size_t)4 * JPEG_MAX_DIMENSION);
    tools.checker = jpg_deep_checker_new(0);
    if (!files || !tools.row || !tools.checker) {
        fprintf(stderr, "deep_time: out of memory\n");
        return 1;
    }
    for (i = 2; i < argc; i++) {
        if (load_file(argv[i], &files[i]) != 0) {
            fprintf(stderr, "deep_time: %s: cannot read it\n", argv[i]);
            return 1;
        }
    }
    for (round = -1; round < rounds; round++) {
        for (way = structure; way < ways; way++) {
            double start = now_us();
            for (i = 2; i < argc; i++) {
                if (run(way, &files[i], &tools) != 0) {
                    fprintf(stderr, "deep_time: %s: %s does not find it whole\n", argv[i],
                            way_names[way]);
                    return 1;
                }
            }
            if (round >= 0)
                printf("%s\t%.0f\n", way_names[way], now_us() - start);
        }
    }
    jpg_deep_checker_free(tools.checker);
    return 0;
}
