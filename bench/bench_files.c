/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L
#include "bench_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Sizes a file by seeking to its end, then reads it in one call into a buffer the caller frees;
   timings are differences of two clock readings. */
int load_file(const char *path, struct file *file)
{
    FILE *in = fopen(path, "rb");
    long size;

    if (!in)
        return -1;
    if (fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0 || fseek(in, 0, SEEK_SET) != 0) {
        fclose(in);
        return -1;
    }
    file->size = (size_t)size;
    /* An empty file still asks for one byte, since malloc(0) may return NULL, which the next test
       takes as failure. */
    file->bytes = malloc(file->size ? file->size : 1);
    if (!file->bytes || fread(file->bytes, 1, file->size, in) != file->size) {
        fclose(in);
        return -1;
    }
    fclose(in);
    return 0;
}

double now_us(void)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    /* 2 s and 500000 ns give 2000500. */
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}
