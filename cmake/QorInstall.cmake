# SPDX-License-Identifier: MIT
# Installs the library (shared with its SONAME links, or static), the
# headers (in include/qor, included as <qor/jpg.h> and <qor/qor_stream.h>,
# as in the tree), qor-probe, a CMake package giving qor::qor, and qor.pc.
# The CMake package finds the prefix from where it lies, and so does qor.pc
# outside /usr, so an install into a prefix chosen at install time works.
#
# Components, one for each Debian package (debian/*.install lists the same files):
#   library      the shared library with its SONAME link
#   development  headers, the .so link or libqor.a, qor.pc, the CMake package
#   qor-probe    the tool (and its manual page, installed by tools/)
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor)

install(TARGETS qor EXPORT qorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qor COMPONENT development)
if(TARGET qor-probe)
    install(TARGETS qor-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qor-probe)
endif()

install(EXPORT qorTargets NAMESPACE qor:: DESTINATION ${QOR_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/qorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qorConfig.cmake
    INSTALL_DESTINATION ${QOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/qorConfig.cmake
    ${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    DESTINATION ${QOR_CMAKE_DIR} COMPONENT development)

# qor.pc is written at install time, for the prefix of that install: in
# /usr it names the prefix itself, so that pkg-config leaves out the
# system's own -I and -L and gives -lqor alone, as zlib's does; elsewhere
# it names the prefix relative to its own folder, so the install can move.
# A libdir or includedir given as an absolute path is taken as it is.
set(QOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(QOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(RELATIVE_PATH QOR_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" /prefix)
string(REGEX REPLACE "/$" "" QOR_PC_UP "${QOR_PC_UP}")
set(QOR_PC_PREFIX "@QOR_PC_PREFIX@") # filled in at install time
configure_file(cmake/qor.pc.in ${PROJECT_BINARY_DIR}/qor.pc.in @ONLY)
install(CODE "
    set(QOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT QOR_PC_PREFIX MATCHES \"^/usr/?\$\")
        set(QOR_PC_PREFIX \"\\\${pcfiledir}/${QOR_PC_UP}\")
    endif()
    configure_file(\"${PROJECT_BINARY_DIR}/qor.pc.in\" \"${PROJECT_BINARY_DIR}/qor.pc\" @ONLY)"
    COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/qor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
