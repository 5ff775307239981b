/* SPDX-License-Identifier: MIT */
// The structure check of a file whose descriptor the tool owns: read in
// large page-aligned pieces, each fed to the library's resumable checker;
// or, for a big regular file, mapped into memory a window at a time.
#ifndef QOR_PROBE_CHECK_FILE_H
#define QOR_PROBE_CHECK_FILE_H

#include "probe.h"

#include <cstdint>

namespace qor_probe {

// Checks what fd holds from its offset on, reading it until the check's
// answer is final or the file ends; a failed read is told with its errno.
// It reads nothing else: no first small read, and no seek, so a pipe does
// as well as a file.
Answer check_file(int fd);

// From this size on, a regular file is checked in a mapping: its pages
// come in without a copy. Below it, a read loop costs less than mapping.
constexpr uint64_t mapped_check_size = uint64_t{1} << 20;

// Checks the size bytes of the regular file fd, whose offset is 0, in
// mapped windows. When the file is cut short under the mapping, the pages
// past its new end read as zeros (on_sigbus_map_zeros must have been
// called), and the file is checked again by check_file, from its offset.
Answer check_mapped(int fd, uint64_t size);

// A page of a file mapping that its file no longer holds reads as zeros,
// where it would raise SIGBUS: the process's handler of SIGBUS maps a page
// of zeros over it. Other bus errors keep their default.
void on_sigbus_map_zeros();

} // namespace qor_probe

#endif
