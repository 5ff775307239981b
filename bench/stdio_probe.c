/* SPDX-License-Identifier: MIT */
#include "stdio_probe.h"

int stdio_probe(FILE *file)
{
    unsigned char signature[2];
    size_t n = fread(signature, 1, 2, file);
    size_t i;

    /* Testing before the decrement keeps the unsigned index from wrapping; an empty read skips the
       loop. */
    for (i = n; i-- > 0;)
        if (ungetc(signature[i], file) == EOF)
            return -1;
    /* Testing n first avoids reading signature bytes that a short read left unset. */
    return n == 2 && signature[0] == 0xFF && signature[1] == 0xD8 ? 0 : -1;
}
