/* SPDX-License-Identifier: MIT */
/* Runs one kind of probe COUNT times over a small memory input, as a
 * caller linked against libqor.so would, for callgrind (or qemu-ppc's log of
 * executed instructions) to count: run it with two counts, and the
 * difference in instructions over the difference in counts is the cost of
 * one probe, calls through the PLT and the caller's loop included. Plain C
 * with no other dependency, so that a cross build can count too.
 *
 * usage: probe_count qor|stdio COUNT jpeg|other|one */
#define _POSIX_C_SOURCE 200809L
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include "stdio_probe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    unsigned char data[4] = {0xFF, 0xD8, 0xFF, 0xE0};
    size_t size = sizeof data;
    long count, i;
    int answers = 0;

    if (argc != 4)
        return 2;
    count = strtol(argv[2], NULL, 10);
    if (strcmp(argv[3], "other") == 0)
        memcpy(data, "\x89PNG", 4);
    else if (strcmp(argv[3], "one") == 0)
        size = 1;

    if (strcmp(argv[1], "qor") == 0) {
        qor_stream *stream = qor_stream_memory_open(data, size);
        for (i = 0; i < count; i++)
            answers += jpg_validate(stream);
        qor_stream_close(stream);
    } else {
        FILE *file = fmemopen(data, size, "r");
        for (i = 0; i < count; i++)
            answers += stdio_probe(file);
        fclose(file);
    }
    printf("%d\n", answers);
    return 0;
}
