/* SPDX-License-Identifier: MIT */
/* The probe as a C caller would write it with stdio: fread of two bytes,
 * ungetc of both, last first, then the compare. The benchmarks set it
 * beside jpg_validate, for time and for instructions alike. */
#ifndef QOR_BENCH_STDIO_PROBE_H
#define QOR_BENCH_STDIO_PROBE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 when file's next two bytes are 0xFF 0xD8, otherwise -1; the
 * bytes read are handed back either way. */
int stdio_probe(FILE *file);

#ifdef __cplusplus
}
#endif

#endif
