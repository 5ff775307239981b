// SPDX-License-Identifier: MIT
#include "jpeg_deep_ways.h"

#include "jpeg_layout.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace qor_test {

namespace {

// Runs one byte sequence through the stream check, the buffer check and a piecewise checker, and
// records a test failure wherever the later two differ from the stream. The stream's result is the
// reference, and its end is worked out from the bytes it leaves unread. One checker serves all the
// piece sizes, so `feed` resets it before each run.
bool same(const jpg_damage &a, const jpg_damage &b)
{
    return a.mcus == b.mcus && a.decoded == b.decoded && a.row == b.row && a.rows == b.rows &&
           a.scan == b.scan;
}

struct Fed {
    int answer;
    jpg_damage damage;
    uint64_t end;
};

// Piece sizes: fixed, or 0 for sizes drawn from 1 to 5000 (a fixed seed).
const size_t piece_sizes[] = {1, 7, 4096, 0};

Fed feed(jpg_deep_checker *checker, const Bytes &bytes, size_t piece)
{
    // Seeded from the arguments alone, so the same input is cut the same way on each run and a
    // failure repeats.
    std::minstd_rand random(piece + bytes.size());
    std::uniform_int_distribution<size_t> sizes(1, 5000);
    jpg_deep_checker_reset(checker);
    size_t fed = 0;
    while (fed < bytes.size()) {
        size_t n = std::min(piece ? piece : sizes(random), bytes.size() - fed);
        if (jpg_deep_checker_feed(checker, bytes.data() + fed, n) != JPG_NEED_MORE)
            break;
        fed += n;
    }
    // Braced initialisers are evaluated from left to right, so finish runs before the end is asked
    // for.
    Fed result{jpg_deep_checker_finish(checker), {}, jpg_deep_checker_end(checker)};
    jpg_deep_checker_damage(checker, &result.damage);
    return result;
}

} // namespace

std::string describe(const jpg_damage &damage)
{
    return "decoded " + std::to_string(damage.decoded) + " of " + std::to_string(damage.mcus) +
           " MCUs, row " + std::to_string(damage.row) + " of " + std::to_string(damage.rows) +
           ", scan " + std::to_string(damage.scan);
}

DeepAnswer deep_check_every_way(const Bytes &bytes, const std::string &label)
{
    SCOPED_TRACE(label);
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    DeepAnswer checked{};
    checked.answer = jpg_check_deep(stream.get(), 0, &checked.damage);
    // 1000 bytes with 40 left unread give an end of 960. An image that is not whole is compared
    // with an end of 0.
    uint64_t end = checked.answer == JPG_WHOLE ? bytes.size() - read_all(stream.get()).size() : 0;

    jpg_damage damage{};
    EXPECT_EQ(jpg_check_buffer_deep(bytes.data(), bytes.size(), 0, &damage), checked.answer)
        << "jpg_check_buffer_deep";
    EXPECT_TRUE(same(damage, checked.damage)) << "jpg_check_buffer_deep: " << describe(damage)
                                              << "; the stream: " << describe(checked.damage);

    jpg_deep_checker *checker = jpg_deep_checker_new(0);
    // ASSERT_NE needs a function that returns void, hence the expectation and the return by hand.
    EXPECT_NE(checker, nullptr);
    if (!checker)
        return checked;
    for (size_t piece : piece_sizes) {
        const std::string way = "the checker fed pieces of " +
                                (piece ? std::to_string(piece) : std::string("random sizes"));
        Fed fed = feed(checker, bytes, piece);
        EXPECT_EQ(fed.answer, checked.answer) << way;
        EXPECT_TRUE(same(fed.damage, checked.damage))
            << way << ": " << describe(fed.damage) << "; the stream: " << describe(checked.damage);
        EXPECT_EQ(fed.end, end) << way;
    }
    jpg_deep_checker_free(checker);
    return checked;
}

} // namespace qor_test
