# SPDX-License-Identifier: MIT
# Installs the library with its SONAME links, the headers (in
# include/qor, included as <qor/jpg.h> and <qor/qor_stream.h>, as in the tree),
# qor-probe, a CMake package giving qor::qor, and qor.pc. Both the package
# and qor.pc find the prefix from where they lie, so an install into a
# prefix chosen at install time works.
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor)

install(TARGETS qor EXPORT qorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qor)
if(TARGET qor-probe)
    install(TARGETS qor-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT qorTargets NAMESPACE qor:: DESTINATION ${QOR_CMAKE_DIR})
configure_package_config_file(cmake/qorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qorConfig.cmake
    INSTALL_DESTINATION ${QOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/qorConfig.cmake
    ${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    DESTINATION ${QOR_CMAKE_DIR})

# qor.pc names its prefix relative to its own folder.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH QOR_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" QOR_PC_UP "${QOR_PC_UP}")
    set(QOR_PC_PREFIX "\${pcfiledir}/${QOR_PC_UP}")
endif()
configure_file(cmake/qor.pc.in ${PROJECT_BINARY_DIR}/qor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
