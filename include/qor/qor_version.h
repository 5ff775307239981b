/* SPDX-License-Identifier: MIT */
/*
 * The library's version: at build time, the version of these headers
 * (QOR_VERSION_*); at run time, the version of the library loaded
 * (qor_version). The build takes the project's version from this file.
 */
#ifndef QOR_VERSION_H
#define QOR_VERSION_H

#include <qor/qor_export.h>

#define QOR_VERSION_MAJOR 1
#define QOR_VERSION_MINOR 3
#define QOR_VERSION_PATCH 0
#define QOR_VERSION_STRING "1.3.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the version of the library that is loaded, "1.3.0" for this
 * release, which may be newer than the headers a program was built with;
 * the string lives as long as the library. A program that calls it needs a
 * library with QOR_1.2 to start at all; one that must also run on an older
 * library looks it up with dlsym instead: a library older than 1.2 has no
 * qor_version, nor any other function of QOR_1.2. Since 1.2 (QOR_1.2). */
QOR_API const char *qor_version(void);

#ifdef __cplusplus
}
#endif

#endif
