/* SPDX-License-Identifier: MIT */
/* Times the checker fed a piece at a time against one call of
 * jpg_check_buffer over the same bytes, on files read into memory first.
 * Each way goes over all the files, once untimed to warm the caches, then
 * ROUNDS rounds with the ways in turn, so that a change in the machine's
 * load falls on all of them alike. In a round each way but feed1 checks
 * each file 16 times in a row, so that a round of a fast way lasts long
 * enough to time, and the file's bytes are in the cache, as bytes that
 * have just arrived from a socket are. One line per timed round, the time
 * of one pass over the files:
 *     WAY <tab> MICROSECONDS
 * The ways:
 *   buffer  - jpg_check_buffer over the whole file;
 *   feed64k - jpg_checker_init, jpg_checker_feed of 64 KiB pieces, each
 *             answer looked at, jpg_checker_finish;
 *   feed4k  - the same with 4 KiB pieces;
 *   feed1   - the same with pieces of one byte.
 * Every way must answer whole, or it fails.
 *
 * usage: checker_time ROUNDS FILE... */
#define _POSIX_C_SOURCE 200809L
#include "bench_files.h"

#include <qor/jpg.h>

#include <stdio.h>
#include <stdlib.h>

/* The bytes in pieces of `piece`, stopping at the first final answer. */
static int feed(const struct file *file, size_t piece)
{
    jpg_checker checker;
    size_t at = 0;
    int answer = JPG_NEED_MORE;

    jpg_checker_init(&checker);
    while (at < file->size && answer == JPG_NEED_MORE) {
        size_t n = file->size - at < piece ? file->size - at : piece;
        answer = jpg_checker_feed(&checker, file->bytes + at, n);
        at += n;
    }
    return jpg_checker_finish(&checker);
}

static const char *const ways[] = {"buffer", "feed64k", "feed4k", "feed1"};
static const size_t pieces[] = {0, 65536, 4096, 1};
static const int passes[] = {16, 16, 16, 1};
#define WAYS (sizeof ways / sizeof ways[0])

static int run(size_t way, const struct file *file)
{
    if (way == 0)
        return jpg_check_buffer(file->bytes, file->size);
    return feed(file, pieces[way]);
}

int main(int argc, char **argv)
{
    struct file *files;
    int rounds, round, i;
    size_t way;

    if (argc < 3) {
        fprintf(stderr, "usage: checker_time ROUNDS FILE...\n");
        return 2;
    }
    rounds = atoi(argv[1]);
    files = calloc((size_t)argc, sizeof *files);
    if (!files)
        return 1;
    for (i = 2; i < argc; i++) {
        if (load_file(argv[i], &files[i]) != 0) {
            fprintf(stderr, "checker_time: %s: cannot read it\n", argv[i]);
            return 1;
        }
    }
    for (round = -1; round < rounds; round++) {
        for (way = 0; way < WAYS; way++) {
            double start = now_us();
            int pass;
            for (i = 2; i < argc; i++) {
                for (pass = 0; pass < passes[way]; pass++) {
                    if (run(way, &files[i]) != JPG_WHOLE) {
                        fprintf(stderr, "checker_time: %s: %s is not whole\n", argv[i], ways[way]);
                        return 1;
                    }
                }
            }
            if (round >= 0)
                printf("%s\t%.0f\n", ways[way], (now_us() - start) / passes[way]);
        }
    }
    return 0;
}
