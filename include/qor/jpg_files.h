/* SPDX-License-Identifier: MIT */
/*
 * Many named files in one call: each opened, probed or checked, and closed
 * (jpg_check_files), for a caller that pays for each call it makes, as an
 * interpreter does. Since 1.3 (QOR_1.3).
 */
#ifndef QOR_JPG_FILES_H
#define QOR_JPG_FILES_H

#include <qor/jpg.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What jpg_check_files asks of each file. */
#define JPG_FILES_PROBE 0      /* jpg_validate's question: does it begin with 0xFF 0xD8 */
#define JPG_FILES_CHECK 1      /* jpg_check's walk of its image */
#define JPG_FILES_CHECK_DEEP 2 /* jpg_check_deep's */
/* OR'ed into a check's level: the file check's JPG_REJECT_TRAILING. */
#define JPG_FILES_REJECT_TRAILING 0x100

/* A file's answer, besides JPG_WHOLE to JPG_TOO_LARGE. A probe answers
 * JPG_FILE_JPEG or JPG_NOT_JPEG. */
#define JPG_FILE_JPEG 0        /* probed: the file begins with 0xFF 0xD8 */
#define JPG_FILE_FAILED (-1)   /* opening, fstat or a read failed: error holds its errno */
#define JPG_FILE_NOT_READ (-2) /* refused unread: not_read tells why */

/* Why a file was not read. */
#define JPG_FILE_FIFO 1
#define JPG_FILE_CHARACTER_DEVICE 2
#define JPG_FILE_BLOCK_DEVICE 3
#define JPG_FILE_SOCKET 4
#define JPG_FILE_WRITE_ONLY 5 /* a named descriptor open for writing only */

/* One file's result. */
typedef struct jpg_file_result {
    int32_t answer;   /* a JPG_ answer, JPG_FILE_FAILED or JPG_FILE_NOT_READ */
    int32_t error;    /* JPG_FILE_FAILED: the errno; else 0 */
    int32_t not_read; /* JPG_FILE_NOT_READ: JPG_FILE_FIFO to JPG_FILE_WRITE_ONLY; else 0 */
    int32_t regular;  /* 1 when it is a regular file, whose size is size; else 0 */
    uint64_t size;    /* a regular file's size, from fstat; else 0 */
    uint64_t end;     /* a check: the first image's end, as jpg_file_checker_end gives it; else 0 */
    jpg_damage damage;     /* the deep level's, as jpg_check_file fills it; else all 0 */
    jpg_trailing trailing; /* a check's, as jpg_check_file fills it; else all 0 */
} jpg_file_result;

/* For each of the count names, opens the file, asks of it what level says
 * (JPG_FILES_PROBE, JPG_FILES_CHECK, or JPG_FILES_CHECK_DEEP within
 * memory_limit bytes, 0 meaning JPG_DEEP_MEMORY_DEFAULT), closes it, and
 * fills results[i] for names[i]. A probe answers as jpg_validate does on
 * the file's first bytes. A check reads the file to its end and answers
 * as jpg_check_file does on its bytes from the first, at the structure
 * level or the deep one, with JPG_REJECT_TRAILING when level holds
 * JPG_FILES_REJECT_TRAILING; a regular file is read no further than its
 * size, and not at all past a final answer (the trailing size is then
 * counted to its size), so that one whose first image ends at its size
 * takes no read after the image's.
 *
 * Opening never waits: each file is opened O_RDONLY | O_NONBLOCK |
 * O_NOCTTY | O_CLOEXEC. A FIFO, device or socket may wait for ever or never
 * end, so it is not read (JPG_FILE_NOT_READ) unless its name is a
 * descriptor's, /dev/stdin, /dev/fd/N or /proc/self/fd/N: that one was
 * handed over to be read, and is read, waiting for its bytes, unless the
 * descriptor is open for writing only. Any other file that is not regular
 * is read as it is, so that a folder fails with EISDIR.
 *
 * The probe allocates nothing: the bytes are read into a buffer on the
 * stack (the call takes some 40 KB of it). A check allocates one file
 * checker for the call. Returns 0; -1 with errno EINVAL for another level
 * (or JPG_FILES_REJECT_TRAILING with the probe), or ENOMEM when the
 * checker cannot be had, the results untouched. Calls from different
 * threads at once are fine. */
QOR_API int jpg_check_files(const char *const *names, size_t count, int level, size_t memory_limit,
                            jpg_file_result *results);

/* As jpg_check_files, with the count names laid one after another in
 * names, each ended by a NUL byte ("a.jpg\0b.jpg\0"): one buffer, where a
 * caller such as an interpreter would build an array of pointers a name at
 * a time. */
QOR_API int jpg_check_files_joined(const char *names, size_t count, int level, size_t memory_limit,
                                   jpg_file_result *results);

#ifdef __cplusplus
}
#endif

#endif
