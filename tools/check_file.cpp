// SPDX-License-Identifier: MIT
#include "check_file.h"

#include <qor/jpg.h>

#include <cerrno>

#include <unistd.h>

namespace qor_probe {

namespace {

// The page size of every target the tool ships for, or a multiple of it.
constexpr size_t page_size = 4096;

Answer answer_of(int verdict)
{
    switch (verdict) {
    case JPG_WHOLE:
        return {Answer::jpeg, 0};
    case JPG_TRUNCATED:
        return {Answer::truncated, 0};
    case JPG_CORRUPT:
        return {Answer::corrupt, 0};
    default:
        return {Answer::not_jpeg, 0};
    }
}

} // namespace

Answer check_file(int fd)
{
    // On the stack: the same pages for every file, and no allocation.
    alignas(page_size) unsigned char buffer[check_read_size];
    jpg_checker checker;
    jpg_checker_init(&checker);
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {Answer::unreadable, errno};
        if (n == 0)
            return answer_of(jpg_checker_finish(&checker));
        int verdict = jpg_checker_feed(&checker, buffer, static_cast<size_t>(n));
        if (verdict != JPG_NEED_MORE)
            return answer_of(verdict);
    }
}

} // namespace qor_probe
