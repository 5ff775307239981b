/* SPDX-License-Identifier: MIT */
// The structure check of a file whose descriptor the tool owns: the file
// read in large page-aligned pieces, each fed to the library's resumable
// checker.
#ifndef QOR_PROBE_CHECK_FILE_H
#define QOR_PROBE_CHECK_FILE_H

#include "probe.h"

#include <cstddef>

namespace qor_probe {

// Checks what fd holds from its offset on, reading it until the check's
// answer is final or the file ends, through a CheckReader over a buffer
// on the stack; a failed read is told with its errno. It reads nothing
// else: no first small read, and no seek, so a pipe does as well as a
// file.
Answer check_file(int fd);

} // namespace qor_probe

#endif
