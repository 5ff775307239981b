// SPDX-License-Identifier: MIT
#include <qor/jpg.h>

namespace {

// The start-of-image marker that opens every JPEG data stream. Enumerators,
// not variables: they are immediates at every optimisation level, so the
// probe holds no data of its own.
enum : unsigned char { soi_first = 0xFF, soi_second = 0xD8 };
enum { signature_length = 2 };

} // namespace

int jpg_validate(qor_stream *stream)
{
    unsigned char signature[signature_length];

    int n = qor_stream_read(stream, signature, signature_length);
    if (n < 0)
        return -1;

    // Hand back every byte the read got before answering, last first, so
    // the stream yields them again in order.
    for (int i = signature_length - 1; i >= 0; i--)
        if (i < n && qor_stream_ungetc(stream, signature[i]) == -1)
            return -1;

    if (n < signature_length)
        return -1;
    return signature[0] == soi_first && signature[1] == soi_second ? 0 : -1;
}
