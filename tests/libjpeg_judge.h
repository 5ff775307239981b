// SPDX-License-Identifier: MIT
// libjpeg-turbo's full decode as the judge of an image's bytes: what a
// decoder that reads every scanline makes of them. Host builds only (the
// cross sysroot has no libjpeg).
//
// The verdict:
// - not JPEG: the bytes do not start with start-of-image (libjpeg's
//   JERR_NO_SOI);
// - truncated: libjpeg warns "Premature end of JPEG file" (JWRN_JPEG_EOF),
//   the input ending, before any warning about the data;
// - corrupt: it warns about the entropy-coded data or the scans
//   (data_warning below) first, or stops with an error;
// - whole: it decodes every scanline with neither. Warnings about other
//   things (an unknown Adobe transform, a JFIF revision) leave it whole.
// The first of these messages decides: after the end of the input libjpeg
// makes up an end-of-image marker, and what it then says about the scan
// that this cuts short is about what it made up.
//
// Bytes after end-of-image are never read: libjpeg stops at the marker, so
// an image followed by anything is judged as the image alone. An image
// whose end-of-image is missing, its last scan complete, is truncated: the
// decode asks for the marker past the end of the input.
#ifndef QOR_TEST_LIBJPEG_JUDGE_H
#define QOR_TEST_LIBJPEG_JUDGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor_test {

enum class Verdict { whole, truncated, corrupt, not_jpeg, unjudged };
const char *verdict_name(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::whole;
    // libjpeg's message that decided it (0 when whole or unjudged), its
    // text and whether it was an error rather than a warning.
    int code = 0;
    std::string message;
    bool error = false;
    // The code of every warning, deciding or not, in order.
    std::vector<int> warnings;
    // The image's MCUs (its blocks when it has one component) and MCU
    // rows, once libjpeg has read its header; 0 before.
    uint64_t mcus = 0;
    uint32_t mcu_rows = 0;
};

// Whether a warning is about the entropy-coded data or the scans.
bool data_warning(int code);

// Decodes the bytes; with an image of more than max_pixels pixels (width
// times height, as the frame gives them), stops after the header and says
// unjudged, so that a caller can bound libjpeg's time and memory.
Judgement libjpeg_judge(const unsigned char *data, size_t size, double max_pixels = 1e9);

// The answer that the check owes the verdict: JPG_WHOLE, JPG_TRUNCATED,
// JPG_CORRUPT or JPG_NOT_JPEG (-1 for unjudged).
int owed_answer(Verdict verdict);

} // namespace qor_test

#endif
