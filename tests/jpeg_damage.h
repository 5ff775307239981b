// SPDX-License-Identifier: MIT
// Damaged copies of a JPEG image, made deterministically (the seed is the
// image's size), mostly inside its entropy-coded data: single flipped bits,
// a zeroed block of 512 bytes (a lost sector), bytes inserted and removed,
// runs of noise, a restart marker renumbered or taken out, cuts inside the
// data, a missing end-of-image and bytes after it. No libjpeg here: the
// PowerPC build's corpus is made of these too.
#ifndef QOR_TEST_JPEG_DAMAGE_H
#define QOR_TEST_JPEG_DAMAGE_H

#include <cstddef>
#include <string>
#include <vector>

namespace qor_test {

using Bytes = std::vector<unsigned char>;

// How many copies of each kind of damage; the ones that need restart
// markers are made only when the image has some.
struct DamagePlan {
    int flips = 12;
    int zeroed = 2;
    int inserted = 2;
    int removed = 2;
    int noise = 2;
    int restarts = 2;
    int cuts = 3;
};

struct DamagedCopy {
    std::string damage; // what was done, and where: "bit 3 flipped at 1234"
    Bytes bytes;
};

std::vector<DamagedCopy> damaged_copies(const Bytes &jpeg, const DamagePlan &plan);

} // namespace qor_test

#endif
