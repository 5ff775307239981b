// SPDX-License-Identifier: MIT
#include "report.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace qor_probe {

namespace {

// The characters of a name that are written escaped.
constexpr const char escaped_characters[] = "\n\r\\";

bool needs_escape(const char *name)
{
    return std::strpbrk(name, escaped_characters) != nullptr;
}

// The two characters that stand for a character of a name that needs it.
const char *escape_of(char c)
{
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        return "\\\\";
    }
}

// A name with newline, carriage return and backslash written as \n, \r
// and \\; a name without them goes out as it is.
void append_escaped(std::string &line, const char *name)
{
    for (;;) {
        size_t plain = std::strcspn(name, escaped_characters);
        line.append(name, plain);
        name += plain;
        if (*name == '\0')
            return;
        line += escape_of(*name);
        name++;
    }
}

// The errno of a failed stdio call; a failure that set none is an I/O error.
int failure_errno()
{
    return errno != 0 ? errno : EIO;
}

// As coreutils' close_stream: an error met on the stream, or one met in
// closing it; a descriptor closed from the start (EBADF) is no error when
// nothing was left to write. Returns the errno, or 0.
int close_stream(FILE *stream)
{
    bool had_error = ferror(stream) != 0;
    errno = 0;
    int error = fflush(stream) != 0 ? failure_errno() : 0;
    errno = 0;
    if (fclose(stream) != 0 && errno != EBADF && error == 0)
        error = failure_errno();
    return had_error && error == 0 ? EIO : error;
}

} // namespace

Report::Report(bool quiet, Verdicts where, VerdictStyle style)
    : quiet_(quiet), style_(style), verdicts_(where == verdicts_on_stdout ? stdout : stderr),
      flush_each_verdict_(where == verdicts_on_stderr || isatty(STDOUT_FILENO) == 1)
{
}

void Report::send(FILE *stream, bool flush)
{
    if (stream == stdout && stdout_error_ != 0)
        return;
    errno = 0;
    bool sent = fwrite(line_.data(), 1, line_.size(), stream) == line_.size() &&
                (!flush || fflush(stream) == 0);
    if (sent)
        return;
    if (stream == stdout)
        stdout_error_ = failure_errno();
    else
        stderr_failed_ = true;
}

void Report::flush_stdout()
{
    if (stdout_error_ != 0)
        return;
    errno = 0;
    if (fflush(stdout) != 0)
        stdout_error_ = failure_errno();
}

void Report::put_name(const char *name)
{
    if (style_.zero) {
        line_ += name;
        return;
    }
    if (needs_escape(name))
        line_ += '\\';
    append_escaped(line_, name);
}

void Report::verdict(const char *name, bool jpeg, const char *text)
{
    if (quiet_ || (style_.selection == VerdictStyle::jpeg_names && !jpeg) ||
        (style_.selection == VerdictStyle::other_names && jpeg))
        return;
    line_.clear();
    put_name(name);
    if (style_.selection == VerdictStyle::all) {
        line_ += ": ";
        line_ += text;
    }
    line_ += style_.zero ? '\0' : '\n';
    send(verdicts_, flush_each_verdict_);
}

void Report::error_line(const char *name, const char *why)
{
    flush_stdout();
    line_.clear();
    if (needs_escape(name))
        line_ += '\\';
    line_ += program;
    line_ += ": ";
    append_escaped(line_, name);
    line_ += ": ";
    line_ += why;
    line_ += '\n';
    send(stderr, true);
}

void Report::failure(const char *name, int error)
{
    failure(name, std::strerror(error));
}

void Report::failure(const char *name, const char *why)
{
    if (!quiet_)
        error_line(name, why);
}

void Report::usage_error(const char *why, const char *what, const char *after)
{
    line_.clear();
    if (what && needs_escape(what))
        line_ += '\\';
    line_ += program;
    line_ += ": ";
    line_ += why;
    if (what) {
        line_ += " '";
        append_escaped(line_, what);
        line_ += "'";
    }
    if (after)
        line_ += after;
    line_ += "\nUsage: qor-probe [OPTION]... [FILE]...\n"
             "Try 'qor-probe --help' for more information.\n";
    send(stderr, true);
}

void Report::print(const char *text)
{
    line_ = text;
    send(stdout, false);
}

void Report::flush()
{
    flush_stdout();
}

void Report::write_error(int error)
{
    error_line("write error", std::strerror(error));
}

bool Report::finish()
{
    // After a failed write, closing may try once more, and fail unheard.
    int error = close_stream(stdout);
    if (stdout_error_ == 0)
        stdout_error_ = error;
    if (stdout_error_ != 0)
        write_error(stdout_error_);
    return stdout_error_ == 0 && close_stream(stderr) == 0 && !stderr_failed_;
}

} // namespace qor_probe
