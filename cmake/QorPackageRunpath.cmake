# SPDX-License-Identifier: MIT
# Run by CPack on the staged packages: the tool in /usr needs no run path
# to find the library, and Debian's policy forbids one.
file(GLOB_RECURSE tools "${CPACK_TEMPORARY_DIRECTORY}/*/bin/qor-probe")
foreach(tool IN LISTS tools)
    file(RPATH_REMOVE FILE "${tool}")
endforeach()
