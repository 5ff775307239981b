/* SPDX-License-Identifier: MIT */
/* Writes the mix of files that scripts/bench probes: COUNT files named 0 to
 * COUNT-1 in DIR, each of 0 to 20 KiB, exactly 30% of them (rounded down)
 * beginning with 0xFF 0xD8 and the rest not. With FOLDERS, the files are
 * a tree instead: FOLDERS folders in DIR, named 0 to FOLDERS-1, which hold
 * COUNT / FOLDERS consecutive files each. Sizes, bytes and which files are
 * JPEG come from a fixed seed, so every run writes the same mix. Prints
 * the number of JPEG files.
 *
 * usage: make_mix DIR COUNT [FOLDERS] */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { largest_file = 20 * 1024, jpeg_percent = 30 };

/* splitmix64: small, fast and the same on every machine. */
static uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static void fill_random(uint64_t *state, unsigned char *bytes, size_t size)
{
    size_t i;

    for (i = 0; i < size; i += 8) {
        uint64_t word = next_random(state);
        memcpy(bytes + i, &word, size - i < 8 ? size - i : 8);
    }
}

/* The bytes of one file; a JPEG one starts with its start-of-image marker
 * and is at least that long, any other never starts with it. */
static size_t make_file(uint64_t *state, int jpeg, unsigned char *bytes)
{
    size_t size = (size_t)(next_random(state) % (largest_file + 1));

    if (jpeg && size < 2)
        size = 2;
    fill_random(state, bytes, size);
    if (jpeg) {
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
    } else if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        bytes[0] = 0;
    }
    return size;
}

static int write_file(const char *path, const unsigned char *bytes, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int ok;

    if (fd < 0)
        return -1;
    ok = write(fd, bytes, size) == (ssize_t)size;
    return close(fd) == 0 && ok ? 0 : -1;
}

/* The path of file i: DIR/i, or in a tree DIR/FOLDER/i; the folder is
 * made when its first file is. */
static int file_path(char *path, size_t size, const char *dir, long i, long per_folder)
{
    if (per_folder == 0) {
        snprintf(path, size, "%s/%ld", dir, i);
        return 0;
    }
    snprintf(path, size, "%s/%ld", dir, i / per_folder);
    if (i % per_folder == 0 && mkdir(path, 0755) != 0)
        return -1;
    snprintf(path, size, "%s/%ld/%ld", dir, i / per_folder, i);
    return 0;
}

int main(int argc, char **argv)
{
    uint64_t state = 20261231; /* the seed */
    unsigned char bytes[largest_file + 8];
    char path[4096];
    long count, folders = 0, per_folder = 0, jpegs, made = 0, i;

    if (argc == 4)
        folders = strtol(argv[3], NULL, 10);
    count = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    if ((argc != 3 && argc != 4) || folders < 0 || folders > count) {
        fputs("usage: make_mix DIR COUNT [FOLDERS]\n", stderr);
        return 2;
    }
    if (folders > 0) {
        per_folder = count / folders;
        count = per_folder * folders;
    }
    jpegs = count * jpeg_percent / 100;
    for (i = 0; i < count; i++) {
        /* Chooses exactly `jpegs` of the files, each set of them alike likely. */
        int jpeg = (long)(next_random(&state) % (uint64_t)(count - i)) < jpegs - made;
        size_t size = make_file(&state, jpeg, bytes);
        made += jpeg;
        if (file_path(path, sizeof path, argv[1], i, per_folder) != 0 ||
            write_file(path, bytes, size) != 0) {
            perror(path);
            return 1;
        }
    }
    printf("%ld\n", made);
    return 0;
}
