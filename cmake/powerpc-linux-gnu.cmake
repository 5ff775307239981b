# SPDX-License-Identifier: MIT
# Cross build for 32-bit big-endian PowerPC Linux with Debian's
# g++-powerpc-linux-gnu; tests run under qemu-ppc from qemu-user, which
# finds the target's loader and libraries in the cross toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(QOR_CROSS_PREFIX powerpc-linux-gnu-)
set(QOR_CROSS_SYSROOT /usr/powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${QOR_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QOR_CROSS_PREFIX}g++)

set(CMAKE_FIND_ROOT_PATH ${QOR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${QOR_CROSS_SYSROOT})

# What the built library's ELF header must say.
set(QOR_EXPECTED_ELF_HEADER
    "Class: +ELF32"
    "Data: +2's complement, big endian"
    "Machine: +PowerPC"
    "Type: +DYN")
