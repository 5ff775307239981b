/* SPDX-License-Identifier: MIT */
/* QOR_API marks the functions that libqor exports; everything else in the
 * library is hidden. */
#ifndef QOR_EXPORT_H
#define QOR_EXPORT_H

#if defined(__GNUC__)
#define QOR_API __attribute__((visibility("default")))
#else
#define QOR_API
#endif

#endif
