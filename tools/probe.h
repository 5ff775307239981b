/* SPDX-License-Identifier: MIT */
// Probing files, one by one or with workers, and passing standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "report.h"

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

namespace qor_probe {

// What the probe of one named file needs to know.
struct Settings {
    bool special_files = false; // -s: FIFOs and devices read, as cat reads them
    bool check = false;         // --check
    bool deep = false;          // --check=deep
    bool sizes = false;         // --json: each answer tells the file's size
    // The list of names when it is not a regular file: a FILE that opens
    // to it is not read, since reading it would take the list's names.
    bool has_list = false;
    struct stat list = {};
};

// The descriptor that a name hands over: N of /dev/fd/N or
// /proc/self/fd/N, 0 of /dev/stdin; else -1.
int named_descriptor(const char *path);

// A name of standard input: "-", or one that hands over descriptor 0.
inline bool names_standard_input(const char *name)
{
    return (name[0] == '-' && name[1] == '\0') || named_descriptor(name) == 0;
}

// Probes names[0..count), none of them "-", into answers[0..count).
// Opening never waits, unless for -s: a FIFO then waits for a writer. A
// file that its folder says is regular is probed with no fstat when
// nothing asks its size: a read tells what it has become since.
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular);

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

class NameSource;
struct Chunk;
class StandardInput; // read once for the probe, however often named

// Tells a chunk: its names with their answers, or the entry it stands
// for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input);

// Probes the names in order, with up to `workers` processes; the lines
// and the exit status are the same for any number.
ExitStatus probe_names(NameSource &names, unsigned workers, const Settings &settings,
                       Report &report);
ExitStatus probe_one_by_one(NameSource &names, const Settings &settings, Report &report,
                            StandardInput &input);
ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report, StandardInput &input);

// --pass: probes standard input, tells the verdict, and copies it all to
// standard output as it comes.
ExitStatus pass_through(Report &report);

// Checks what fd holds from its offset on, with no seek: a pipe does too.
Answer check_file(int fd, bool deep);

// From this size on a regular file is checked in a mapping. Below it the
// read loop costs less: photos of 4 to 55 MB took 1.1 to 1.4 times as
// long mapped (the copy leaves the bytes in the cache for the check); a
// 64 MB file of long segments, which the check steps over, 0.87 times.
constexpr uint64_t mapped_check_size = uint64_t{64} << 20;
// A window of the mapping: a big file that is not JPEG costs one.
constexpr uint64_t mapped_window_size = uint64_t{4} << 20;

// Checks the size bytes of the regular file fd, at offset 0, in mapped
// windows. A file cut short under them reads as zeros past its end (see
// on_sigbus_map_zeros), and is checked again by check_file.
Answer check_mapped(int fd, uint64_t size, bool deep);

// A page of a mapping that its file no longer holds reads as zeros: the
// handler of SIGBUS maps zeros over it. Other bus errors keep the default.
void on_sigbus_map_zeros();

} // namespace qor_probe

#endif
