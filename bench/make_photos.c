/* SPDX-License-Identifier: MIT */
/* Writes large JPEG photos for the structure check's benchmark, with
 * libjpeg: WIDTHxHEIGHT images of a busy scene (gradients, rings and
 * noise, so that the entropy-coded data is dense, as a photo's is), as
 * baseline.jpg, progressive.jpg, restarts.jpg (a restart interval of one
 * MCU row) and optimised.jpg in DIR.
 *
 * usage: make_photos DIR WIDTH HEIGHT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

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

static int write_photo(const char *path, int width, int height, enum mode mode)
{
    struct jpeg_compress_struct info;
    struct jpeg_error_mgr errors;
    unsigned char *row = malloc((size_t)width * 3);
    unsigned seed = 1;
    FILE *out = fopen(path, "wb");

    if (!out || !row) {
        perror(path);
        free(row);
        if (out)
            fclose(out);
        return 1;
    }
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = (JDIMENSION)width;
    info.image_height = (JDIMENSION)height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    if (mode == progressive)
        jpeg_simple_progression(&info);
    if (mode == restarts)
        info.restart_in_rows = 1;
    if (mode == optimised)
        info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1];
        rows[0] = row;
        draw_row(row, width, (int)info.next_scanline, &seed);
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    free(row);
    return fclose(out) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    static const char *const names[] = {"baseline", "progressive", "restarts", "optimised"};
    char path[4096];
    int i;

    if (argc != 4) {
        fprintf(stderr, "usage: make_photos DIR WIDTH HEIGHT\n");
        return 2;
    }
    for (i = 0; i < 4; i++) {
        snprintf(path, sizeof path, "%s/%s.jpg", argv[1], names[i]);
        if (write_photo(path, atoi(argv[2]), atoi(argv[3]), (enum mode)i) != 0)
            return 1;
    }
    return 0;
}
