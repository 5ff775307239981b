# SPDX-License-Identifier: MIT
# What scripts/package needs from the build to make the Debian packages
# libqor1, libqor-dev and qor-probe (see packaging/control): the version,
# the architecture and the multiarch libdir, in debian/package.env, and the
# copyright file and the changelog, in debian/. The package's version is
# the project's with the Debian revision QOR_PACKAGE_RELEASE.
set(QOR_PACKAGE_RELEASE 1)
set(QOR_PACKAGE_DATE "Thu, 31 Dec 2026 00:00:00 +0000")
set(QOR_PACKAGE_MAINTAINER "The qor authors <qor@example.org>" CACHE STRING
    "The packages' Maintainer, as NAME <ADDRESS>")
set(QOR_PACKAGE_HOMEPAGE "https://qor.example.org/" CACHE STRING
    "The packages' Homepage and the copyright file's Source")
set(QOR_LIBRARY_PACKAGE libqor${PROJECT_VERSION_MAJOR})
set(QOR_PACKAGE_VERSION ${PROJECT_VERSION}-${QOR_PACKAGE_RELEASE})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
    set(QOR_DEB_ARCHITECTURE powerpc)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(QOR_DEB_ARCHITECTURE amd64)
else()
    set(QOR_DEB_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The copyright file in Debian's machine-readable format, from LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
set(licence_text "")
set(in_body FALSE)
foreach(line IN LISTS licence_lines)
    if(line MATCHES "^Permission is hereby granted")
        set(in_body TRUE)
    endif()
    if(NOT in_body)
        continue()
    endif()
    if(line STREQUAL "")
        string(APPEND licence_text " .\n")
    else()
        string(APPEND licence_text " ${line}\n")
    endif()
endforeach()
set(QOR_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${QOR_DEBIAN_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: qor\n"
    "Source: ${QOR_PACKAGE_HOMEPAGE}\n\n"
    "Files: *\n"
    "Copyright: 2026 The qor authors\n"
    "License: Expat\n"
    "${licence_text}")
file(WRITE ${QOR_DEBIAN_DIR}/changelog
    "qor (${QOR_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${QOR_PACKAGE_MAINTAINER}  ${QOR_PACKAGE_DATE}\n")
file(WRITE ${QOR_DEBIAN_DIR}/package.env
    "version=${PROJECT_VERSION}\n"
    "package_version=${QOR_PACKAGE_VERSION}\n"
    "soversion=${PROJECT_VERSION_MAJOR}\n"
    "architecture=${QOR_DEB_ARCHITECTURE}\n"
    "libdir=${CMAKE_INSTALL_LIBDIR}\n"
    "binutils=${QOR_CROSS_PREFIX}\n"
    "maintainer='${QOR_PACKAGE_MAINTAINER}'\n"
    "homepage='${QOR_PACKAGE_HOMEPAGE}'\n")
