/* SPDX-License-Identifier: MIT */
/* Preloaded into qor-probe by its tests: a read of a file whose name ends
 * in ".fail-at-N" stops short at offset N, and a read at N or past it
 * fails with EIO, as a disk's bad sector does midway through a file. The
 * offset is the descriptor's own, so the shim keeps no state. */
/* pread and pread64 stay two symbols, as the C library has them. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char fail_suffix[] = ".fail-at-";

/* The offset at which reads of fd fail, or -1 for a file that reads well. */
static long long failing_offset(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t size = readlink(link, target, sizeof target - 1);
    if (size < 0)
        return -1;
    target[size] = '\0';
    const char *suffix = strstr(target, fail_suffix);
    if (!suffix)
        return -1;
    return strtoll(suffix + sizeof fail_suffix - 1, NULL, 10);
}

/* How much of a read of count bytes at offset may go through before the
 * failing offset: -1 when none may, and the read fails. */
static ssize_t allowed(long long fail_at, long long offset, size_t count)
{
    if (fail_at < 0)
        return (ssize_t)count;
    if (offset >= fail_at) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)((unsigned long long)(fail_at - offset) < count ? fail_at - offset : (long long)count);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    long long fail_at = failing_offset(fd);
    if (fail_at >= 0) {
        ssize_t room = allowed(fail_at, lseek(fd, 0, SEEK_CUR), count);
        if (room < 0)
            return -1;
        count = (size_t)room;
    }
    return syscall(SYS_read, fd, buffer, count);
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    ssize_t room = allowed(failing_offset(fd), offset, count);
    if (room < 0)
        return -1;
    return syscall(SYS_pread64, fd, buffer, (size_t)room, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    return pread64(fd, buffer, count, (off64_t)offset);
}
