/* SPDX-License-Identifier: MIT */
/* The floor that qor-probe --check is measured against on photos: for each
 * FILE, open(2), read(2) into one page-aligned buffer of 128 KiB to the
 * end, close(2). Prints the bytes read in all, so that a run that read
 * less than the files hold shows.
 *
 * usage: read_floor FILE... */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { chunk = 128 * 1024, page = 4096 };

/* Bytes read from path, or -1. */
static long long read_to_end(const char *path, unsigned char *buffer)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    long long total = 0;
    ssize_t n;

    if (fd < 0)
        return -1;
    while ((n = read(fd, buffer, chunk)) > 0)
        total += n;
    close(fd);
    return n == 0 ? total : -1;
}

int main(int argc, char **argv)
{
    unsigned char *buffer = aligned_alloc(page, chunk);
    long long total = 0;
    int i;

    if (buffer == NULL)
        return 2;
    for (i = 1; i < argc; i++) {
        long long n = read_to_end(argv[i], buffer);
        if (n < 0) {
            perror(argv[i]);
            return 1;
        }
        total += n;
    }
    printf("%lld\n", total);
    free(buffer);
    return 0;
}
