/* SPDX-License-Identifier: MIT */
// Probing files, one by one or with workers, and passing standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "report.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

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

// The bytes that the probe looks at: the start-of-image marker.
constexpr size_t head_size = 2;

// A file's first bytes, gathered as they come.
class Head {
  public:
    bool complete() const { return ended_ || size_ == head_size; }
    // Takes what the head lacks of data[0..count); count 0 is the end.
    void take(const unsigned char *data, size_t count);
    // Reads fd until the head is complete: 0, or a failed read's errno.
    int read_from(int fd);
    Answer answer() const;

  private:
    unsigned char bytes_[head_size] = {};
    size_t size_ = 0;
    bool ended_ = false; // the file ended before head_size bytes
};

// Probes names[0..count), none of them "-", into answers[0..count).
// Opening never waits, unless for -s: a FIFO then waits for a writer. A
// file that its folder says is regular is probed with no fstat when
// nothing asks its size: a read tells what it has become since.
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular);

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

// The check's read(2): a photo takes a few dozen, each stays in the cache.
constexpr size_t check_read_size = size_t{128} * 1024;

// The library's checker at the level asked.
class Checker {
  public:
    explicit Checker(bool deep);
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    ~Checker() { jpg_deep_checker_free(deep_); }
    int feed(const void *data, size_t size);
    int finish();
    uint64_t end() const;
    // The library's answer, with the deep level's damage; -1 is ENOMEM.
    Answer answer(int code) const;

  private:
    bool no_memory_;
    jpg_checker structure_;
    jpg_deep_checker *deep_;
};

// Checks what a descriptor holds, read into the caller's block, until the
// answer is final or the bytes end. The bytes past a whole image's end
// stay for the next check: standard input, named again, goes on from
// there. An image's end is an offset in the file, counted from origin.
class CheckReader {
  public:
    CheckReader(int fd, unsigned char *block, size_t size, bool deep, uint64_t origin = 0)
        : fd_(fd), block_(block), size_(size), deep_(deep), checked_(origin)
    {
    }
    Answer check();

  private:
    bool refill(); // false at the end, or when the read failed

    int fd_;
    unsigned char *block_;
    size_t size_;
    bool deep_;
    size_t begin_ = 0, end_ = 0; // the bytes read and not yet checked
    bool ended_ = false;
    int error_ = 0; // of a failed read, told by each check after it
    uint64_t read_ = 0;
    uint64_t checked_; // the file's offset of the next byte to check
};

// Standard input, however often named, is read once for the probe; each
// check reads on from where the last one stopped.
class StandardInput {
  public:
    explicit StandardInput(const Settings &settings)
        : check_(settings.check),
          block_(settings.check ? new unsigned char[check_read_size] : nullptr),
          checks_(STDIN_FILENO, block_.get(), check_read_size, settings.deep,
                  offset_of(STDIN_FILENO, check_))
    {
    }
    Answer probe();

  private:
    // Where a regular file's descriptor stands, when asked; else 0.
    static uint64_t offset_of(int fd, bool asked);

    bool check_;
    Head head_;
    int error_ = 0; // of the head's read, told by each probe after it
    std::unique_ptr<unsigned char[]> block_;
    CheckReader checks_;
};

class NameSource;
struct Chunk;

// Tells a chunk: its names with their answers, or the entry it stands
// for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input);

// Probes the names in order, with up to `workers` processes; the lines
// and the exit status are the same for any number.
ExitStatus probe_names(NameSource &names, unsigned workers, const Settings &settings,
                       Report &report);
ExitStatus probe_one_by_one(NameSource &names, const Settings &settings, Report &report);
ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report);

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
