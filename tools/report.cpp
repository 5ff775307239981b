// SPDX-License-Identifier: MIT
#include "report.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace qor_probe {

// The line of --progress: "1234 of 5000 files, 812/s, 3.4 MiB read, 0:05
// left", or without the total, the bytes or the time left where they are
// not known. It is drawn at most four times a second, enough to see it
// move and too few to cost, however many lines of output make way for it.
class Progress {
  public:
    Progress() { clock_gettime(CLOCK_MONOTONIC, &start_); }
    void expect(uint64_t files) { total_ = files; }
    void file_done(uint64_t bytes_read);
    void hide();

  private:
    std::string text(double elapsed) const;

    bool on_screen_ = false;
    uint64_t total_ = 0; // 0: not known
    uint64_t files_ = 0;
    uint64_t bytes_ = 0;
    timespec start_;
    double last_draw_ = 0; // seconds from start_
};

namespace {

// The characters of a name that are written escaped.
constexpr const char escaped_characters[] = "\n\r\\";

bool needs_escape(const char *name)
{
    return std::strpbrk(name, escaped_characters) != nullptr;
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
        line += *name == '\n' ? "\\n" : *name == '\r' ? "\\r" : "\\\\";
        name++;
    }
}

// A verdict as a line tells it and as a record names it, by Verdict.
struct VerdictName {
    const char *text;
    const char *json;
};
constexpr VerdictName verdict_names[] = {
    {"JPEG", "whole"},
    {"truncated JPEG", "truncated"},
    {"corrupt JPEG", "corrupt"},
    {"not JPEG", "not jpeg"},
    {"JPEG too large to check", "too large"},
    {"JPEG followed by", "rejected"},
    {"JPEG", "jpeg"},
};
static_assert(sizeof verdict_names / sizeof *verdict_names == Answer::jpeg + 1,
              "a name for each verdict");

// What follows an image, as a rejected line tells it and as --trailing
// and a record name it, by JPG_TRAILING_ kind.
constexpr VerdictName trailing_names[] = {
    {"nothing", "none"},
    {"zero padding", "zeros"},
    {"another image", "jpeg"},
    {"MP4 boxes", "mp4"},
    {"a zip archive", "zip"},
    {"a RAR archive", "rar"},
    {"a 7z archive", "7z"},
    {"gzip data", "gzip"},
    {"a PDF", "pdf"},
    {"a script", "script"},
    {"the tail of an older image", "jpeg-tail"},
    {"other bytes", "other"},
};
static_assert(sizeof trailing_names / sizeof *trailing_names == JPG_TRAILING_OTHER + 1,
              "a name for each kind of trailer");

const VerdictName &trailing_name(int32_t kind)
{
    bool known = kind >= 0 && kind <= JPG_TRAILING_OTHER;
    return trailing_names[known ? static_cast<size_t>(kind) : JPG_TRAILING_OTHER];
}

// What follows the first image, told for a whole or rejected file.
bool has_trailing(const Answer &answer)
{
    return (answer.verdict == Answer::whole || answer.verdict == Answer::rejected) &&
           answer.trailing.size > 0;
}

std::string byte_count(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " trailing byte" : " trailing bytes");
}

// The length of the valid UTF-8 sequence that text begins with, or 0 when
// it begins with none: a lead byte, continuation bytes, and a code point
// in the range of its length (no overlong form), past none of U+10FFFF
// and the surrogates. A NUL stops it, as no continuation byte is one.
size_t utf8_size(const unsigned char *text)
{
    if (text[0] < 0x80)
        return 1;
    size_t size = text[0] >= 0xF0 ? 4 : text[0] >= 0xE0 ? 3 : 2;
    uint32_t code = text[0] & (0x7Fu >> size);
    for (size_t i = 1; i < size; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (text[i] & 0x3Fu);
    }
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = text[0] >= 0xC2 && text[0] <= 0xF4 && code >= least[size] && code <= 0x10FFFF &&
                 (code < 0xD800 || code > 0xDFFF);
    return valid ? size : 0;
}

// text as a JSON string: UTF-8 as it is, with '"', '\\' and control
// characters escaped (\n, \r, \t, \b and \f by their letters), and each
// byte that is not part of valid UTF-8 as \udcXX, as Python's
// surrogateescape reads it.
void append_json_string(std::string &line, const char *text)
{
    constexpr const char lettered[] = "\"\\\n\r\t\b\f", letters[] = "\"\\nrtbf";
    const auto *next = reinterpret_cast<const unsigned char *>(text);
    line += '"';
    while (*next != '\0') {
        size_t size = utf8_size(next);
        const char *found = std::strchr(lettered, *next);
        char escape[8];
        if (size > 1) {
            line.append(reinterpret_cast<const char *>(next), size);
        } else if (found) {
            line += '\\';
            line += letters[found - lettered];
        } else if (size == 0 || *next < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", size == 0 ? 0xDC00u + *next : *next);
            line += escape;
        } else {
            line += static_cast<char>(*next);
        }
        next += size > 0 ? size : 1;
    }
    line += '"';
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

// "512 B", "3.4 KiB", ..., "1.2 TiB".
std::string bytes_text(uint64_t bytes)
{
    constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// "0:42", "12:05", "3:07:59": rounded to the nearest second in whole
// numbers, with no libm to load.
std::string duration_text(double seconds)
{
    auto total = (static_cast<uint64_t>(seconds * 10) + 5) / 10;
    auto minutes = static_cast<unsigned>(total / 60 % 60), rest = static_cast<unsigned>(total % 60);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", total / 3600, minutes, rest);
    else
        std::snprintf(text, sizeof text, "%u:%02u", minutes, rest);
    return text;
}

} // namespace

std::string Progress::text(double elapsed) const
{
    std::string line = std::to_string(files_);
    if (total_ > 0)
        line += " of " + std::to_string(total_);
    double rate = elapsed > 0 ? static_cast<double>(files_) / elapsed : 0;
    char part[32];
    std::snprintf(part, sizeof part, " files, %.0f/s", rate);
    line += part;
    if (bytes_ > 0)
        line += ", " + bytes_text(bytes_) + " read";
    if (total_ > files_ && rate > 0)
        line += ", " + duration_text(static_cast<double>(total_ - files_) / rate) + " left";
    return line;
}

void Progress::file_done(uint64_t bytes_read)
{
    files_++;
    bytes_ += bytes_read;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = static_cast<double>(now.tv_sec - start_.tv_sec) +
                     static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
    if (elapsed - last_draw_ < 0.25)
        return;
    last_draw_ = elapsed;
    // Back to the line's start, the new text, and the rest of the old one
    // erased.
    std::fputs(("\r" + text(elapsed) + "\033[K").c_str(), stderr);
    on_screen_ = true;
}

void Progress::hide()
{
    if (!on_screen_)
        return;
    std::fputs("\r\033[K", stderr);
    on_screen_ = false;
}

Report::Report(bool quiet, Verdicts where, VerdictStyle style)
    : quiet_(quiet), style_(style), verdicts_(where == verdicts_on_stdout ? stdout : stderr),
      stdout_terminal_(isatty(STDOUT_FILENO) == 1),
      flush_each_verdict_(where == verdicts_on_stderr || stdout_terminal_),
      progress_(style.progress && isatty(STDERR_FILENO) == 1 ? new Progress : nullptr)
{
}

Report::~Report() = default;

void Report::send(FILE *stream, bool flush)
{
    if (stream == stdout && stdout_error_ != 0)
        return;
    if (progress_ && (stream == stderr || stdout_terminal_))
        progress_->hide();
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

void Report::flush()
{
    if (stdout_error_ != 0)
        return;
    errno = 0;
    if (fflush(stdout) != 0)
        stdout_error_ = failure_errno();
}

std::string Report::shown_name(const char *name) const
{
    return member_ ? std::string(name) + "{" + member_ + "}" : std::string(name);
}

void Report::expect(uint64_t files)
{
    if (progress_)
        progress_->expect(files);
}

uint64_t Report::told() const
{
    uint64_t files = 0;
    for (uint64_t count : counts_)
        files += count;
    return files;
}

void Report::told_one(size_t kind, uint64_t bytes_read)
{
    counts_[kind]++;
    if (progress_)
        progress_->file_done(bytes_read);
}

void Report::verdict(const char *name, const Answer &answer)
{
    told_one(static_cast<size_t>(answer.verdict), style_.check ? answer.read : 0);
    if (quiet_)
        return;
    if (style_.json)
        verdict_record(name, answer);
    else
        verdict_line(name, answer);
}

// "NAME: TEXT", or the name alone for -l and -L, escaped unless -z.
void Report::verdict_line(const char *name, const Answer &answer)
{
    bool all = style_.selection == VerdictStyle::all;
    if (!all && counts_as_jpeg(answer) != (style_.selection == VerdictStyle::jpeg_names))
        return;
    std::string shown = shown_name(name);
    line_ = !style_.zero && needs_escape(shown.c_str()) ? "\\" : "";
    if (style_.zero)
        line_ += shown;
    else
        append_escaped(line_, shown.c_str());
    if (all) {
        line_ += ": ";
        line_ += verdict_names[answer.verdict].text;
    }
    const jpg_trailing &trailing = answer.trailing;
    if (all && answer.verdict == Answer::rejected) {
        // The kind refused, one past JPG_TRAILING_MP4: the one after the last
        // image, or else the first after the first.
        int32_t refused = trailing.after > JPG_TRAILING_MP4 ? trailing.after : trailing.kind;
        line_ +=
            std::string(" ") + trailing_name(refused).text + " (" + byte_count(trailing.size) + ")";
    }
    if (all && style_.trailing && answer.verdict == Answer::whole && has_trailing(answer)) {
        line_ += " (" + byte_count(trailing.size) + ": " + trailing_name(trailing.kind).json;
        if (trailing.images > 1)
            line_ += ", " + std::to_string(trailing.images) + " images";
        line_ += ")";
    }
    line_ += style_.zero ? '\0' : '\n';
    send(verdicts_, flush_each_verdict_);
}

void Report::begin_record(const char *name, const char *verdict)
{
    line_ = "{\"path\":";
    append_json_string(line_, name);
    if (member_) {
        line_ += ",\"member\":";
        append_json_string(line_, member_);
    }
    line_ += ",\"verdict\":\"";
    line_ += verdict;
    line_ += '"';
}

// {"path":NAME,"verdict":V,"size":S}, with "end" for a whole image (or
// one rejected), and what follows it.
void Report::verdict_record(const char *name, const Answer &answer)
{
    begin_record(name, verdict_names[answer.verdict].json);
    line_ += ",\"size\":";
    line_ += answer.size >= 0 ? std::to_string(answer.size) : "null";
    if (answer.verdict == Answer::whole || answer.verdict == Answer::rejected)
        line_ += ",\"end\":" + std::to_string(answer.end);
    if (has_trailing(answer))
        line_ += ",\"trailing\":{\"size\":" + std::to_string(answer.trailing.size) +
                 ",\"kind\":\"" + trailing_name(answer.trailing.kind).json + "\"}";
    if (has_trailing(answer) && answer.trailing.images > 1)
        line_ += ",\"images\":" + std::to_string(answer.trailing.images);
    const jpg_damage &damage = answer.damage;
    if (style_.deep && (answer.verdict == Answer::corrupt || answer.verdict == Answer::truncated))
        line_ += ",\"decoded\":{\"mcus\":" + std::to_string(damage.decoded) +
                 ",\"total\":" + std::to_string(damage.mcus) +
                 ",\"row\":" + std::to_string(damage.row) +
                 ",\"rows\":" + std::to_string(damage.rows) +
                 ",\"scan\":" + std::to_string(damage.scan) + "}";
    line_ += "}\n";
    send(stdout, flush_each_verdict_);
}

void Report::summary()
{
    if (!style_.json)
        return;
    using Kinds = std::vector<Answer::Verdict>;
    Kinds kinds = style_.check
                      ? Kinds{Answer::whole, Answer::truncated, Answer::corrupt, Answer::not_jpeg}
                      : Kinds{Answer::jpeg, Answer::not_jpeg};
    if (style_.deep)
        kinds.push_back(Answer::too_large);
    if (style_.reject)
        kinds.push_back(Answer::rejected);
    line_ = "{\"counts\":{";
    for (Answer::Verdict verdict : kinds)
        line_ += std::string("\"") + verdict_names[verdict].json +
                 "\":" + std::to_string(counts_[verdict]) + ",";
    line_ += "\"error\":" + std::to_string(counts_[count_error]) + "}}\n";
    send(stdout, flush_each_verdict_);
}

void Report::error_line(const char *plain_name, const char *why)
{
    std::string name = shown_name(plain_name);
    flush();
    line_ = needs_escape(name.c_str()) ? "\\" : "";
    line_ += program;
    line_ += ": ";
    append_escaped(line_, name.c_str());
    line_ += ": ";
    line_ += why;
    line_ += '\n';
    send(stderr, true);
}

void Report::failure(const char *name, int error)
{
    failure(name, std::strerror(error));
}

void Report::failure(const char *name, const char *why, const char *place)
{
    told_one(count_error, 0);
    if (quiet_)
        return;
    if (!style_.json) {
        error_line(place ? place : name, why);
        return;
    }
    begin_record(name, "error");
    line_ += ",\"error\":";
    append_json_string(line_, place ? (std::string(place) + ": " + why).c_str() : why);
    line_ += "}\n";
    send(stdout, flush_each_verdict_);
}

void Report::usage_error(const char *why, const char *what, const char *after)
{
    line_ = what && needs_escape(what) ? "\\" : "";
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

void Report::write_error(int error)
{
    error_line("write error", std::strerror(error));
}

bool Report::finish()
{
    if (progress_)
        progress_->hide();
    // After a failed write, closing may try once more, and fail unheard.
    int error = close_stream(stdout);
    if (stdout_error_ == 0)
        stdout_error_ = error;
    if (stdout_error_ != 0)
        write_error(stdout_error_);
    return stdout_error_ == 0 && close_stream(stderr) == 0 && !stderr_failed_;
}

} // namespace qor_probe
