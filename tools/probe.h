/* SPDX-License-Identifier: MIT */
// Probing files, one by one or with workers, and passing standard input on.
#ifndef QOR_PROBE_PROBE_H
#define QOR_PROBE_PROBE_H

#include "qor_io.h"
#include "report.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

class MemberRecords;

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

// Probes names[0..count), none of them "-", into answers[0..count).
// Opening never waits, unless for -s: a FIFO then waits for a writer. A
// file that its folder says is regular is probed with no fstat when
// nothing asks its size: a read tells what it has become since.
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular);

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

// The bytes that the probe looks at: the start-of-image marker.
constexpr size_t head_size = 2;

// A file's first bytes, gathered as they come.
class Head {
  public:
    bool complete() const { return ended_ || size_ == head_size; }

    // Takes what the head lacks of data[0..count); count 0 is the end.
    void take(const unsigned char *data, size_t count)
    {
        size_t taken = std::min(head_size - size_, count);
        std::memcpy(bytes_ + size_, data, taken);
        size_ += taken;
        ended_ = ended_ || count == 0;
    }

    // Reads fd until the head is complete: 0, or a failed read's errno.
    int read_from(int fd)
    {
        while (!complete()) {
            ssize_t n = read(fd, bytes_ + size_, head_size - size_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            size_ += static_cast<size_t>(n);
            ended_ = n == 0;
        }
        return 0;
    }

    // A memory stream cannot fail a read: the probe's answer is the verdict.
    Answer answer() const
    {
        qor_io::Stream stream(qor_stream_memory_open(bytes_, size_));
        if (!stream)
            return {Answer::unreadable, errno};
        Answer answer{jpg_validate(stream.get()) == 0 ? Answer::jpeg : Answer::not_jpeg, 0};
        answer.read = size_;
        return answer;
    }

  private:
    unsigned char bytes_[head_size] = {};
    size_t size_ = 0;
    bool ended_ = false; // the file ended before head_size bytes
};

// The library's checker at the level asked.
class Checker {
  public:
    explicit Checker(bool deep) : deep_(deep ? jpg_deep_checker_new(0) : nullptr)
    {
        no_memory_ = deep && !deep_;
        jpg_checker_init(&structure_);
    }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    ~Checker() { jpg_deep_checker_free(deep_); }

    int feed(const void *data, size_t size)
    {
        if (no_memory_)
            return -1;
        return deep_ ? jpg_deep_checker_feed(deep_, data, size)
                     : jpg_checker_feed(&structure_, data, size);
    }

    int finish()
    {
        if (no_memory_)
            return -1;
        return deep_ ? jpg_deep_checker_finish(deep_) : jpg_checker_finish(&structure_);
    }

    uint64_t end() const
    {
        return deep_ ? jpg_deep_checker_end(deep_) : jpg_checker_end(&structure_);
    }

    // The library's answer, with the deep level's damage; -1 is ENOMEM.
    Answer answer(int code) const
    {
        if (code < 0)
            return {Answer::unreadable, ENOMEM};
        Answer answer{static_cast<Answer::Verdict>(code)};
        answer.end = end();
        if (deep_)
            jpg_deep_checker_damage(deep_, &answer.damage);
        return answer;
    }

  private:
    bool no_memory_ = false;
    jpg_checker structure_ = {};
    jpg_deep_checker *deep_;
};

// The check's read(2): a photo takes a few dozen, each stays in the cache.
constexpr size_t check_read_size = size_t{128} * 1024;

// Tells one answer and says what it means for the exit status.
ExitStatus tell(Report &report, const char *name, const Answer &answer);
// As tell, and an archive's answer as its members' (--archives).
ExitStatus tell(Report &report, const char *name, const Answer &answer, const Settings &settings);

class NameSource;
struct Chunk;
class StandardInput; // read once for the probe, however often named

// Tells a chunk: its names with their answers, or the entry it stands
// for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input, const Settings &settings);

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

} // namespace qor_probe

#endif
