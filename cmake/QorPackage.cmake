# SPDX-License-Identifier: MIT
# Debian packages, one per install component, built by CPack from a build
# configured with the prefix /usr (scripts/package does it for the release
# and ppc builds):
#   libqor1     the library, in the multiarch libdir, with a shlibs file
#   libqor-dev  headers, the .so link, qor.pc and the CMake package
#   qor-probe   the tool and its manual page
# Each carries the licence as /usr/share/doc/PACKAGE/copyright and a
# changelog; those go in the packages only, not into a plain install.
set(QOR_PACKAGE_RELEASE 1)
set(QOR_PACKAGE_DATE "Thu, 31 Dec 2026 00:00:00 +0000")
set(QOR_PACKAGE_MAINTAINER "The qor authors <qor@example.org>")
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
    "Upstream-Name: qor\n\n"
    "Files: *\n"
    "Copyright: 2026 The qor authors\n"
    "License: Expat\n"
    "${licence_text}")
file(WRITE ${QOR_DEBIAN_DIR}/changelog.Debian
    "qor (${QOR_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${QOR_PACKAGE_MAINTAINER}  ${QOR_PACKAGE_DATE}\n")
find_program(QOR_GZIP gzip)
if(QOR_GZIP)
    execute_process(COMMAND ${QOR_GZIP} -9nf ${QOR_DEBIAN_DIR}/changelog.Debian)
endif()
# The library's package lets ldconfig refresh its cache once per run.
file(WRITE ${QOR_DEBIAN_DIR}/triggers "activate-noawait ldconfig\n")

foreach(component library development qor-probe)
    set(package ${component})
    if(component STREQUAL library)
        set(package ${QOR_LIBRARY_PACKAGE})
    elseif(component STREQUAL development)
        set(package libqor-dev)
    endif()
    set(docs ${QOR_DEBIAN_DIR}/copyright)
    if(EXISTS ${QOR_DEBIAN_DIR}/changelog.Debian.gz)
        list(APPEND docs ${QOR_DEBIAN_DIR}/changelog.Debian.gz)
    endif()
    install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VENDOR "The qor authors")
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library development qor-probe)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# qor-probe finds the library through its $ORIGIN run path in a plain
# install; in /usr the loader finds it by itself, and Debian's policy wants
# no run path there. Manual pages are compressed, as Debian has them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QorPackageStage.cmake)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QOR_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE qor)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(exact_version "(= ${QOR_PACKAGE_VERSION})")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${QOR_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${QOR_DEBIAN_DIR}/triggers)
# Descriptions: a summary line, then paragraphs that CPack indents. CPack
# would put the project's one summary above each of them, unless it is
# left at CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(about "qor tells whether an open byte stream begins with a JPEG image. It reads
through its own stream layer, which hands the bytes back, so the caller
reads on from where it was, even on a pipe.")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "stream-preserving format probes (library)
${about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqor-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QOR_LIBRARY_PACKAGE} ${exact_version}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "stream-preserving format probes (development files)
${about}

This package holds the headers, qor.pc for pkg-config and the CMake
package qor::qor.")

set(CPACK_DEBIAN_QOR-PROBE_PACKAGE_NAME qor-probe)
set(CPACK_DEBIAN_QOR-PROBE_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_QOR-PROBE_DESCRIPTION "tells whether files begin with a JPEG image
qor-probe reads the start of each file, or of standard input, and says
whether it begins with a JPEG image, without consuming the stream: it can
pass its input on unchanged.")

# dpkg-shlibdeps knows the host's libraries only; a cross build names its
# few dependencies itself.
if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6 (>= 2.36)")
    set(CPACK_DEBIAN_QOR-PROBE_PACKAGE_DEPENDS
        "${QOR_LIBRARY_PACKAGE} ${exact_version}, libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
else()
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_QOR-PROBE_PACKAGE_SHLIBDEPS ON)
    # The tool's own library is found in the build, and depended on by name.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    set(CPACK_DEBIAN_QOR-PROBE_PACKAGE_DEPENDS "${QOR_LIBRARY_PACKAGE} ${exact_version}")
endif()

include(CPack)
