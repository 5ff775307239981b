// SPDX-License-Identifier: MIT
// Many threads probing streams of their own, or feeding checkers of their
// own, at once. Run under ThreadSanitizer, this shows that the library
// shares nothing between streams, nor between checkers.
#include <qor/jpg.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace qor_test;

TEST(Threads, ProbeOwnStreamsAtOnce)
{
    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xDB, 1, 2, 3};
    const Bytes other{0x89, 'P', 'N', 'G', 1, 2, 3};
    constexpr int threads = 8;
    constexpr int rounds = 500;
    // Each thread adds only to its own element, so the counts need no lock.
    std::vector<int> failures(threads, 0);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; round++) {
                // Threads with neighbouring numbers take different inputs in the same round, and
                // each thread alternates: thread 0 starts with other, thread 1 with jpeg.
                const Bytes &bytes = (round + t) % 2 ? jpeg : other;
                int expected = &bytes == &jpeg ? 0 : -1;
                Stream memory(qor_stream_memory_open(bytes.data(), bytes.size()));
                // The probe comes before the read, which must still return every byte: probing may
                // not use up any of the stream.
                bool ok = jpg_validate(memory.get()) == expected && read_all(memory.get()) == bytes;
                // This runs in 10 of the 500 rounds. The first two bytes arrive singly, so the
                // probe may find less than it needs in one read.
                if (round % 50 == 0) {
                    PipeFeed feed(bytes, 2, std::chrono::microseconds(50));
                    Stream piped(qor_stream_fd_open(feed.fd()));
                    ok = ok && jpg_validate(piped.get()) == expected &&
                         read_all(piped.get()) == bytes;
                }
                failures[size_t(t)] += !ok;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));
}

// A checker fed in pieces of size piece: its answer and where the image
// ended.
std::pair<int, uint64_t> fed_checker(const Bytes &bytes, size_t piece)
{
    jpg_checker checker;
    jpg_checker_init(&checker);
    // piece must not be 0, or fed would never advance. The last piece is cut to what remains.
    for (size_t fed = 0; fed < bytes.size(); fed += piece)
        jpg_checker_feed(&checker, bytes.data() + fed, std::min(piece, bytes.size() - fed));
    // Braces evaluate left to right, so the checker is finished before its end is asked for.
    return {jpg_checker_finish(&checker), jpg_checker_end(&checker)};
}

TEST(Threads, FeedOwnCheckersAtOnce)
{
    const Bytes image = file_bytes(QOR_JPEG_CORPUS_DIR "/trailing_bytes.jpg");
    // file_bytes gives nothing for a file it cannot read, which stops the test here.
    ASSERT_FALSE(image.empty());
    const std::pair<int, uint64_t> expected = fed_checker(image, image.size());
    ASSERT_EQ(expected.first, JPG_WHOLE);
    // The image must end before the file does, so that the end compared below is a position the
    // checker found.
    ASSERT_LT(expected.second, image.size());
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::vector<int> failures(threads, 0);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            // Thread t feeds pieces of 1 + 13t bytes, from 1 up to 92, and each must match the
            // answer for the image fed whole.
            for (int round = 0; round < rounds; round++)
                failures[size_t(t)] += fed_checker(image, size_t(1 + t * 13)) != expected;
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));
}

} // namespace
