/* SPDX-License-Identifier: MIT */
// What qor-probe tells: verdict lines, error lines, and the exit status
// that the worst of them decides.
#ifndef QOR_PROBE_REPORT_H
#define QOR_PROBE_REPORT_H

#include <qor/jpg.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace qor_probe {

constexpr const char *program = "qor-probe";

// As cmp and grep have it.
enum ExitStatus { exit_all_jpeg = 0, exit_some_not_jpeg = 1, exit_trouble = 2 };

// The worst outcome so far decides the exit status.
class Outcome {
  public:
    void note(ExitStatus status)
    {
        if (status > status_)
            status_ = status;
    }
    ExitStatus exit_status() const { return status_; }

  private:
    ExitStatus status_ = exit_all_jpeg;
};

// What probing one FILE found, as its line or record tells it.
struct Answer {
    // The library's answers, as --check has them; the probe's JPEG; then
    // why a FILE has no verdict: it could not be read, or was not read.
    enum Verdict : int32_t {
        whole = JPG_WHOLE,
        truncated = JPG_TRUNCATED,
        corrupt = JPG_CORRUPT,
        not_jpeg = JPG_NOT_JPEG,
        too_large = JPG_TOO_LARGE, // the deep level could not answer: trouble
        rejected = JPG_REJECTED,   // --reject-trailing: what follows the images is refused
        jpeg,
        unreadable,
        special,     // a FIFO, device or socket, without -s
        list_itself, // the list of names being read
        own_output,  // the tool's own output, handed over by name
        write_only,  // a descriptor named that is not open for reading
        archive,     // read as an archive (--archives): its members are told
    };
    Verdict verdict;
    // unreadable: the errno of the failure; special: the file's type bits
    // (st_mode & S_IFMT); else 0.
    int32_t error = 0;
    int64_t size = -1;          // a regular file's size
    uint64_t end = 0;           // for whole and rejected: the offset just past end-of-image
    uint64_t read = 0;          // the bytes read from the file
    jpg_damage damage = {};     // under the deep level: how much decoded
    jpg_trailing trailing = {}; // what follows the first image, once it is whole
};

// A verdict proper, told as a line or a record; the others are errors.
inline bool has_verdict(const Answer &answer)
{
    return answer.verdict <= Answer::jpeg;
}

// For -l, -L and the exit status: a probe's JPEG, or a whole image.
inline bool counts_as_jpeg(const Answer &answer)
{
    return answer.verdict == Answer::jpeg || answer.verdict == Answer::whole;
}

// How verdicts are written.
struct VerdictStyle {
    // Every verdict, or the names alone of the JPEG files (-l), or of the
    // others (-L).
    enum Selection { all, jpeg_names, other_names };
    Selection selection = all;
    bool zero = false;     // -z: lines end with NUL, names unescaped
    bool json = false;     // --json
    bool check = false;    // --check: the counts name its kinds
    bool deep = false;     // --check=deep: damaged images tell what decoded
    bool reject = false;   // --reject-trailing: the counts name "rejected"
    bool trailing = false; // --trailing
    bool progress = false; // --progress: a line on standard error, when a terminal
};

class Progress;

// Verdicts go to standard output through stdio, line by line on a
// terminal, or to standard error for --pass; errors go to standard error,
// one write(2) a line, after the verdicts before them, so that both read
// in argument order when they share a file. A line that holds a name with
// a newline, carriage return or backslash begins with a backslash, as in
// the checksum tools' output: each FILE is then exactly one line. Verdicts
// ended with NUL are written unescaped instead, as the checksum tools' -z
// has it. Under --json, the records of errors about a FILE go with the
// verdicts, and standard error has only the errors about no FILE.
class Report {
  public:
    enum Verdicts { verdicts_on_stdout, verdicts_on_stderr };
    Report(bool quiet, Verdicts where, VerdictStyle style = {});
    ~Report();

    void verdict(const char *name, const Answer &answer);
    // A FILE, or an entry of a list, that could not be told.
    void failure(const char *name, int error);
    // An entry of a list is told in a line by its place, "LIST:N", and in
    // a record by its name, with its place in the message.
    void failure(const char *name, const char *why, const char *place = nullptr);
    // The verdicts and failures that follow are of a member of the archive
    // they name (--archives), until it is nullptr: "NAME{MEMBER}" in a
    // line, and "member" in a record.
    void in_member(const char *member) { member_ = member; }
    uint64_t told() const; // FILEs told so far, verdicts and errors
    // The number of FILEs, when it is known, for the progress line.
    void expect(uint64_t files);
    // The end of the verdicts: under --json, the record of their counts.
    void summary();
    // Said even when quiet, as it is about no FILE.
    void write_error(int error);
    void print(const char *text); // help and version
    // A complaint about the command line, with what it is about, if
    // anything, and what follows that; said even when quiet.
    void usage_error(const char *why, const char *what, const char *after);
    // Sends the lines gathered so far, before the program waits.
    void flush();
    // A write to standard output has failed: the run stops there.
    bool output_failed() const { return stdout_error_ != 0; }
    // Sends what is buffered and closes standard output and error, as
    // coreutils' close_stdout does; false when some line was lost.
    bool finish();

  private:
    // The counts of the verdicts, by Verdict, then of the errors.
    static constexpr size_t count_error = Answer::jpeg + 1, count_kinds = count_error + 1;

    void told_one(size_t kind, uint64_t bytes_read);
    // "[\]qor-probe: NAME: WHY", quiet or not.
    void error_line(const char *name, const char *why);
    void verdict_line(const char *name, const Answer &answer);
    void verdict_record(const char *name, const Answer &answer);
    // {"path":NAME,"verdict":"VERDICT", which every record begins with.
    void begin_record(const char *name, const char *verdict);
    // The name that a line shows: NAME, or NAME{MEMBER} in an archive.
    std::string shown_name(const char *name) const;
    // Writes the line to stream, and flushes it when asked; notes a
    // failure. On a terminal the progress line makes way for it.
    void send(FILE *stream, bool flush);

    bool quiet_;
    VerdictStyle style_;
    FILE *verdicts_;
    bool stdout_terminal_;
    bool flush_each_verdict_; // the verdicts go to a terminal, or to stderr
    int stdout_error_ = 0;    // the errno of the first failed write of stdout
    bool stderr_failed_ = false;
    std::string line_;             // the line being made, its room kept for the next
    const char *member_ = nullptr; // of the archive told, or nullptr
    uint64_t counts_[count_kinds] = {};
    std::unique_ptr<Progress> progress_; // nullptr when not drawn
};

} // namespace qor_probe

#endif
