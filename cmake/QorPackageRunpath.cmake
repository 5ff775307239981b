# SPDX-License-Identifier: MIT
# Run by CPack on the staged packages, one folder per component: the tool
# in /usr needs no run path to find the library, and Debian's policy wants
# none.
file(GLOB tools "${CPACK_TEMPORARY_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}/bin/qor-probe")
if(NOT tools)
    message(FATAL_ERROR "qor-probe is not among the staged files")
endif()
foreach(tool IN LISTS tools)
    file(RPATH_REMOVE FILE "${tool}")
endforeach()
