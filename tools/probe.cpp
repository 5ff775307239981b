// SPDX-License-Identifier: MIT
#include "probe.h"

#include "names.h"
#include "qor_io.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// The file's size for a regular file, else -1.
int64_t size_of(const struct stat &status)
{
    return S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : -1;
}

// The page size of every target the tool ships for, or a multiple of it.
constexpr size_t page_size = 4096;

// Feeds a checker what a descriptor holds, read into the caller's block,
// to its end or until the answer is final: the file check looks past the
// first image, so standard input, named again, has nothing left. A regular
// file is read to its size and not past it: its end is known without one
// more read. The first image's end is counted from origin, the file's
// offset where the reading began.
class CheckReader {
  public:
    CheckReader(int fd, unsigned char *block, size_t size, uint64_t origin = 0,
                int64_t file_size = -1)
        : fd_(fd), block_(block), size_(size), origin_(origin), left_(bytes_left(origin, file_size))
    {
    }

    // Bytes already read from the file, checked first; ended when it has
    // no more.
    void take(const std::string &first, bool ended)
    {
        std::memcpy(block_, first.data(), first.size());
        end_ = first.size();
        read_ = end_;
        ended_ = ended;
    }

    Answer check(Checker &checker)
    {
        checker.reset();
        int answer = JPG_NEED_MORE;
        while (answer == JPG_NEED_MORE && (begin_ < end_ || refill())) {
            answer = checker.feed(block_ + begin_, end_ - begin_);
            begin_ = end_;
        }
        if (answer == JPG_NEED_MORE && error_ != 0)
            return {Answer::unreadable, error_};
        if (answer == JPG_NEED_MORE)
            answer = checker.finish();
        Answer verdict = checker.answer(answer);
        verdict.end = verdict.end != 0 ? origin_ + verdict.end : 0;
        verdict.read = read_ - told_read_;
        told_read_ = read_;
        return verdict;
    }

  private:
    // What a regular file of file_size bytes holds past origin; any
    // other file, UINT64_MAX: no end is known.
    static uint64_t bytes_left(uint64_t origin, int64_t file_size)
    {
        if (file_size < 0)
            return UINT64_MAX;
        uint64_t size = static_cast<uint64_t>(file_size);
        return size > origin ? size - origin : 0;
    }

    // False at the end, or when the read failed.
    bool refill()
    {
        if (ended_ || error_ != 0 || left_ == 0)
            return false;
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(size_, left_));
        ssize_t n = qor_io::read_some(fd_, block_, wanted);
        if (n < 0)
            error_ = errno;
        ended_ = n == 0;
        begin_ = 0;
        end_ = n > 0 ? static_cast<size_t>(n) : 0;
        read_ += end_;
        left_ -= left_ == UINT64_MAX ? 0 : end_;
        return n > 0;
    }

    int fd_;
    unsigned char *block_;
    size_t size_;
    uint64_t origin_;
    uint64_t left_;              // the bytes of a regular file not yet read
    size_t begin_ = 0, end_ = 0; // the bytes read and not yet checked
    bool ended_ = false;
    int error_ = 0;                     // of a failed read, told by each check after it
    uint64_t read_ = 0, told_read_ = 0; // bytes read, and those a verdict told
};

Answer check_file(int fd, Checker &checker, int64_t size)
{
    // On the stack: the same pages for every file.
    alignas(page_size) unsigned char buffer[check_read_size];
    return CheckReader(fd, buffer, sizeof buffer, 0, size).check(checker);
}

// A file that is the tool's standard output or error: read, it would take
// the tool's own lines, or wait for them.
bool is_own_output(const struct stat &file)
{
    return qor_io::is_file_of(file, STDOUT_FILENO) || qor_io::is_file_of(file, STDERR_FILENO);
}

// A descriptor handed over by name that is open for writing only, such as
// the write end of a pipe: opened by its name, it would be read from its
// read end, and wait for the writes of the tool, or of its own caller.
// False for any other name; else true, with the answer that tells it.
bool is_write_only_descriptor(const char *path, Answer &answer)
{
    int fd = named_descriptor(path);
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
        return false;
    struct stat file;
    bool own = fstat(fd, &file) == 0 && is_own_output(file);
    answer = {own ? Answer::own_output : Answer::write_only, 0};
    return true;
}

bool make_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

Answer probe_head(int fd)
{
    Head head;
    int error = head.read_from(fd);
    return error != 0 ? Answer{Answer::unreadable, error} : head.answer();
}

// A regular file is read. Other files are told as not read, unless they
// are asked for (-s) or handed over by name; those are read as cat reads
// them, waiting for their bytes. A directory has none. The list of names
// is never read as a FILE, nor, without -s, the tool's own output.
Answer probe_open_file(int fd, const char *path, const Settings &settings, Checker *checker)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return {Answer::unreadable, errno};
    if (S_ISDIR(status.st_mode))
        return {Answer::unreadable, EISDIR};
    if (settings.has_list && qor_io::same_file(status, settings.list))
        return {Answer::list_itself, 0};
    if (!S_ISREG(status.st_mode) && !settings.special_files) {
        if (named_descriptor(path) < 0)
            return {Answer::special, static_cast<int32_t>(status.st_mode & S_IFMT)};
        if (is_own_output(status))
            return {Answer::own_output, 0};
        if (!make_blocking(fd))
            return {Answer::unreadable, errno};
    }
    Answer answer{Answer::archive};
    if (!settings.archives || !probe_archive(fd, S_ISREG(status.st_mode), settings, answer))
        answer = checker ? check_file(fd, *checker, size_of(status)) : probe_head(fd);
    answer.size = size_of(status);
    return answer;
}

// Opening never waits: not for a FIFO's writer, nor a terminal's carrier.
// O_NONBLOCK does nothing to a regular file's reads. With -s the file is
// opened as cat opens it.
Answer probe_path(const char *path, const Settings &settings, bool regular, Checker *checker)
{
    int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (settings.special_files ? 0 : O_NONBLOCK);
    Answer refused;
    if (!regular && is_write_only_descriptor(path, refused))
        return refused;
    bool trusted = regular && !settings.check && !settings.sizes && !settings.archives;
    int fd = open(path, flags | (trusted ? O_NOFOLLOW : 0));
    if (fd < 0)
        return {Answer::unreadable, errno};
    Answer answer = trusted ? probe_head(fd) : probe_open_file(fd, path, settings, checker);
    close(fd);
    return answer;
}

// Why a FILE that has no verdict was not read.
const char *why_not_read(const Answer &answer)
{
    constexpr struct {
        int32_t type;
        const char *why;
    } specials[] = {{S_IFIFO, "not read: a FIFO (-s reads it)"},
                    {S_IFCHR, "not read: a character device (-s reads it)"},
                    {S_IFBLK, "not read: a block device (-s reads it)"},
                    {S_IFSOCK, "not read: a socket (-s reads it)"}};
    switch (answer.verdict) {
    case Answer::special:
        for (const auto &special : specials)
            if (special.type == answer.error)
                return special.why;
        return "not read: a special file (-s reads it)";
    case Answer::list_itself:
        return "not read: the list of names being read";
    case Answer::own_output:
        return "not read: the output of qor-probe itself";
    case Answer::write_only:
        return "not read: a descriptor not open for reading";
    default:
        return std::strerror(answer.error);
    }
}

// As cat refuses: standard output is standard input's own file, and input
// is left to read. Copied onto its own end the file would never end;
// copied over itself it would be overwritten before it is read.
bool output_is_unread_input()
{
    struct stat in, out;
    if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0)
        return false;
    if (!S_ISREG(in.st_mode) || !S_ISREG(out.st_mode) || !qor_io::same_file(in, out))
        return false;
    off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return offset >= 0 && offset < in.st_size;
}

} // namespace

// Standard input, however often named, is read once for the probe; each
// check reads on from where the last one stopped, which is its end.
class StandardInput {
  public:
    explicit StandardInput(const Settings &settings) : settings_(settings)
    {
        if (!settings.check)
            return; // a probe's start pays for no checker
        struct stat status;
        bool regular = fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode);
        off_t offset = regular ? lseek(STDIN_FILENO, 0, SEEK_CUR) : 0;
        block_.reset(new unsigned char[check_read_size]);
        checker_.emplace(check_flags(settings));
        uint64_t origin = offset > 0 ? static_cast<uint64_t>(offset) : 0;
        checks_.emplace(STDIN_FILENO, block_.get(), check_read_size, origin,
                        regular ? int64_t{status.st_size} : -1);
    }

    Answer probe()
    {
        Answer answer;
        if (settings_.archives && !archive_tried_ && read_as_archive(answer))
            return answer;
        if (checks_) {
            answer = checks_->check(*checker_);
        } else {
            if (error_ == 0)
                error_ = head_.read_from(STDIN_FILENO);
            answer = error_ != 0 ? Answer{Answer::unreadable, error_} : head_.answer();
        }
        struct stat status;
        if (answer.verdict != Answer::unreadable && fstat(STDIN_FILENO, &status) == 0)
            answer.size = size_of(status);
        return answer;
    }

  private:
    // Under --archives, the first probe reads standard input as an archive
    // when it is one.
    bool read_as_archive(Answer &answer)
    {
        archive_tried_ = true;
        struct stat status;
        bool regular = fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode);
        return probe_archive(STDIN_FILENO, regular, settings_, answer);
    }

    const Settings &settings_;
    bool archive_tried_ = false;
    Head head_;
    int error_ = 0; // of the head's read, told by each probe after it
    std::unique_ptr<unsigned char[]> block_;
    std::optional<Checker> checker_;
    std::optional<CheckReader> checks_;
};

int named_descriptor(const char *path)
{
    if (std::strcmp(path, "/dev/stdin") == 0)
        return STDIN_FILENO;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        size_t size = std::strlen(prefix);
        if (std::strncmp(path, prefix, size) != 0)
            continue;
        const char *digits = path + size;
        if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits))
            return -1;
        errno = 0;
        long fd = std::strtol(digits, nullptr, 10);
        return errno == 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

ExitStatus tell(Report &report, const char *name, const Answer &answer,
                const MemberRecords *archives)
{
    if (answer.verdict == Answer::archive && archives)
        return archives->tell(report, name, answer);
    if (!has_verdict(answer)) {
        report.failure(name, why_not_read(answer));
        return exit_trouble;
    }
    report.verdict(name, answer);
    if (answer.verdict == Answer::too_large)
        return exit_trouble;
    return counts_as_jpeg(answer) ? exit_all_jpeg : exit_some_not_jpeg;
}

void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings,
                 bool regular)
{
    // One checker for the chunk's files, reset for each.
    std::optional<Checker> checker;
    if (settings.check)
        checker.emplace(check_flags(settings));
    for (size_t i = 0; i < count; i++)
        answers[i] = probe_path(names[i], settings, regular, checker ? &*checker : nullptr);
}

ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input, const Settings &settings)
{
    Outcome outcome;
    switch (chunk.kind) {
    case Chunk::names:
        for (size_t i = 0; i < chunk.name_ptrs.size(); i++)
            outcome.note(tell(report, chunk.name_ptrs[i], answers[i], settings.archives));
        return outcome.exit_status();
    case Chunk::standard_input:
        return tell(report, chunk.label.c_str(), input.probe(), settings.archives);
    case Chunk::failure:
        report.failure(chunk.label.c_str(), chunk.why ? chunk.why : std::strerror(chunk.error),
                       chunk.place.empty() ? nullptr : chunk.place.c_str());
        return exit_trouble;
    case Chunk::folder: // the walk's, never told
        break;
    }
    return exit_trouble;
}

ExitStatus probe_one_by_one(Names &names, const Settings &settings, Report &report,
                            StandardInput &input)
{
    Outcome outcome;
    Chunk chunk;
    Answer answers[chunk_names];
    while (!report.output_failed() && names.next(chunk, true, report)) {
        if (chunk.kind == Chunk::names)
            probe_chunk(chunk.name_ptrs.data(), chunk.name_ptrs.size(), answers, settings,
                        chunk.regular);
        outcome.note(tell_chunk(report, chunk, answers, input, settings));
    }
    return outcome.exit_status();
}

ExitStatus probe_names(Names &names, unsigned workers, const Settings &settings, Report &report)
{
    StandardInput input(settings);
    if (workers > 1 && names.worth_workers())
        return probe_in_parallel(names, workers, settings, report, input);
    return probe_one_by_one(names, settings, report, input);
}

// Each chunk goes out as soon as it is read, the first byte too, so that a
// filter between a slow writer and its reader holds nothing back, and one
// end-of-file from a terminal ends it. The verdict is told as soon as the
// probe's bytes, or the end, are in: before the chunk that completes them.
// Bytes read before a failure go out before it is told, and no verdict is
// told for bytes that never came.
ExitStatus pass_through(Report &report)
{
    if (output_is_unread_input()) {
        report.failure("-", "input file is output file");
        return exit_trouble;
    }
    // A pipe's capacity: one read(2) mostly meets a read of it, so passing
    // data on costs what cat costs.
    std::vector<unsigned char> block(size_t{64} * 1024);
    Head head;
    ExitStatus verdict = exit_all_jpeg;
    for (;;) {
        ssize_t n = qor_io::read_some(STDIN_FILENO, block.data(), block.size());
        if (n < 0) {
            report.failure("-", errno);
            return exit_trouble;
        }
        if (!head.complete()) {
            head.take(block.data(), static_cast<size_t>(n));
            if (head.complete())
                verdict = tell(report, "-", head.answer());
        }
        if (n == 0)
            return verdict;
        if (!qor_io::write_all(STDOUT_FILENO, block.data(), static_cast<size_t>(n))) {
            report.write_error(errno);
            return exit_trouble;
        }
    }
}

Answer check_after(int fd, const std::string &first, bool ended, unsigned flags)
{
    alignas(page_size) unsigned char buffer[check_read_size];
    Checker checker(flags);
    CheckReader reader(fd, buffer, sizeof buffer);
    reader.take(first, ended);
    return reader.check(checker);
}

} // namespace qor_probe
