// SPDX-License-Identifier: MIT
#include "probe.h"

#include "qor_io.h"

#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

ExitStatus probe_one_by_one(const FileList &files, Report &report)
{
    StandardInput input;
    Outcome outcome;
    for (const char *name : files)
        outcome.note(tell(report, name, is_stdin(name) ? input.probe() : probe_path(name)));
    return outcome.exit_status();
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

// Each chunk goes out as soon as it is read, so that a filter between a
// slow writer and its reader holds nothing back, and one end-of-file from
// a terminal ends it. Bytes read before a failure go out before it is told.
bool copy_to_stdout(qor_stream *stream, Report &report)
{
    // A pipe's capacity: one read(2) mostly meets a read of it, so passing
    // data on costs what cat costs.
    std::vector<unsigned char> block(size_t{64} * 1024);
    for (;;) {
        int n = qor_stream_read_some(stream, block.data(), static_cast<int>(block.size()));
        if (n == 0)
            return true;
        if (n < 0) {
            report.failure("-", errno);
            return false;
        }
        if (!qor_io::write_all(STDOUT_FILENO, block.data(), static_cast<size_t>(n))) {
            report.write_error(errno);
            return false;
        }
    }
}

} // namespace

Answer probe_path(const char *path)
{
    qor_io::Stream stream(qor_stream_file_open(path));
    if (!stream)
        return {Answer::unreadable, errno};
    return probe_stream(stream.get());
}

Answer StandardInput::probe()
{
    if (!stream_)
        stream_.reset(qor_stream_fd_open(STDIN_FILENO));
    if (!stream_)
        return {Answer::unreadable, errno};
    return probe_stream(stream_.get());
}

ExitStatus tell(Report &report, const char *name, const Answer &answer)
{
    switch (answer.kind) {
    case Answer::jpeg:
        report.verdict(name, true);
        return exit_all_jpeg;
    case Answer::not_jpeg:
        report.verdict(name, false);
        return exit_some_not_jpeg;
    case Answer::unreadable:
        break;
    }
    report.failure(name, answer.error);
    return exit_trouble;
}

ExitStatus probe_files(const FileList &files, unsigned workers, Report &report)
{
    // Starting a worker costs about what probing a few dozen files does, so
    // a short list gets fewer workers, or none.
    constexpr size_t files_per_worker = 64;
    size_t useful_workers = (files.size() + files_per_worker - 1) / files_per_worker;
    if (workers > 1 && useful_workers > 1)
        return probe_in_parallel(files, std::min<size_t>(workers, useful_workers), report);
    return probe_one_by_one(files, report);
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
    Outcome outcome;
    Answer answer = probe_stream(stream.get());
    // A failed read is told by the copy, after the bytes read before it.
    if (answer.kind != Answer::unreadable)
        outcome.note(tell(report, "-", answer));
    if (!copy_to_stdout(stream.get(), report))
        outcome.note(exit_trouble);
    return outcome.exit_status();
}

} // namespace qor_probe
