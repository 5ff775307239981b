/* SPDX-License-Identifier: MIT */
/* Writes JPEG photos for the structure check's benchmarks, with libjpeg:
 * images of a busy scene (gradients, rings and noise, so that the
 * entropy-coded data is dense, as a photo's is). With three arguments,
 * four of WIDTHxHEIGHT, as baseline.jpg, progressive.jpg, restarts.jpg (a
 * restart interval of one MCU row) and optimised.jpg in DIR. With COUNT,
 * a set of photos: COUNT of them, 0.jpg to COUNT-1.jpg, the four kinds in
 * turn, their sizes in even steps from WIDTHxHEIGHT to TO_WIDTHxTO_HEIGHT.
 *
 * usage: make_photos DIR WIDTH HEIGHT [COUNT TO_WIDTH TO_HEIGHT] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_encode.h"

enum mode { baseline, progressive, restarts, optimised };

static void draw_row(unsigned char *row, int width, int y, unsigned *seed)
{
    int x;

    for (x = 0; x < width; x++) {
        int dx = x - width / 2, dy = y - width / 3;
        int ring = ((dx * dx + dy * dy) / 4000) % 7;
        int noise;
        *seed = *seed * 1103515245u + 12345u;
        noise = (int)(*seed >> 25);
        row[3 * x] = (unsigned char)(x * 255 / width + ring * 9 + noise / 8);
        row[3 * x + 1] = (unsigned char)(y * 7 + noise / 4);
        row[3 * x + 2] = (unsigned char)(ring * 30 + noise / 2);
    }
}

struct photo {
    int width;
    unsigned seed;
};

static void draw(void *user, unsigned char *row, int y)
{
    struct photo *photo = user;

    draw_row(row, photo->width, y, &photo->seed);
}

static int write_photo(const char *path, int width, int height, enum mode mode)
{
    struct photo photo = {width, 1};
    struct jpeg_encoding encoding = {0};
    unsigned long size = 0;
    unsigned char *jpeg;
    FILE *out;
    int written;

    encoding.width = width;
    encoding.height = height;
    encoding.components = 3;
    encoding.quality = 85;
    encoding.progressive = mode == progressive;
    encoding.restart_rows = mode == restarts;
    encoding.optimise = mode == optimised;
    encoding.draw = draw;
    encoding.user = &photo;
    jpeg = jpeg_encode(&encoding, &size);
    out = fopen(path, "wb");
    written = jpeg && out && fwrite(jpeg, 1, size, out) == size;
    free(jpeg);
    if (out && fclose(out) != 0)
        written = 0;
    if (!written)
        perror(path);
    return written ? 0 : 1;
}

static int write_kinds(const char *dir, int width, int height)
{
    static const char *const names[] = {"baseline", "progressive", "restarts", "optimised"};
    char path[4096];
    int i;

    for (i = 0; i < 4; i++) {
        snprintf(path, sizeof path, "%s/%s.jpg", dir, names[i]);
        if (write_photo(path, width, height, (enum mode)i) != 0)
            return 1;
    }
    return 0;
}

/* Photo i of count, between the sizes from and to. */
static int step(int from, int to, int i, int count)
{
    return count > 1 ? from + (to - from) * i / (count - 1) : from;
}

static int write_set(const char *dir, int count, const int from[2], const int to[2])
{
    char path[4096];
    int i;

    for (i = 0; i < count; i++) {
        snprintf(path, sizeof path, "%s/%d.jpg", dir, i);
        if (write_photo(path, step(from[0], to[0], i, count), step(from[1], to[1], i, count),
                        (enum mode)(i % 4)) != 0)
            return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    int from[2], to[2];

    if (argc != 4 && argc != 7) {
        fprintf(stderr, "usage: make_photos DIR WIDTH HEIGHT [COUNT TO_WIDTH TO_HEIGHT]\n");
        return 2;
    }
    from[0] = atoi(argv[2]);
    from[1] = atoi(argv[3]);
    if (argc == 4)
        return write_kinds(argv[1], from[0], from[1]);
    to[0] = atoi(argv[5]);
    to[1] = atoi(argv[6]);
    return write_set(argv[1], atoi(argv[4]), from, to);
}
