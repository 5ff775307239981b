/* SPDX-License-Identifier: MIT */
/* Tells, for each file named on the command line, whether it begins with a
 * JPEG image. The worked example of the API: open a stream, probe it, and
 * the stream still holds every byte for whoever reads it next. */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    int status = 0;
    int i;

    for (i = 1; i < argc; i++) {
        qor_stream *stream = qor_stream_file_open(argv[i]);
        if (!stream) {
            fprintf(stderr, "probe_files: %s: %s\n", argv[i], strerror(errno));
            status = 2;
            continue;
        }
        if (jpg_validate(stream) == 0)
            printf("%s: JPEG\n", argv[i]);
        else if (qor_stream_error(stream) != 0) {
            fprintf(stderr, "probe_files: %s: %s\n", argv[i], strerror(qor_stream_error(stream)));
            status = 2;
        } else
            printf("%s: not JPEG\n", argv[i]);
        qor_stream_close(stream);
    }
    return status;
}
