/* SPDX-License-Identifier: MIT */
// The names to probe, in order: the FILE operands, or a list of names
// each ended with NUL (--files0-from), read as it arrives.
#ifndef QOR_PROBE_NAMES_H
#define QOR_PROBE_NAMES_H

#include "probe.h"
#include "report.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qor_probe {

// A run of the names in order: up to chunk_names names to probe, or one
// entry that is told on its own.
struct Chunk {
    // Names to probe, none of them "-"; standard input; or an entry that
    // is an error line: an empty name or a "-" in a list, the list that
    // could not be read on, a folder that could not be walked or closes a
    // loop; or a folder for a worker to read ahead of the walk (label).
    enum Kind { names, standard_input, failure, folder };
    Kind kind = names;
    bool regular = false;                // each name is a regular file, as its folder says
    std::vector<char> text;              // the names, each ended with NUL
    std::vector<const char *> name_ptrs; // where each name of text begins
    std::string label;                   // for an entry told on its own: what it names
    std::string place;                   // for a failure in a list: "LIST:N", its number
    const char *why = nullptr;           // for a failure: what is wrong, or else
    int error = 0;                       // the errno
};

// Empties chunk for a run of names, to which add_name adds one; once they
// are in, point_names points name_ptrs at them, false when there are none.
void clear_names(Chunk &chunk);
void add_name(Chunk &chunk, const char *name, size_t size);
bool point_names(Chunk &chunk);

// Where the names come from: the FILE operands, a list, or a walk.
class Names {
  public:
    Names() = default;
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
    virtual ~Names() = default;

    // Fills chunk with the next run of names that is in, or the next entry
    // told on its own. When nothing is in, it reads the list for more if
    // wait is true (see read_more), else returns false. False at the end,
    // and once report's output has failed.
    virtual bool next(Chunk &chunk, bool wait, Report &report) = 0;
    virtual bool ended() const = 0;
    virtual bool has_ready() const = 0;   // next() would not read the list
    virtual int fd() const { return -1; } // the list's, to wait on; else -1
    // One read of the list, after report's lines when the list has nothing
    // yet (a slow producer gets them as it goes).
    virtual void read_more(Report & /*report*/) {}
    // So many names that workers are worth starting.
    virtual bool worth_workers() const { return true; }
    // With workers: the walk hands out folders to read (Chunk::folder).
    virtual void share_folders() {}
    // In a worker: reads the folder that text names (its path, ended with
    // NUL, and the device of the folder named that it lies under), and puts
    // in text what it holds, in room bytes; or that it was not read.
    virtual void read_folder(char *text, size_t /*room*/) const { text[0] = '\0'; }
    // In the parent: the folder's entries, from read_folder's text, or
    // nullptr when no worker read it.
    virtual void take_folder(const std::string & /*path*/, const char * /*text*/) {}
};

// The FILE operands.
std::unique_ptr<Names> operand_names(const char *const *names, size_t count);
// The list of names read from fd, the caller's, called list_name in
// messages; standard input when it is standard input's file.
std::unique_ptr<Names> list_names(int fd, const char *list_name);

// --include, --exclude and --exclude-dir, as grep has them: a named FILE is
// matched by each tail of its name that follows a slash, and by the whole
// name; a walked one by its own name in its folder. Of the file patterns
// the last that matches decides; when none does, a file is skipped if the
// first given is an --include.
class NameFilter {
  public:
    void add_file_pattern(const char *glob, bool include) { files_.push_back({glob, include}); }
    // "a/" is "a", as grep has it.
    void add_folder_pattern(const char *glob)
    {
        std::string pattern = glob;
        while (pattern.size() > 1 && pattern.back() == '/')
            pattern.pop_back();
        folders_.push_back(pattern);
    }
    bool any() const { return !files_.empty() || !folders_.empty(); }
    bool skips_file(const char *name, bool named) const;
    bool skips_folder(const char *name, bool named) const;

  private:
    struct FilePattern {
        std::string glob;
        bool include;
    };
    std::vector<FilePattern> files_;
    std::vector<std::string> folders_;
};

struct WalkRules {
    // -r follows the symbolic links named and no other, -R every one.
    enum Links { no_walk, named_links, all_links };
    Links links = no_walk;
    bool one_file_system = false; // -x
    NameFilter filter;
};

// The files to probe, in order: each named FILE, and under -r or -R what
// the named folders hold, each folder's entries in byte order, a folder's
// own where its name falls. FIFOs, devices and sockets in a folder are
// skipped; a folder that cannot be read, or would close a loop, is told
// on its own. With working_folder, roots is the working folder alone,
// whose files are named without a leading "./".
std::unique_ptr<Names> walk_names(const WalkRules &rules, Names &roots, bool working_folder);

} // namespace qor_probe

#endif
