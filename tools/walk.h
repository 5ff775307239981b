/* SPDX-License-Identifier: MIT */
// The walk of folders (-r, -R), and the name filters (--include,
// --exclude, --exclude-dir) that apply to named and walked files alike.
#ifndef QOR_PROBE_WALK_H
#define QOR_PROBE_WALK_H

#include "names.h"

#include <cstddef>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

namespace qor_probe {

// --include, --exclude and --exclude-dir, as grep has them: a named FILE is
// matched by each tail of its name that follows a slash, and by the whole
// name; a walked one by its own name in its folder. Of the file patterns
// the last that matches decides; when none matches, a file is skipped only
// if the first pattern given is an --include. Folders are skipped by
// --exclude-dir alone.
class NameFilter {
  public:
    void add_file_pattern(const char *glob, bool include) { files_.push_back({glob, include}); }
    // Trailing slashes are dropped, as grep drops them: "a/" is "a".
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
    // -r walks the folders named, following symbolic links that are named
    // and no other; -R follows every one. Without either, a folder named
    // is told as one.
    enum Links { no_walk, named_links, all_links };
    Links links = no_walk;
    // -x: a folder on another file system than its named one is not entered.
    bool one_file_system = false;
    NameFilter filter;
};

// The files to probe, in order: each named FILE, and under -r or -R what
// the named folders hold. Each folder's entries come in byte order, a
// folder's own entries where its name falls among them; hidden ones too.
// FIFOs, devices and sockets met in a folder are skipped without a word; a
// folder that cannot be read, or that would close a loop, is an entry told
// on its own, and the walk goes on. Each folder on the way down stays open
// (its subfolders are opened from it), so a tree deeper than the
// descriptors allow tells its deepest folders as errors.
class Walk {
  public:
    // Walks what roots names, read with report's lines sent before a wait.
    // With working_folder, roots names the working folder alone, whose
    // files are then named without a leading "./". The caller keeps roots.
    Walk(const WalkRules &rules, NameSource &roots, Report &report, bool working_folder);
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    ~Walk();

    // Fills chunk with the next run of up to chunk_names files, or with the
    // next entry told on its own. False at the end.
    bool next(Chunk &chunk);
    bool ended() const;

  private:
    struct Entry {
        size_t name; // offset in the folder's names
        unsigned char type;
    };
    struct Folder {
        DIR *stream;
        std::string prefix; // its path and a slash, or nothing for "."
        dev_t device;
        ino_t inode;
        dev_t named_device; // of the named folder it lies under
        std::vector<char> names;
        std::vector<Entry> entries;
        size_t next;
    };
    // What one step gives: a file's path (a regular file's, as its folder
    // says), an entry told on its own (held in pending_), or nothing yet.
    enum Step { file, regular_file, own_entry, nothing };

    bool step(Step &kind, std::string &path);
    Step next_named(std::string &path);
    Step next_in(Folder &folder, std::string &path);
    Step enter(int at, const char *name, const std::string &label, std::string prefix,
               const dev_t *named_device);
    bool read_entries(Folder &folder);
    Step told_alone(Chunk::Kind kind, const std::string &label, int error);
    bool closes_loop(dev_t device, ino_t inode) const;
    unsigned char type_of(const Folder &folder, const Entry &entry) const;

    const WalkRules &rules_;
    NameSource &roots_;
    Report &report_;
    bool working_folder_;
    Chunk roots_chunk_;
    size_t next_root_ = 0;
    std::vector<Folder> folders_;
    Chunk pending_;
    bool has_pending_ = false;
};

} // namespace qor_probe

#endif
