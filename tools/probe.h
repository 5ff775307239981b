/* SPDX-License-Identifier: MIT */
// Probing named files, one by one or with several workers, and passing
// standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "report.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

class MemberRecords;

// What the probe of one named file needs to know.
struct Settings {
    // Read FIFOs and devices too (-s), as cat would: opening a FIFO then
    // waits for a writer. Without it they are told as not read, except for
    // a descriptor handed over by name (/dev/fd/N, /dev/stdin).
    bool special_files = false;
    // Walk each file's JPEG structure to its end-of-image marker (--check)
    // instead of looking at its first two bytes.
    bool check = false;
    // The check decodes the entropy-coded data too (--check=deep).
    bool deep = false;
    // Each answer tells the file's size (--json).
    bool sizes = false;
    // The list of names (--files0-from), when it is not a regular file: a
    // FILE that opens to it is not read, since reading it would take the
    // list's names. A regular file opened anew has an offset of its own,
    // and is read.
    bool has_list = false;
    struct stat list = {};
    // Read each archive as its members (--archives), whose answers are
    // kept here until they are told; nullptr reads every file as itself.
    const MemberRecords *archives = nullptr;
};

// The descriptor that a name hands over: N of /dev/fd/N or
// /proc/self/fd/N, 0 of /dev/stdin; else -1.
int named_descriptor(const char *path);

// A name of standard input: "-", or one that hands over descriptor 0.
inline bool names_standard_input(const char *name)
{
    return (name[0] == '-' && name[1] == '\0') || named_descriptor(name) == 0;
}

// The bytes that the probe looks at: the start-of-image marker. A file's
// head is read into a buffer of this size, from a named file, from
// standard input and from what --pass copies.
constexpr size_t head_size = 2;

// A file's first bytes, gathered as they come.
class Head {
  public:
    bool complete() const { return ended_ || size_ == head_size; }
    // Takes what the head lacks of data[0..count), where count 0 is the
    // file's end.
    void take(const unsigned char *data, size_t count);
    // Reads fd until the head is complete, each read(2) asking for what
    // it lacks. Returns 0, or the errno of a failed read.
    int read_from(int fd);
    // The library's verdict on the head.
    Answer answer() const;

  private:
    unsigned char bytes_[head_size] = {};
    size_t size_ = 0;
    bool ended_ = false; // the file ended before head_size bytes
};

// Probes the file at path, which is not "-". Opening never waits, unless
// settings asks for special files: a FIFO then waits for a writer.
// A regular file that its folder says is one is probed with no fstat when
// nothing asks for its size: opening it without waiting is what keeps the
// rule, and a read tells what it has become since (a folder, a FIFO).
Answer probe_path(const char *path, const Settings &settings, bool regular = false);

// Probes names[0..count), none of them "-", and stores answers[i] for
// names[i].
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular = false);

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

// The size of each read(2) of the check: large enough that a photo of a
// few megabytes takes a few dozen reads, small enough to stay in the CPU's
// cache.
constexpr size_t check_read_size = size_t{128} * 1024;

// The library's checker at the level asked: the structure's, or the deep
// level's, allocated.
class Checker {
  public:
    explicit Checker(bool deep);
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    ~Checker() { jpg_deep_checker_free(deep_); }
    int feed(const void *data, size_t size);
    int finish();
    uint64_t end() const;
    // The answer that the library's is, with the damage under the deep
    // level; -1 (no memory) is the error ENOMEM.
    Answer answer(int code) const;

  private:
    bool no_memory_;
    jpg_checker structure_;
    jpg_deep_checker *deep_;
};

// The check of what a descriptor holds, read into the caller's
// block and fed to the library's checker until its answer is final or
// the bytes end. The bytes read past a whole image's end are kept for the
// check after it: standard input, named again, is checked on from there.
// A whole image's end is told as an offset in the file: from origin, the
// file's offset where the descriptor was when the first read was made, on.
class CheckReader {
  public:
    CheckReader(int fd, unsigned char *block, size_t size, bool deep, uint64_t origin = 0)
        : fd_(fd), block_(block), size_(size), deep_(deep), checked_(origin)
    {
    }
    Answer check();

  private:
    // Reads the next block; false at the end, or when the read failed.
    bool refill();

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

// Standard input, however often it is named, is read once for the probe:
// each probe of it tells the same head. Each check reads on from where the
// last one stopped.
class StandardInput {
  public:
    // The check's block is taken only for --check.
    explicit StandardInput(const Settings &settings)
        : settings_(settings), check_(settings.check),
          block_(settings.check ? new unsigned char[check_read_size] : nullptr),
          checks_(STDIN_FILENO, block_.get(), check_read_size, settings.deep,
                  offset_of(STDIN_FILENO, check_))
    {
    }
    Answer probe();

  private:
    // Where a regular file's descriptor stands, when it is asked; 0 for
    // anything else.
    static uint64_t offset_of(int fd, bool asked);
    // Under --archives, the first probe reads standard input as an archive
    // when it is one; false when it is not, with answer, if the head read
    // could not be put back, its probe as itself.
    bool read_as_archive(Answer &answer);

    const Settings &settings_;
    bool archive_tried_ = false;
    bool check_;
    Head head_;
    int error_ = 0; // of the head's read, told by each probe after it
    std::unique_ptr<unsigned char[]> block_;
    CheckReader checks_;
};

// Tells one answer and says what it means for the exit status.
ExitStatus tell(Report &report, const char *name, const Answer &answer);
// As tell, and an archive's answer as its members' (--archives).
ExitStatus tell(Report &report, const char *name, const Answer &answer, const Settings &settings);

class NameSource;
struct Chunk;

// Tells a chunk: its names with answers[i] for each, or the entry it
// stands for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input, const Settings &settings);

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

// Checks what fd holds from its offset on, reading it until the check's
// answer is final or the file ends; a failed read is told with its errno.
// It reads nothing else: no first small read, and no seek, so a pipe does
// as well as a file.
Answer check_file(int fd, bool deep);

// From this size on, a regular file is checked in a mapping: its pages
// come in without a copy. Below it a read loop costs less: the check of
// photos of 4 to 55 MB, mapped, took 1.1 to 1.4 times as long as read in
// 128 KiB blocks (the copy leaves the bytes in the cache for the check);
// a 64 MB file of long segments, which the check steps over, 0.87 times.
constexpr uint64_t mapped_check_size = uint64_t{64} << 20;
// A window of the mapping: a big file that is not JPEG costs no more than
// one.
constexpr uint64_t mapped_window_size = uint64_t{4} << 20;

// Checks the size bytes of the regular file fd, whose offset is 0, in
// mapped windows. When the file is cut short under the mapping, the pages
// past its new end read as zeros (on_sigbus_map_zeros must have been
// called), and the file is checked again by check_file, from its offset.
Answer check_mapped(int fd, uint64_t size, bool deep);

// A page of a file mapping that its file no longer holds reads as zeros,
// where it would raise SIGBUS: the process's handler of SIGBUS maps a page
// of zeros over it. Other bus errors keep their default.
void on_sigbus_map_zeros();

} // namespace qor_probe

#endif
