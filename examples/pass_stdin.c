/* SPDX-License-Identifier: MIT */
/*
 * pass_stdin: a filter that probes what flows through it. It says on
 * standard error whether standard input, which may be a pipe or a
 * terminal, begins with a JPEG image, and copies all of it to standard
 * output, the probed bytes included: the probe handed them back to the
 * stream. Each chunk goes out as it arrives: a slow writer is not held
 * back, and one end-of-file from a terminal ends it.
 *
 * Exit status: 0 JPEG, 1 not JPEG, 2 when reading or writing failed. The
 * bytes read before a read failure are written before it is reported; a
 * probe whose read failed gives no verdict.
 */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Writes all n bytes, however many each write(2) takes. Returns 0, or -1
 * with errno set. */
static int write_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return -1;
        bytes += written;
        n -= (size_t)written;
    }
    return 0;
}

/* Copies the rest of the stream to fd, each chunk as soon as it is read.
 * Returns 0, or 2 after saying what failed. */
static int copy_out(qor_stream *in, int fd)
{
    char block[65536];
    int n;

    while ((n = qor_stream_read_some(in, block, (int)sizeof block)) > 0) {
        if (write_all(fd, block, (size_t)n) != 0) {
            fprintf(stderr, "pass_stdin: write error: %s\n", strerror(errno));
            return 2;
        }
    }
    if (n < 0) {
        fprintf(stderr, "pass_stdin: -: %s\n", strerror(qor_stream_error(in)));
        return 2;
    }
    return 0;
}

int main(void)
{
    qor_stream *in = qor_stream_fd_open(STDIN_FILENO);
    int jpeg, status;

    if (!in) {
        fprintf(stderr, "pass_stdin: -: %s\n", strerror(errno));
        return 2;
    }
    jpeg = jpg_validate(in) == 0;
    status = jpeg ? 0 : 1;
    /* When the probe's read failed there is no verdict: copy_out writes the
     * bytes read before the failure, then reports it. */
    if (qor_stream_error(in) == 0 && fputs(jpeg ? "JPEG\n" : "not JPEG\n", stderr) == EOF)
        status = 2;
    if (copy_out(in, STDOUT_FILENO) != 0)
        status = 2;
    qor_stream_close(in);
    return status;
}
