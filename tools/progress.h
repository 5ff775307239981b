/* SPDX-License-Identifier: MIT */
// qor-probe's progress line (--progress): files done, their rate, bytes
// read, and the time left when the number of files is known, drawn on
// standard error when it is a terminal.
#ifndef QOR_PROBE_PROGRESS_H
#define QOR_PROBE_PROGRESS_H

#include <cstdint>
#include <string>

#include <time.h>

namespace qor_probe {

class Progress {
  public:
    // Shown only when wanted and standard error is a terminal.
    explicit Progress(bool wanted);
    // The number of files the run will tell, when it is known.
    void expect(uint64_t files) { total_ = files; }
    // One more FILE told, with the bytes read from it; redraws the line
    // when the last draw is old enough.
    void file_done(uint64_t bytes_read);
    // Takes the line off the terminal, for a line of output.
    void hide();
    // Takes the line off for good: the run is over.
    void finish() { hide(); }

  private:
    std::string text(double elapsed) const;
    void write(const std::string &text);

    bool shown_;
    bool on_screen_ = false;
    uint64_t total_ = 0; // 0: not known
    uint64_t files_ = 0;
    uint64_t bytes_ = 0;
    timespec start_;
    double last_draw_ = 0; // seconds from start_
};

} // namespace qor_probe

#endif
