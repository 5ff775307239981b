/* SPDX-License-Identifier: MIT */
/* The deep check as a command, for scripts/bench to time beside the tools
 * people check photos with where qor-probe has no --check=deep: each FILE
 * read whole into one buffer (read(2) of 128 KiB at a time, the buffer
 * grown to fit) and checked with jpg_check_buffer_deep. Prints the number
 * of files that are whole; exits 0 when all are, 1 otherwise.
 *
 * usage: deep_files FILE... */
#define _POSIX_C_SOURCE 200809L
#include <qor/jpg.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct buffer {
    unsigned char *bytes;
    size_t size, capacity;
};

/* The file's bytes into *buffer; 0, or -1 when it cannot be read. */
static int read_whole(const char *path, struct buffer *buffer)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = 0;

    if (fd < 0)
        return -1;
    buffer->size = 0;
    do {
        buffer->size += (size_t)n;
        if (buffer->capacity - buffer->size < 131072) {
            size_t capacity = buffer->capacity * 2 + 131072;
            unsigned char *bytes = realloc(buffer->bytes, capacity);
            if (!bytes) {
                close(fd);
                return -1;
            }
            buffer->bytes = bytes;
            buffer->capacity = capacity;
        }
        n = read(fd, buffer->bytes + buffer->size, 131072);
    } while (n > 0);
    close(fd);
    return n == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    struct buffer buffer;
    int whole = 0, i;

    memset(&buffer, 0, sizeof buffer);
    for (i = 1; i < argc; i++) {
        if (read_whole(argv[i], &buffer) != 0) {
            fprintf(stderr, "deep_files: %s: cannot read it\n", argv[i]);
            continue;
        }
        if (jpg_check_buffer_deep(buffer.bytes, buffer.size, 0, NULL) == JPG_WHOLE)
            whole++;
    }
    free(buffer.bytes);
    printf("%d\n", whole);
    return whole == argc - 1 ? 0 : 1;
}
