// SPDX-License-Identifier: MIT
// The deep level of the check through every way in: jpg_check_deep on a
// memory stream, jpg_check_buffer_deep, and the deep checker fed in pieces
// of 1, 7 and 4096 bytes and of random sizes. Each must give the stream's
// answer and damage, and, when whole, end where the stream was left.
#ifndef QOR_TEST_JPEG_DEEP_WAYS_H
#define QOR_TEST_JPEG_DEEP_WAYS_H

#include <qor/jpg.h>

#include <string>
#include <vector>

namespace qor_test {

using Bytes = std::vector<unsigned char>;

struct DeepAnswer {
    int answer;
    jpg_damage damage;
};

// The answer and the damage through a memory stream; a way that differs is
// a failure of the calling test, named with `label`.
DeepAnswer deep_check_every_way(const Bytes &bytes, const std::string &label);

// The damage as "decoded D of M MCUs, row R of RS, scan S".
std::string describe(const jpg_damage &damage);

} // namespace qor_test

#endif
