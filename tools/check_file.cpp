// SPDX-License-Identifier: MIT
#include "check_file.h"

namespace qor_probe {

namespace {

// The page size of every target the tool ships for, or a multiple of it.
constexpr size_t page_size = 4096;

} // namespace

Answer check_file(int fd)
{
    // On the stack: the same pages for every file, and no allocation.
    alignas(page_size) unsigned char buffer[check_read_size];
    return CheckReader(fd, buffer, sizeof buffer).check();
}

} // namespace qor_probe
