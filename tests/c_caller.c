/* SPDX-License-Identifier: MIT */
/* A C caller of the library: both headers compile as C, and the probe and
 * the stream layer link and work from C. */
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <stdio.h>
#include <string.h>

static int probe_and_read_back(const unsigned char *data, size_t size, int expected)
{
    unsigned char back[8];
    qor_stream *stream = qor_stream_memory_open(data, size);
    int answer, n;

    if (!stream)
        return -1;
    answer = jpg_validate(stream);
    n = qor_stream_read(stream, back, (int)sizeof back);
    qor_stream_close(stream);
    if (answer != expected || n != (int)size || memcmp(back, data, size) != 0)
        return -1;
    return 0;
}

int main(void)
{
    static const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
    static const unsigned char text[] = {'t', 'e', 'x', 't'};

    if (probe_and_read_back(jpeg, sizeof jpeg, 0) != 0 ||
        probe_and_read_back(text, sizeof text, -1) != 0) {
        fputs("c_caller: the probe misbehaved\n", stderr);
        return 1;
    }
    puts("c_caller: ok");
    return 0;
}
