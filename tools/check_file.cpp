// SPDX-License-Identifier: MIT
#include "check_file.h"

#include <qor/jpg.h>

#include <algorithm>
#include <csignal>
#include <cstdint>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// The page size of every target the tool ships for, or a multiple of it.
constexpr size_t page_size = 4096;

// A window of the mapping: a photo of a few megabytes takes one or two,
// and a big file that is not JPEG costs no more than one.
constexpr uint64_t window_size = uint64_t{4} << 20;

void map_zeros(int, siginfo_t *info, void *)
{
    auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t{page_size - 1};
    void *at = reinterpret_cast<void *>(page);
    if (info->si_code != BUS_ADRERR ||
        mmap(at, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == at)
        return;
    // Returning faults again, and the default ends the process.
    signal(SIGBUS, SIG_DFL);
}

} // namespace

Answer check_file(int fd)
{
    // On the stack: the same pages for every file, and no allocation.
    alignas(page_size) unsigned char buffer[check_read_size];
    return CheckReader(fd, buffer, sizeof buffer).check();
}

void on_sigbus_map_zeros()
{
    struct sigaction action = {};
    action.sa_sigaction = map_zeros;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

Answer check_mapped(int fd, uint64_t size)
{
    jpg_checker checker;
    jpg_checker_init(&checker);
    int answer = JPG_NEED_MORE;
    uint64_t offset = 0;
    for (; answer == JPG_NEED_MORE && offset < size; offset += window_size) {
        auto length = static_cast<size_t>(std::min(window_size, size - offset));
        void *window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                            static_cast<off_t>(offset));
        if (window == MAP_FAILED)
            return check_file(fd);
        answer = jpg_checker_feed(&checker, window, length);
        munmap(window, length);
    }
    struct stat now;
    if (fstat(fd, &now) != 0 || static_cast<uint64_t>(now.st_size) < size)
        return check_file(fd);
    if (answer == JPG_NEED_MORE)
        answer = jpg_checker_finish(&checker);
    Answer verdict{static_cast<Answer::Verdict>(answer)};
    verdict.end = jpg_checker_end(&checker);
    verdict.read = std::min(offset, size);
    return verdict;
}

} // namespace qor_probe
