/* SPDX-License-Identifier: MIT */
// Probing the FILE arguments, one by one or with several workers, and
// passing standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "qor_io.h"
#include "report.h"

#include <cstddef>
#include <cstdint>

namespace qor_probe {

// The FILE arguments, in order, where the command line holds them.
class FileList {
  public:
    FileList(const char *const *names, size_t count) : names_(names), count_(count) {}
    size_t size() const { return count_; }
    const char *operator[](size_t i) const { return names_[i]; }
    const char *const *begin() const { return names_; }
    const char *const *end() const { return names_ + count_; }

  private:
    const char *const *names_;
    size_t count_;
};

// What probing one FILE found.
struct Answer {
    enum Kind : int32_t { jpeg, not_jpeg, unreadable };
    Kind kind;
    int32_t error; // errno of the failure when unreadable, else 0
};

// The name "-" stands for standard input.
inline bool is_stdin(const char *name)
{
    return name[0] == '-' && name[1] == '\0';
}

Answer probe_path(const char *path);

// Standard input, however often it is named, is one stream, opened when it
// is first named; each probe hands its bytes back for the next.
class StandardInput {
  public:
    Answer probe();

  private:
    qor_io::Stream stream_;
};

// Tells one answer and says what it means for the exit status.
ExitStatus tell(Report &report, const char *name, const Answer &answer);

// Probes the files in order, with up to `workers` processes of their own
// when it is more than 1; the lines and the exit status are the same
// either way.
ExitStatus probe_files(const FileList &files, unsigned workers, Report &report);
ExitStatus probe_in_parallel(const FileList &files, size_t workers, Report &report);

// --pass: probes standard input, tells the verdict, and copies all of it to
// standard output as it comes.
ExitStatus pass_through(Report &report);

} // namespace qor_probe

#endif
