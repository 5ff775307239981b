# SPDX-License-Identifier: MIT
# Warnings for the project's own code, as errors. Third-party code (the
# test framework) keeps its own flags.
add_library(qor_warnings INTERFACE)
target_compile_options(qor_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wcast-qual -Wundef -Werror
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
