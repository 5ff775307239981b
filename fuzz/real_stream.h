/* SPDX-License-Identifier: MIT */
// The real stream layer as the fuzz target links it: compiled a second time
// with every public name given the prefix real_, so that the target's own
// stand-in can take the plain names, sit between the probe and the real
// layer, and inject faults. The declarations are the public header's own,
// read through the same renaming (real_names.h, written from the version
// map), so a changed signature fails to build here too. Include it before
// any <qor/...> header: the plain names are declared again after it.
#ifndef QOR_FUZZ_REAL_STREAM_H
#define QOR_FUZZ_REAL_STREAM_H

#if defined(QOR_STREAM_H) || defined(QOR_STREAM_INTERNAL_H)
#error "real_stream.h goes before <qor/qor_stream.h>"
#endif

#include "real_names.h"

#include "qor_stream_internal.h"
#include <qor/qor_stream.h>

#include "real_names_end.h"
#undef QOR_STREAM_H
#undef QOR_STREAM_INTERNAL_H

#endif
