// SPDX-License-Identifier: MIT
// Whether the loader picks between forms of a function by the CPU it runs
// on: on x86-64 with glibc, from the loader's own record of the CPU
// (<sys/platform/x86.h>), where libgcc's target clones would query the CPU
// again in every process that loads the library, which costs a short run
// some 50 microseconds. Not under a sanitizer, whose runtime is not up yet
// when the loader picks; and by GCC only, since glibc's header is C that
// clang takes only as GNU C++.
#ifndef QOR_JPG_CPU_H
#define QOR_JPG_CPU_H

#include <cstddef> // glibc's __GLIBC__

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__) && !defined(__clang__) &&       \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QOR_PICKS_BY_CPU 1
#include <sys/platform/x86.h>
#endif

#endif
