// SPDX-License-Identifier: MIT
#include "probe.h"

#include "names.h"
#include "qor_io.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// A read failure is trouble, not a "not JPEG".
Answer probe_stream(qor_stream *stream)
{
    if (jpg_validate(stream) == 0)
        return {Answer::jpeg, 0};
    int error = qor_stream_error(stream);
    if (error != 0)
        return {Answer::unreadable, error};
    return {Answer::not_jpeg, 0};
}

// The library's structure check; a failed read is trouble here too.
Answer check_stream(qor_stream *stream)
{
    switch (jpg_check(stream)) {
    case JPG_WHOLE:
        return {Answer::jpeg, 0};
    case JPG_TRUNCATED:
        return {Answer::truncated, 0};
    case JPG_CORRUPT:
        return {Answer::corrupt, 0};
    case JPG_NOT_JPEG:
        return {Answer::not_jpeg, 0};
    default:
        return {Answer::unreadable, qor_stream_error(stream)};
    }
}

// The whole image of an open file, through a stream over its descriptor.
Answer check_descriptor(int fd)
{
    qor_io::Stream stream(qor_stream_fd_open(fd));
    if (!stream)
        return {Answer::unreadable, errno};
    return check_stream(stream.get());
}

// The bytes that the probe looks at.
constexpr size_t probed_bytes = 2;

// A descriptor handed over by name, as "<(command)" hands a pipe over:
// /dev/stdin, /dev/fd/N or /proc/self/fd/N. A glob of /dev/fd/* finds the
// tool's own standard output and error among them.
bool is_descriptor_name(const char *path)
{
    if (std::strcmp(path, "/dev/stdin") == 0)
        return true;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        size_t size = std::strlen(prefix);
        if (std::strncmp(path, prefix, size) != 0)
            continue;
        const char *digits = path + size;
        return *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
    }
    return false;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file that is the tool's standard output or error: read, it would take
// the tool's own lines, or wait for them.
bool is_own_output(const struct stat &file)
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat output;
        if (fstat(fd, &output) == 0 && same_file(file, output))
            return true;
    }
    return false;
}

bool is_list(const struct stat &file, const Settings &settings)
{
    return settings.has_list && file.st_dev == settings.list_device &&
           file.st_ino == settings.list_inode;
}

bool make_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The first bytes of fd, as many as one read(2) gives, and more reads
// only until the probe has its bytes or the file ends.
Answer probe_head(int fd)
{
    // As much as a stream's first read asks for.
    unsigned char head[256];
    size_t have = 0;
    while (have < probed_bytes) {
        ssize_t n = read(fd, head + have, sizeof head - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {Answer::unreadable, errno};
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    return probe_bytes(head, have);
}

// A regular file is read. Other files are told as not read, unless they
// are asked for (-s) or handed over by name; those are read as cat reads
// them, waiting for their bytes. A directory has none. The list of names
// is never read as a FILE, nor, without -s, the tool's own output.
Answer probe_open_file(int fd, const char *path, const Settings &settings)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return {Answer::unreadable, errno};
    if (S_ISDIR(status.st_mode))
        return {Answer::unreadable, EISDIR};
    if (is_list(status, settings))
        return {Answer::list_itself, 0};
    if (!S_ISREG(status.st_mode) && !settings.special_files) {
        if (!is_descriptor_name(path))
            return {Answer::special, static_cast<int32_t>(status.st_mode & S_IFMT)};
        if (is_own_output(status))
            return {Answer::own_output, 0};
        if (!make_blocking(fd))
            return {Answer::unreadable, errno};
    }
    return settings.check ? check_descriptor(fd) : probe_head(fd);
}

// What a file not read is, for its line.
const char *special_why(int32_t type)
{
    switch (type) {
    case S_IFIFO:
        return "not read: a FIFO (-s reads it)";
    case S_IFCHR:
        return "not read: a character device (-s reads it)";
    case S_IFBLK:
        return "not read: a block device (-s reads it)";
    case S_IFSOCK:
        return "not read: a socket (-s reads it)";
    default:
        return "not read: a special file (-s reads it)";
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
    if (!S_ISREG(in.st_mode) || !S_ISREG(out.st_mode) || in.st_dev != out.st_dev ||
        in.st_ino != out.st_ino)
        return false;
    off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return offset >= 0 && offset < in.st_size;
}

// Each chunk goes out as soon as it is read, the first byte too, so that a
// filter between a slow writer and its reader holds nothing back, and one
// end-of-file from a terminal ends it. The verdict is told as soon as the
// probe's bytes, or the end, are in: before the chunk that completes them.
// Bytes read before a failure go out before it is told, and no verdict is
// told for bytes that never came.
ExitStatus copy_to_stdout(qor_stream *stream, Report &report)
{
    // A pipe's capacity: one read(2) mostly meets a read of it, so passing
    // data on costs what cat costs.
    std::vector<unsigned char> block(size_t{64} * 1024);
    unsigned char head[probed_bytes];
    size_t have = 0;
    bool told = false;
    Outcome outcome;
    for (;;) {
        int n = qor_stream_read_some(stream, block.data(), static_cast<int>(block.size()));
        if (n < 0) {
            report.failure("-", errno);
            outcome.note(exit_trouble);
            break;
        }
        if (!told) {
            size_t taken = std::min(probed_bytes - have, static_cast<size_t>(n));
            std::memcpy(head + have, block.data(), taken);
            have += taken;
            told = have == probed_bytes || n == 0;
            if (told)
                outcome.note(tell(report, "-", probe_bytes(head, have)));
        }
        if (n == 0)
            break;
        if (!qor_io::write_all(STDOUT_FILENO, block.data(), static_cast<size_t>(n))) {
            report.write_error(errno);
            outcome.note(exit_trouble);
            break;
        }
    }
    return outcome.exit_status();
}

} // namespace

Answer probe_bytes(const unsigned char *bytes, size_t size)
{
    qor_io::Stream stream(qor_stream_memory_open(bytes, size));
    if (!stream)
        return {Answer::unreadable, errno};
    return probe_stream(stream.get());
}

// Opening never waits: not for a FIFO's writer, nor a terminal's carrier.
// O_NONBLOCK does nothing to a regular file's reads. With -s the file is
// opened as cat opens it.
Answer probe_path(const char *path, const Settings &settings)
{
    int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (settings.special_files ? 0 : O_NONBLOCK);
    int fd = open(path, flags);
    if (fd < 0)
        return {Answer::unreadable, errno};
    Answer answer = probe_open_file(fd, path, settings);
    close(fd);
    return answer;
}

void probe_chunk(const char *const *names, size_t count, Answer *answers, const Settings &settings)
{
    for (size_t i = 0; i < count; i++)
        answers[i] = probe_path(names[i], settings);
}

Answer StandardInput::probe()
{
    if (!stream_)
        stream_.reset(qor_stream_fd_open(STDIN_FILENO));
    if (!stream_)
        return {Answer::unreadable, errno};
    return check_ ? check_stream(stream_.get()) : probe_stream(stream_.get());
}

ExitStatus tell(Report &report, const char *name, const Answer &answer)
{
    switch (answer.kind) {
    case Answer::jpeg:
        report.verdict(name, true, "JPEG");
        return exit_all_jpeg;
    case Answer::not_jpeg:
        report.verdict(name, false, "not JPEG");
        return exit_some_not_jpeg;
    case Answer::truncated:
        report.verdict(name, false, "truncated JPEG");
        return exit_some_not_jpeg;
    case Answer::corrupt:
        report.verdict(name, false, "corrupt JPEG");
        return exit_some_not_jpeg;
    case Answer::special:
        report.failure(name, special_why(answer.error));
        return exit_trouble;
    case Answer::list_itself:
        report.failure(name, "not read: the list of names being read");
        return exit_trouble;
    case Answer::own_output:
        report.failure(name, "not read: the output of qor-probe itself");
        return exit_trouble;
    case Answer::unreadable:
        break;
    }
    report.failure(name, answer.error);
    return exit_trouble;
}

ExitStatus tell_chunk(Report &report, const Chunk &chunk, const Answer *answers,
                      StandardInput &input)
{
    Outcome outcome;
    switch (chunk.kind) {
    case Chunk::names:
        for (size_t i = 0; i < chunk.name_ptrs.size(); i++)
            outcome.note(tell(report, chunk.name_ptrs[i], answers[i]));
        return outcome.exit_status();
    case Chunk::standard_input:
        return tell(report, "-", input.probe());
    case Chunk::empty_name:
        report.failure(chunk.label.c_str(), "invalid zero-length file name");
        return exit_trouble;
    case Chunk::stdin_in_list:
        report.failure(chunk.label.c_str(),
                       "'-' is not allowed in a list of names read from standard input");
        return exit_trouble;
    case Chunk::list_error:
    case Chunk::folder_error:
        report.failure(chunk.label.c_str(), chunk.error);
        return exit_trouble;
    case Chunk::folder_loop:
        report.failure(chunk.label.c_str(), "recursive directory loop");
        return exit_trouble;
    }
    return exit_trouble;
}

ExitStatus probe_one_by_one(NameSource &names, const Settings &settings, Report &report)
{
    StandardInput input(settings);
    Outcome outcome;
    Chunk chunk;
    Answer answers[chunk_names];
    while (!report.output_failed() && names.next(chunk, true, report)) {
        if (chunk.kind == Chunk::names)
            probe_chunk(chunk.name_ptrs.data(), chunk.name_ptrs.size(), answers, settings);
        outcome.note(tell_chunk(report, chunk, answers, input));
    }
    return outcome.exit_status();
}

ExitStatus probe_names(NameSource &names, unsigned workers, const Settings &settings,
                       Report &report)
{
    if (workers > 1 && names.worth_workers())
        return probe_in_parallel(names, workers, settings, report);
    return probe_one_by_one(names, settings, report);
}

ExitStatus pass_through(Report &report)
{
    if (output_is_unread_input()) {
        report.failure("-", "input file is output file");
        return exit_trouble;
    }
    qor_io::Stream stream(qor_stream_fd_open(STDIN_FILENO));
    if (!stream) {
        report.failure("-", errno);
        return exit_trouble;
    }
    return copy_to_stdout(stream.get(), report);
}

} // namespace qor_probe
