/* SPDX-License-Identifier: MIT */
/*
 * probe_stdio [FILE]...: a stream over a caller's own source. Each FILE,
 * or standard input when there is none or for "-", is opened as a stdio
 * FILE, wrapped in a callback stream, probed, and then read on to its end
 * through the same stream, which still holds every byte. Prints
 * "NAME: JPEG, size N" or "NAME: not JPEG, size N", N counting every byte
 * of the input. Exit status: 0 all JPEG, 1 some not JPEG, 2 trouble.
 */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* The callback's contract: 1 to count bytes stored, 0 at the end, -1 with
 * errno set on failure. */
static int read_file(void *user, void *buf, int count)
{
    FILE *file = (FILE *)user;
    size_t n;

    errno = 0;
    n = fread(buf, 1, (size_t)count, file);
    if (n > 0)
        return (int)n;
    if (!ferror(file))
        return 0;
    if (errno == EINTR)
        clearerr(file); /* the stream calls again: let fread read again */
    else if (errno == 0)
        errno = EIO;
    return -1;
}

/* Reads the stream to its end; returns the number of bytes (a long long,
 * so that a file past 2 GiB counts on a 32-bit machine too), or -1 on
 * failure. */
static long long count_bytes(qor_stream *stream)
{
    char block[4096];
    long long total = 0;
    int n;

    while ((n = qor_stream_read(stream, block, (int)sizeof block)) > 0)
        total += n;
    return n < 0 ? -1 : total;
}

/* Probes one file and reads on; returns its exit status. */
static int probe(const char *name, FILE *file)
{
    qor_stream *stream = qor_stream_callback_open(read_file, file);
    int jpeg;
    long long size;

    if (!stream) {
        fprintf(stderr, "probe_stdio: %s: %s\n", name, strerror(errno));
        return 2;
    }
    jpeg = jpg_validate(stream) == 0;
    size = count_bytes(stream);
    if (size < 0)
        fprintf(stderr, "probe_stdio: %s: %s\n", name, strerror(qor_stream_error(stream)));
    else
        printf("%s: %s, size %lld\n", name, jpeg ? "JPEG" : "not JPEG", size);
    qor_stream_close(stream);
    if (size < 0)
        return 2;
    return jpeg ? 0 : 1;
}

static int probe_named(const char *name)
{
    FILE *file;
    int status;

    if (strcmp(name, "-") == 0)
        return probe(name, stdin);
    file = fopen(name, "rb");
    if (!file) {
        fprintf(stderr, "probe_stdio: %s: %s\n", name, strerror(errno));
        return 2;
    }
    status = probe(name, file);
    fclose(file);
    return status;
}

int main(int argc, char **argv)
{
    int status = argc > 1 ? 0 : probe_named("-");
    int i;

    for (i = 1; i < argc; i++) {
        int one = probe_named(argv[i]);
        if (one > status)
            status = one;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "probe_stdio: write error: %s\n", strerror(errno));
        status = 2;
    }
    return status;
}
