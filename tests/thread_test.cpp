// SPDX-License-Identifier: MIT
// Many threads probing streams of their own at once. Run under
// ThreadSanitizer, this shows that the library shares nothing between
// streams.
#include <qor/jpg.h>

#include "test_support.h"

#include <gtest/gtest.h>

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
    std::vector<int> failures(threads, 0);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; round++) {
                const Bytes &bytes = (round + t) % 2 ? jpeg : other;
                int expected = &bytes == &jpeg ? 0 : -1;
                Stream memory(qor_stream_memory_open(bytes.data(), bytes.size()));
                bool ok = jpg_validate(memory.get()) == expected && read_all(memory.get()) == bytes;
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

} // namespace
