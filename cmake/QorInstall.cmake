# SPDX-License-Identifier: MIT
# Installs the library with its SONAME links, the headers (in
# include/qor, included as <qor/jpg.h> and <qor/qor_stream.h>, as in the tree),
# qor-probe, a CMake package giving qor::qor, and qor.pc. Both the package
# and qor.pc find the prefix from where they lie, so an install into a
# prefix chosen at install time works.
#
# Components, one per Debian package (see QorPackage.cmake):
#   library      the shared library with its SONAME link
#   development  headers, the .so link, qor.pc, the CMake package
#   qor-probe    the tool (and its manual page, installed by tools/)
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor)

install(TARGETS qor EXPORT qorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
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

# qor.pc names its prefix relative to its own folder, so the install can
# move; a libdir given as an absolute path pins the prefix instead.
set(QOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(QOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    file(RELATIVE_PATH QOR_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
    string(REGEX REPLACE "/$" "" QOR_PC_UP "${QOR_PC_UP}")
    set(QOR_PC_PREFIX "\${pcfiledir}/${QOR_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(QOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/qor.pc.in ${PROJECT_BINARY_DIR}/qor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
