# SPDX-License-Identifier: MIT
# Warnings for the project's own code; errors with QOR_WERROR, as in the
# presets and so in CI, but not by default, so that a newer compiler's new
# warning does not break a user's build. Third-party code (the test
# framework) keeps its own flags.
add_library(qor_warnings INTERFACE)
target_compile_options(qor_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wcast-qual -Wundef
    $<$<BOOL:${QOR_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
