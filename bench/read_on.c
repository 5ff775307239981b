/* SPDX-License-Identifier: MIT */
/* Probe then read on: what a decoder after jpg_validate pays to read a
 * whole file through the stream, against read(2) straight from the file.
 * Each run opens FILE, probes it (the stream runs) or not (read(2)), reads
 * it to its end in requests of SIZE bytes, and closes it. The runs go in
 * turn, ROUNDS rounds after one untimed round that warms the page cache,
 * so that a change in the machine's load falls on all alike. One line per
 * timed run, on standard output:
 *     LABEL <tab> NANOSECONDS
 * where LABEL is raw, read or some (read(2), qor_stream_read,
 * qor_stream_read_some) followed by SIZE.
 *
 * usage: read_on FILE ROUNDS SIZE... */
#define _POSIX_C_SOURCE 200809L
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum way { raw, whole, some };
static const char *const way_names[] = {"raw", "read", "some"};

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static long long read_raw(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long long total = 0;
    ssize_t n;
    while ((n = read(fd, buf, (size_t)size)) > 0)
        total += n;
    close(fd);
    return n < 0 ? -1 : total;
}

static long long read_stream(const char *path, char *buf, int size, enum way way)
{
    qor_stream *stream = qor_stream_file_open(path);
    if (!stream)
        return -1;
    jpg_validate(stream);
    long long total = 0;
    int n;
    while ((n = way == whole ? qor_stream_read(stream, buf, size)
                             : qor_stream_read_some(stream, buf, size)) > 0)
        total += n;
    qor_stream_close(stream);
    return n < 0 ? -1 : total;
}

/* One run; its time in ns, or -1 when the file could not be read. */
static long long run(const char *path, char *buf, int size, enum way way)
{
    long long start = now();
    long long got = way == raw ? read_raw(path, buf, size) : read_stream(path, buf, size, way);
    return got < 0 ? -1 : now() - start;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: read_on FILE ROUNDS SIZE...\n");
        return 2;
    }
    const char *path = argv[1];
    int rounds = atoi(argv[2]);
    int largest = 0;
    for (int i = 3; i < argc; i++)
        if (atoi(argv[i]) > largest)
            largest = atoi(argv[i]);
    char *buf = malloc((size_t)largest);
    if (!buf || largest <= 0)
        return 2;
    for (int round = -1; round < rounds; round++)
        for (int i = 3; i < argc; i++)
            for (int way = raw; way <= some; way++) {
                int size = atoi(argv[i]);
                long long ns = run(path, buf, size, (enum way)way);
                if (ns < 0) {
                    perror(path);
                    return 1;
                }
                if (round >= 0)
                    printf("%s%d\t%lld\n", way_names[way], size, ns);
            }
    free(buf);
    return 0;
}
