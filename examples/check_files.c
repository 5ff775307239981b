/* SPDX-License-Identifier: MIT */
/* Tells, for each file named on the command line, whether it holds a whole
 * JPEG image, one cut short, one with a broken structure, or no JPEG at
 * all; and, after a whole image, how many bytes follow it in the file (the
 * check leaves the stream just past the image's end). Exits 0 when every
 * file is a whole JPEG, 1 when some is not, 2 when some cannot be read. */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* The bytes left in the stream, or -1 if reading them failed. */
static long bytes_left(qor_stream *stream)
{
    unsigned char chunk[4096];
    long count = 0;
    int n;

    while ((n = qor_stream_read_some(stream, chunk, (int)sizeof chunk)) > 0)
        count += n;
    return n < 0 ? -1 : count;
}

static const char *verdict(int answer)
{
    switch (answer) {
    case JPG_WHOLE:
        return "JPEG";
    case JPG_TRUNCATED:
        return "truncated JPEG";
    case JPG_CORRUPT:
        return "corrupt JPEG";
    default:
        return "not JPEG";
    }
}

int main(int argc, char **argv)
{
    int status = 0;
    int i;

    for (i = 1; i < argc; i++) {
        qor_stream *stream = qor_stream_file_open(argv[i]);
        int answer;
        long after = 0;

        if (!stream) {
            fprintf(stderr, "check_files: %s: %s\n", argv[i], strerror(errno));
            status = 2;
            continue;
        }
        answer = jpg_check(stream);
        if (answer == JPG_WHOLE)
            after = bytes_left(stream);
        if (answer == -1 || after < 0) {
            fprintf(stderr, "check_files: %s: %s\n", argv[i], strerror(qor_stream_error(stream)));
            status = 2;
        } else {
            if (after > 0)
                printf("%s: %s, %ld bytes follow\n", argv[i], verdict(answer), after);
            else
                printf("%s: %s\n", argv[i], verdict(answer));
            if (answer != JPG_WHOLE && status == 0)
                status = 1;
        }
        qor_stream_close(stream);
    }
    return status;
}
