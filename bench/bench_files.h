/* SPDX-License-Identifier: MIT */
/* What the timing programs share: a file's bytes read into memory, and the
 * clock they read. */
#ifndef QOR_BENCH_FILES_H
#define QOR_BENCH_FILES_H

#include <stddef.h>

struct file {
    unsigned char *bytes;
    size_t size;
};

/* Reads the whole file at path into a new buffer. Returns 0, or -1 when it
 * cannot be opened, read or held. */
int load_file(const char *path, struct file *file);

/* The monotonic clock, in microseconds. */
double now_us(void);

#endif
