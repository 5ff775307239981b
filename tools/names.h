/* SPDX-License-Identifier: MIT */
// The names to probe, in order: the FILE operands, or a list of names
// each ended with NUL (--files0-from), read as it arrives.
#ifndef QOR_PROBE_NAMES_H
#define QOR_PROBE_NAMES_H

#include "probe.h"
#include "report.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qor_probe {

// A run of the names in order: up to chunk_names names to probe, or one
// entry that is told on its own.
struct Chunk {
    enum Kind {
        names,          // names to probe, none of them "-"
        standard_input, // "-"
        empty_name,     // an empty entry of a list
        stdin_in_list,  // "-" in a list read from standard input
        list_error,     // the list could not be read on
        folder_error,   // a folder that could not be walked, and the errno
        folder_loop,    // a folder met again within itself (-R)
    };
    Kind kind = names;
    bool regular = false;                // each name is a regular file, as its folder says
    std::vector<char> text;              // the names, each ended with NUL
    std::vector<const char *> name_ptrs; // where each name of text begins
    std::string label;                   // for an entry told on its own: what it names
    std::string place;                   // for an entry of a list: "LIST:N", its number
    int error = 0;                       // for list_error and folder_error: the errno
};

// Points names at the count names of text, each ended with NUL; false when
// text does not hold exactly that many.
bool split_names(const std::vector<char> &text, size_t count, std::vector<const char *> &names);

class Walk;

class NameSource {
  public:
    // What walk finds; the caller keeps owning walk.
    explicit NameSource(Walk &walk) : walk_(&walk) {}
    // The FILE operands names[0..count).
    NameSource(const char *const *names, size_t count);
    // The list of names read from fd, called list_name in messages. It is
    // standard input when fd is standard input's own file, whatever its
    // name. The caller keeps owning fd.
    NameSource(int fd, const char *list_name);
    NameSource(const NameSource &) = delete;
    NameSource &operator=(const NameSource &) = delete;

    // Fills chunk with the next run of names that is in, or the next entry
    // told on its own. When nothing is in, it reads the list for more if
    // wait is true, after sending report's lines (a slow producer gets
    // them as it goes); else it returns false. False at the end, and when
    // nothing is in once report's output has failed.
    bool next(Chunk &chunk, bool wait, Report &report);
    // Nothing more will come.
    bool ended() const;
    // The next entry is in: next() would not read the list.
    bool has_ready() const;
    // The list's descriptor, to wait on; -1 for the operands.
    int fd() const { return fd_; }
    // One read of the list, after report's lines when the list has nothing
    // yet; none when those lines could not be written.
    void read_more(Report &report);
    // So many names that workers are worth starting (a list may be long).
    bool worth_workers() const { return walk_ || fd_ >= 0 || count_ > chunk_names; }

  private:
    struct Entry {
        Chunk::Kind kind;
        const char *name;
        size_t size;
        size_t consumed; // bytes of the list it takes, its NUL included
    };
    bool peek(Entry &entry) const;
    void take(const Entry &entry);
    void start_own_chunk(Chunk &chunk, const Entry &entry) const;

    Walk *walk_ = nullptr;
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
    int list_error_ = 0;       // the read's errno when it failed, until told
    size_t entries_taken_ = 0; // of the list, for the messages
};

} // namespace qor_probe

#endif
