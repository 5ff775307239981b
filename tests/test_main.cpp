// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <csignal>

// A test that stops reading a pipe early must not be killed by SIGPIPE in
// the thread that feeds it.
int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
