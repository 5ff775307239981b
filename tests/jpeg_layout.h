// SPDX-License-Identifier: MIT
// The layout of a JPEG image as the tests see it (its markers, segments and
// entropy-coded spans, found the simple way), and what the tests derive
// from it: cuts, and damaged copies with the answer that the check owes
// each. No libjpeg here: the PowerPC build runs these too.
#ifndef QOR_TEST_JPEG_LAYOUT_H
#define QOR_TEST_JPEG_LAYOUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace qor_test {

using Bytes = std::vector<unsigned char>;

// A marker (its code in marker, its segment's bytes, marker included, in
// size) or, with marker 0, a span of entropy-coded data.
struct Piece {
    size_t offset;
    int marker;
    size_t size;
};

// The pieces from start-of-image to end-of-image, in order; the image ends
// at the last piece's end.
std::vector<Piece> layout(const Bytes &jpeg);
size_t image_end(const std::vector<Piece> &pieces);

// Where to cut an image: at every piece's start, one and three bytes into
// each, and at `random_cuts` points inside the entropy-coded data (a fixed
// seed). Every cut is before the image's end and at least 2 bytes in.
struct Cut {
    std::string kind; // "boundary" or "entropy"
    size_t size;
};
std::vector<Cut> cuts(const Bytes &jpeg, int random_cuts);

// A damage to an image's header bytes, and the check's answer for it.
struct Damage {
    std::string name;
    // Damages the image in place; false when the image has nothing to
    // damage that way (no restart markers, say).
    bool (*apply)(Bytes &jpeg, const std::vector<Piece> &pieces);
    int expected;
};
const std::vector<Damage> &damages();

// A check's answer by name, as the tool prints it: "whole", "too large".
const char *answer_name(int answer);

} // namespace qor_test

#endif
