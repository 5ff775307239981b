/* SPDX-License-Identifier: MIT */
// Probing and checking files, one by one or with workers, their archives'
// members too, and passing standard input on.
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
#include <memory>
#include <string>

#include <sys/stat.h>

namespace qor_probe {

class MemberRecords;
class Names;
struct Chunk;
class StandardInput; // read once for the probe, however often named

// What the probe of one named file needs to know.
struct Settings {
    bool special_files = false; // -s: FIFOs and devices read, as cat reads them
    bool check = false;         // --check
    bool deep = false;          // --check=deep
    bool reject = false;        // --reject-trailing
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

// The most names that one call of probe_chunk is given.
constexpr size_t chunk_names = 64;

// Probes names[0..count), none of them "-", into answers[0..count).
// Opening never waits, unless for -s: a FIFO then waits for a writer. A
// file that its folder says is regular is probed with no fstat when
// nothing asks its size: a read tells what it has become since.
void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular);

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
    void end() { ended_ = true; }

    // Reads fd until the head is complete: 0, or a failed read's errno.
    int read_from(int fd)
    {
        if (complete())
            return 0;
        ssize_t n = qor_io::read_full(fd, bytes_ + size_, head_size - size_);
        if (n < 0)
            return errno;
        size_ += static_cast<size_t>(n);
        ended_ = true; // complete, or the file ended before head_size bytes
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
    bool ended_ = false; // no more bytes will be taken
};

// The file check's flags for the settings: the level, and --reject-trailing.
inline unsigned check_flags(const Settings &settings)
{
    return (settings.deep ? JPG_DEEP : 0u) | (settings.reject ? JPG_REJECT_TRAILING : 0u);
}

// The library's file checker for the flags, reset for each file; one that
// could not be made answers -1 (ENOMEM).
class Checker {
  public:
    explicit Checker(unsigned flags) : checker_(jpg_file_checker_new(flags, 0)) {}
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    ~Checker() { jpg_file_checker_free(checker_); }

    int feed(const void *data, size_t size)
    {
        return checker_ ? jpg_file_checker_feed(checker_, data, size) : -1;
    }

    int finish() { return checker_ ? jpg_file_checker_finish(checker_) : -1; }

    void reset()
    {
        if (checker_)
            jpg_file_checker_reset(checker_);
    }

    // The library's answer, with the first image's end, what follows it
    // and the deep level's damage.
    Answer answer(int code) const
    {
        if (code < 0)
            return {Answer::unreadable, ENOMEM};
        Answer answer{static_cast<Answer::Verdict>(code)};
        answer.end = jpg_file_checker_end(checker_);
        jpg_file_checker_trailing(checker_, &answer.trailing);
        jpg_file_checker_damage(checker_, &answer.damage);
        return answer;
    }

  private:
    jpg_file_checker *checker_;
};

// The check's read(2): a photo takes a few dozen, each stays in the cache.
constexpr size_t check_read_size = size_t{128} * 1024;

// Checks what fd holds, after the bytes first read from it (ended when fd
// has no more), to its end, with no seek: a pipe does too.
Answer check_after(int fd, const std::string &first, bool ended, unsigned flags);

// Tells one answer, an archive's as its members' (--archives), and says
// what it means for the exit status.
ExitStatus tell(Report &report, const char *name, const Answer &answer,
                const MemberRecords *archives = nullptr);

// Tells a chunk: its names with their answers, or the entry it stands
// for, standard input probed in its turn.
ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input, const Settings &settings);

// Probes the names in order, with up to `workers` processes; the lines
// and the exit status are the same for any number.
ExitStatus probe_names(Names &names, unsigned workers, const Settings &settings, Report &report);
ExitStatus probe_one_by_one(Names &names, const Settings &settings, Report &report,
                            StandardInput &input);
ExitStatus probe_in_parallel(Names &names, size_t workers, const Settings &settings, Report &report,
                             StandardInput &input);

// --pass: probes standard input, tells the verdict, and copies it all to
// standard output as it comes.
ExitStatus pass_through(Report &report);

// --archives: a tar (plain or compressed) or zip file is read as its
// members, each probed or checked as its bytes pass, through libarchive.
// A build without libarchive has no archives: archives_supported() says so.
bool archives_supported();

struct Libarchive;

// The member answers of the archives read, kept in a memory file until
// they are told: a worker process appends an archive's records, under a
// lock of the whole file, where the parent reads them. An archive's own
// answer (Answer::archive) tells where its records are. It loads
// libarchive too: only a run that reads archives pays for loading it and
// the libraries it needs.
class MemberRecords {
  public:
    MemberRecords();
    MemberRecords(const MemberRecords &) = delete;
    MemberRecords &operator=(const MemberRecords &) = delete;
    ~MemberRecords();
    // The memory file could be made and libarchive loaded; else no archive
    // is read, and why() says why.
    bool ready() const { return fd_ >= 0 && library_; }
    const char *why() const { return why_.c_str(); }
    const Libarchive &library() const { return *library_; }
    // Appends records and returns the answer that tells them:
    // Answer::archive with the offset in end and the size in read; or an
    // error, when the file could not take them.
    Answer append(const std::string &records) const;
    // Tells each record of archive, named name, and frees their room.
    ExitStatus tell(Report &report, const char *name, const Answer &archive) const;

  private:
    int fd_;
    std::unique_ptr<Libarchive> library_;
    std::string why_;
};

// Reads fd as an archive when its first bytes are those of one: true, with
// the answer that tells its members, or why it could not be read. False
// when it is no archive and fd is back where it stood; true, with the
// probe or check of the file as itself, when it could not be put back.
bool probe_archive(int fd, bool regular, const Settings &settings, Answer &answer);

} // namespace qor_probe

#endif
