/* SPDX-License-Identifier: MIT */
// Probing named files, one by one or with several workers, and passing
// standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "qor_io.h"
#include "report.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace qor_probe {

// What the probe of one named file needs to know.
struct Settings {
    // Read FIFOs and devices too (-s), as cat would: opening a FIFO then
    // waits for a writer. Without it they are told as not read, except for
    // a descriptor handed over by name (/dev/fd/N, /dev/stdin).
    bool special_files = false;
    // Walk each file's JPEG structure to its end-of-image marker (--check)
    // instead of looking at its first two bytes.
    bool check = false;
    // The list of names (--files0-from), by its st_dev and st_ino, when it
    // is not a regular file: a FILE that opens to it is not read, since
    // reading it would take the list's names. A regular file opened anew
    // has an offset of its own, and is read.
    bool has_list = false;
    dev_t list_device = 0;
    ino_t list_inode = 0;
};

// What probing one FILE found.
struct Answer {
    // With --check, jpeg is a whole JPEG image, and truncated and corrupt
    // are JPEG images that are not.
    // list_itself is the list of names being read, and own_output the
    // tool's own standard output or error handed over by name; neither is
    // read.
    enum Kind : int32_t {
        jpeg,
        not_jpeg,
        unreadable,
        special,
        truncated,
        corrupt,
        list_itself,
        own_output
    };
    Kind kind;
    // unreadable: the errno of the failure; special: the file's type bits
    // (st_mode & S_IFMT) of a file that was not read; else 0.
    int32_t error;
};

// The name "-" stands for standard input.
inline bool is_stdin(const char *name)
{
    return name[0] == '-' && name[1] == '\0';
}

// Probes the file at path, which is not "-". Opening never waits, unless
// settings asks for special files: a FIFO then waits for a writer.
Answer probe_path(const char *path, const Settings &settings);

// The library's answer for a file that begins with bytes[0..size): its
// first two bytes, or all of it when it holds fewer.
Answer probe_bytes(const unsigned char *bytes, size_t size);

// Probes names[0..count), none of them "-", and stores answers[i] for
// names[i].
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings);

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

// Standard input, however often it is named, is one stream, opened when it
// is first named; each probe hands its bytes back for the next, and each
// check reads on from where the last one stopped.
class StandardInput {
  public:
    explicit StandardInput(const Settings &settings) : check_(settings.check) {}
    Answer probe();

  private:
    bool check_;
    qor_io::Stream stream_;
};

// Tells one answer and says what it means for the exit status.
ExitStatus tell(Report &report, const char *name, const Answer &answer);

class NameSource;
struct Chunk;

// Tells a chunk: its names with answers[i] for each, or the entry it
// stands for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input);

// Probes the names in order, with up to `workers` processes of their own
// when it is more than 1; the lines and the exit status are the same
// either way.
ExitStatus probe_names(NameSource &names, unsigned workers, const Settings &settings,
                       Report &report);
ExitStatus probe_one_by_one(NameSource &names, const Settings &settings, Report &report);
ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report);

// --pass: probes standard input, tells the verdict, and copies all of it to
// standard output as it comes.
ExitStatus pass_through(Report &report);

} // namespace qor_probe

#endif
