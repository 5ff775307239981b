// SPDX-License-Identifier: MIT
#include "names.h"

#include "qor_io.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// What a list holds at first: room for a few thousand names, read by one
// read(2) from a pipe's whole capacity. It grows for a longer name.
constexpr size_t list_buffer_size = size_t{64} * 1024;

// Nothing can be read from fd without waiting.
bool would_wait(int fd)
{
    struct pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

// fd is standard input, or another descriptor of its file: "/dev/stdin"
// opens standard input's pipe anew.
bool is_standard_input(int fd)
{
    if (fd == STDIN_FILENO)
        return true;
    struct stat list;
    return fstat(fd, &list) == 0 && qor_io::is_file_of(list, STDIN_FILENO);
}

// The FILE operands, or the list of names read from fd.
class NameSource : public Names {
  public:
    NameSource(const char *const *names, size_t count) : operands_(names), count_(count) {}
    NameSource(int fd, const char *list_name)
        : fd_(fd), list_name_(list_name), list_is_stdin_(is_standard_input(fd)),
          buffer_(list_buffer_size)
    {
    }

    bool next(Chunk &chunk, bool wait, Report &report) override
    {
        clear_names(chunk);
        size_t count = 0;
        Entry entry;
        while (count < chunk_names) {
            if (!peek(entry)) {
                if (count > 0 || ended() || !wait || report.output_failed())
                    break;
                read_more(report);
                continue;
            }
            if (entry.kind != Chunk::names) {
                if (count > 0)
                    break;
                chunk.kind = entry.kind;
                chunk.why = entry.why;
                chunk.error = list_error_;
                chunk.label = entry.name ? std::string(entry.name, entry.size) : list_name_;
                chunk.place =
                    entry.why ? list_name_ + ":" + std::to_string(entries_taken_ + 1) : "";
                take(entry);
                return true;
            }
            add_name(chunk, entry.name, entry.size);
            take(entry);
            count++;
        }
        return point_names(chunk);
    }

    bool ended() const override
    {
        if (fd_ < 0)
            return next_operand_ == count_;
        return list_ended_ && begin_ == end_ && list_error_ == 0;
    }

    bool has_ready() const override
    {
        Entry entry;
        return peek(entry);
    }

    int fd() const override { return fd_; }

    void read_more(Report &report) override
    {
        if (fd_ < 0 || list_ended_)
            return;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size())
            buffer_.resize(buffer_.size() * 2);
        if (would_wait(fd_))
            report.flush();
        if (report.output_failed())
            return;
        ssize_t n = qor_io::read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return;
        }
        list_ended_ = true;
        list_error_ = n < 0 ? errno : 0;
    }

    bool worth_workers() const override { return fd_ >= 0 || count_ > chunk_names; }

  private:
    struct Entry {
        Chunk::Kind kind;
        const char *why;  // for a failure
        const char *name; // nullptr for the list's read error
        size_t size;
        size_t consumed; // bytes of the list it takes, its NUL included
    };

    // The next entry, if it is in. At a clean end of the list its last name
    // may lack its NUL; bytes cut off by a failed read are no name, and are
    // dropped with the error.
    bool peek(Entry &entry) const
    {
        if (fd_ < 0) {
            if (next_operand_ == count_)
                return false;
            const char *name = operands_[next_operand_];
            entry = {names_standard_input(name) ? Chunk::standard_input : Chunk::names, nullptr,
                     name, std::strlen(name), 0};
            return true;
        }
        const char *start = buffer_.data() + begin_;
        size_t held = end_ - begin_;
        const void *nul = std::memchr(start, '\0', held);
        if (!nul && list_error_ != 0) {
            entry = {Chunk::failure, nullptr, nullptr, 0, held};
            return true;
        }
        if (!nul && !(list_ended_ && held > 0))
            return false;
        size_t size = nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : held;
        entry = {Chunk::names, nullptr, start, size, nul ? size + 1 : size};
        if (size == 0)
            entry.why = "invalid zero-length file name";
        else if (size == 1 && start[0] == '-' && list_is_stdin_)
            entry.why = "'-' is not allowed in a list of names read from standard input";
        else if ((size == 1 && start[0] == '-') ||
                 (!list_is_stdin_ && start[0] == '/' && size < 32 &&
                  names_standard_input(std::string(start, size).c_str())))
            entry.kind = Chunk::standard_input;
        if (entry.why)
            entry.kind = Chunk::failure;
        return true;
    }

    void take(const Entry &entry)
    {
        if (fd_ < 0) {
            next_operand_++;
            return;
        }
        begin_ += entry.consumed;
        if (!entry.name)
            list_error_ = 0;
        else
            entries_taken_++;
    }

    // The operands.
    const char *const *operands_ = nullptr;
    size_t count_ = 0;
    size_t next_operand_ = 0;
    // The list.
    int fd_ = -1;
    std::string list_name_;
    bool list_is_stdin_ = false;
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0; // the bytes read and not yet taken
    bool list_ended_ = false;
    int list_error_ = 0; // a failed read's errno, until told
    size_t entries_taken_ = 0;
};

} // namespace

void clear_names(Chunk &chunk)
{
    chunk.kind = Chunk::names;
    chunk.regular = false;
    chunk.text.clear();
    chunk.name_ptrs.clear();
}

void add_name(Chunk &chunk, const char *name, size_t size)
{
    chunk.text.insert(chunk.text.end(), name, name + size);
    chunk.text.push_back('\0');
}

bool point_names(Chunk &chunk)
{
    const std::vector<char> &text = chunk.text;
    for (size_t start = 0; start < text.size(); start += std::strlen(text.data() + start) + 1)
        chunk.name_ptrs.push_back(text.data() + start);
    return !chunk.name_ptrs.empty();
}

std::unique_ptr<Names> operand_names(const char *const *names, size_t count)
{
    return std::make_unique<NameSource>(names, count);
}

std::unique_ptr<Names> list_names(int fd, const char *list_name)
{
    return std::make_unique<NameSource>(fd, list_name);
}

} // namespace qor_probe
