// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace qor_probe {

namespace {

// At most four draws a second: enough to see it move, too few to cost.
constexpr double redraw_seconds = 0.25;

double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// "512 B", "3.4 KiB", ..., "1.2 TiB".
std::string bytes_text(uint64_t bytes)
{
    constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// "0:42", "12:05", "3:07:59".
std::string duration_text(double seconds)
{
    auto total = static_cast<uint64_t>(std::llround(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", total / 3600,
                      static_cast<unsigned>(total / 60 % 60), static_cast<unsigned>(total % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(total / 60),
                      static_cast<unsigned>(total % 60));
    return text;
}

} // namespace

Progress::Progress(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1)
{
    clock_gettime(CLOCK_MONOTONIC, &start_);
}

// "1234 of 5000 files, 812/s, 3.4 MiB read, 0:05 left", or without the
// total, the bytes or the time left where they are not known.
std::string Progress::text(double elapsed) const
{
    char part[64];
    std::string line;
    if (total_ > 0)
        std::snprintf(part, sizeof part, "%" PRIu64 " of %" PRIu64 " files", files_, total_);
    else
        std::snprintf(part, sizeof part, "%" PRIu64 " files", files_);
    line += part;
    double rate = elapsed > 0 ? static_cast<double>(files_) / elapsed : 0;
    std::snprintf(part, sizeof part, ", %.0f/s", rate);
    line += part;
    if (bytes_ > 0)
        line += ", " + bytes_text(bytes_) + " read";
    if (total_ > files_ && rate > 0)
        line += ", " + duration_text(static_cast<double>(total_ - files_) / rate) + " left";
    return line;
}

void Progress::write(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void Progress::file_done(uint64_t bytes_read)
{
    files_++;
    bytes_ += bytes_read;
    if (!shown_)
        return;
    double elapsed = seconds_since(start_);
    if (elapsed - last_draw_ < redraw_seconds)
        return;
    last_draw_ = elapsed;
    // Back to the line's start, the new text, and the rest of the old one
    // erased.
    write("\r" + text(elapsed) + "\033[K");
    on_screen_ = true;
}

// The next draw puts it back, at most four times a second however many
// lines make way for it.
void Progress::hide()
{
    if (!on_screen_)
        return;
    write("\r\033[K");
    on_screen_ = false;
}

} // namespace qor_probe
