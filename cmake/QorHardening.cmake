# SPDX-License-Identifier: MIT
# Hardening for every binary that the project builds, in any build, C and
# C++ alike, with each flag that the toolchain (host or cross) accepts:
#   -fstack-protector-strong    canaries in functions with arrays or taken addresses
#   -D_FORTIFY_SOURCE=3 (or 2)  checked libc calls, when optimising
#   -fcf-protection             indirect-branch and return tracking, on x86
#   -Wl,-z,relro,-z,now         a read-only GOT, bound at load time
#   PIE                         executables load at a random address
# Sanitizer builds (QOR_INSTRUMENTED) leave _FORTIFY_SOURCE out: the
# sanitizers intercept the same libc calls and the two get in each other's way.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(QOR_HARDENING "Build with stack protector, _FORTIFY_SOURCE, CET, full RELRO and PIE" ON)
if(NOT QOR_HARDENING)
    return()
endif()

get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
list(REMOVE_ITEM languages NONE)
check_pie_supported(LANGUAGES ${languages})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(QOR_HARDENING_COMPILE_FLAGS "")
check_cxx_compiler_flag(-fstack-protector-strong QOR_HAVE_STACK_PROTECTOR_STRONG)
if(QOR_HAVE_STACK_PROTECTOR_STRONG)
    list(APPEND QOR_HARDENING_COMPILE_FLAGS -fstack-protector-strong)
endif()
check_cxx_compiler_flag(-fcf-protection QOR_HAVE_CF_PROTECTION)
if(QOR_HAVE_CF_PROTECTION)
    list(APPEND QOR_HARDENING_COMPILE_FLAGS -fcf-protection)
endif()
add_compile_options(${QOR_HARDENING_COMPILE_FLAGS})

# Level 3 needs __builtin_dynamic_object_size and a libc that uses it
# (gcc 12, glibc 2.36); the test sees which level the headers took.
if(NOT QOR_INSTRUMENTED)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
    check_cxx_source_compiles([=[
        #include <cstdio>
        #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
        #error no level 3
        #endif
        int main(void) { return 0; }]=] QOR_HAVE_FORTIFY_SOURCE_3)
    unset(CMAKE_REQUIRED_FLAGS)
    set(QOR_FORTIFY_LEVEL 2)
    if(QOR_HAVE_FORTIFY_SOURCE_3)
        set(QOR_FORTIFY_LEVEL 3)
    endif()
    # The C library warns about _FORTIFY_SOURCE without optimisation, so
    # Debug builds go without; -U first, so a level from CPPFLAGS gives way.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${QOR_FORTIFY_LEVEL}>")
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" QOR_HAVE_RELRO_NOW)
if(QOR_HAVE_RELRO_NOW)
    add_link_options("LINKER:-z,relro,-z,now")
endif()
