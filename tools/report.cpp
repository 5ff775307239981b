// SPDX-License-Identifier: MIT
#include "report.h"

#include "qor_io.h"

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

} // namespace

LineWriter::LineWriter(int fd, bool flush_each_line) : fd_(fd), flush_each_line_(flush_each_line) {}

// Past the buffer's end: flush first, and a text larger than the buffer
// goes out on its own.
void LineWriter::put_past_end(const char *text, size_t size)
{
    if (!flush())
        return;
    if (size > sizeof buffer_) {
        if (!qor_io::write_all(fd_, text, size))
            error_ = errno;
        return;
    }
    std::memcpy(buffer_, text, size);
    used_ = size;
}

void LineWriter::put_escaped(const char *name)
{
    for (;;) {
        size_t plain = std::strcspn(name, escaped_characters);
        put(name, plain);
        name += plain;
        if (*name == '\0')
            return;
        put(escape_of(*name), 2);
        name++;
    }
}

void LineWriter::end_line(char end)
{
    put(&end, 1);
    if (flush_each_line_)
        flush();
}

bool LineWriter::flush()
{
    if (error_ == 0 && used_ > 0 && !qor_io::write_all(fd_, buffer_, used_))
        error_ = errno;
    used_ = 0;
    return error_ == 0;
}

Report::Report(bool quiet, Verdicts where, VerdictStyle style)
    : quiet_(quiet), style_(style), stdout_(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1),
      stderr_(STDERR_FILENO, true), verdicts_(where == verdicts_on_stdout ? stdout_ : stderr_)
{
}

void Report::verdict(const char *name, bool jpeg, const char *text)
{
    if (quiet_ || (style_.selection == VerdictStyle::jpeg_names && !jpeg) ||
        (style_.selection == VerdictStyle::other_names && jpeg))
        return;
    if (style_.zero) {
        verdicts_.put(name);
    } else {
        if (needs_escape(name))
            verdicts_.put("\\", 1);
        verdicts_.put_escaped(name);
    }
    if (style_.selection == VerdictStyle::all) {
        verdicts_.put(": ", 2);
        verdicts_.put(text);
    }
    verdicts_.end_line(style_.zero ? '\0' : '\n');
}

void Report::error_line(const char *name, const char *why)
{
    stdout_.flush();
    if (needs_escape(name))
        stderr_.put("\\", 1);
    stderr_.put(program);
    stderr_.put(": ");
    stderr_.put_escaped(name);
    stderr_.put(": ");
    stderr_.put(why);
    stderr_.end_line();
}

void Report::failure(const char *name, int error)
{
    // GNU's strerror_r, as C++ on glibc has it: it returns the message.
    char text[256];
    failure(name, strerror_r(error, text, sizeof text));
}

void Report::failure(const char *name, const char *why)
{
    if (!quiet_)
        error_line(name, why);
}

void Report::usage_error(const char *why, const char *what, const char *after)
{
    if (what && needs_escape(what))
        stderr_.put("\\", 1);
    stderr_.put(program);
    stderr_.put(": ");
    stderr_.put(why);
    if (what) {
        stderr_.put(" '");
        stderr_.put_escaped(what);
        stderr_.put("'");
    }
    if (after)
        stderr_.put(after);
    stderr_.end_line();
    stderr_.put("Usage: qor-probe [OPTION]... [FILE]...");
    stderr_.end_line();
    stderr_.put("Try 'qor-probe --help' for more information.");
    stderr_.end_line();
}

void Report::print(const char *text)
{
    stdout_.put(text);
}

void Report::flush()
{
    stdout_.flush();
}

void Report::write_error(int error)
{
    char text[256];
    error_line("write error", strerror_r(error, text, sizeof text));
}

bool Report::finish()
{
    bool verdicts_written = stdout_.flush();
    if (!verdicts_written)
        write_error(stdout_.error());
    return verdicts_written && stderr_.flush();
}

} // namespace qor_probe
