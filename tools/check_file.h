/* SPDX-License-Identifier: MIT */
// The structure check of a file whose descriptor the tool owns: the file
// read in large page-aligned pieces, each fed to the library's resumable
// checker.
#ifndef QOR_PROBE_CHECK_FILE_H
#define QOR_PROBE_CHECK_FILE_H

#include "probe.h"

#include <cstddef>

namespace qor_probe {

// The size of each read(2): large enough that a photo of a few megabytes
// takes a few dozen reads, small enough to stay in the CPU's cache.
constexpr size_t check_read_size = size_t{128} * 1024;

// Checks what fd holds from its offset on, reading it until the check's
// answer is final or the file ends; a failed read is told with its errno.
// It reads nothing else: no first small read, and no seek, so a pipe does
// as well as a file.
Answer check_file(int fd);

} // namespace qor_probe

#endif
