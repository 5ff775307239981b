# SPDX-License-Identifier: MIT
# Run by CPack on the staged packages, one folder per component, before it
# packs them, to meet Debian's policy:
# - the tool in /usr needs no run path to find the library, and should
#   have none;
# - manual pages are compressed with gzip -9, without name or time stamp.
file(GLOB tools "${CPACK_TEMPORARY_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}/bin/qor-probe")
foreach(tool IN LISTS tools)
    file(RPATH_REMOVE FILE "${tool}")
endforeach()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${page}")
    endif()
endforeach()
