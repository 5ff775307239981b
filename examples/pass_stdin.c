/* SPDX-License-Identifier: MIT */
/* Probes standard input, which may be a pipe, says on standard error
 * whether it begins with a JPEG image, and then copies all of it to
 * standard output: the probe handed its two bytes back to the stream. */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <stdio.h>
#include <unistd.h>

int main(void)
{
    char block[65536];
    int n, jpeg;
    qor_stream *in = qor_stream_fd_open(STDIN_FILENO);

    if (!in)
        return 2;
    jpeg = jpg_validate(in) == 0;
    fputs(jpeg ? "JPEG\n" : "not JPEG\n", stderr);
    /* The stream still holds every byte, 0xFF 0xD8 included. */
    while ((n = qor_stream_read(in, block, (int)sizeof block)) > 0)
        fwrite(block, 1, (size_t)n, stdout);
    qor_stream_close(in);
    return n < 0 ? 2 : !jpeg;
}
