// SPDX-License-Identifier: MIT
#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// The whole name, or for a named FILE also a tail of it that starts after
// a slash.
bool matches(const std::string &glob, const char *name, bool named)
{
    if (fnmatch(glob.c_str(), name, 0) == 0)
        return true;
    for (const char *p = name; named && *p != '\0'; p++)
        if (*p == '/' && p[1] != '/' && fnmatch(glob.c_str(), p + 1, 0) == 0)
            return true;
    return false;
}

bool is_dot_or_dot_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

using Entries = std::vector<std::pair<std::string, unsigned char>>; // names and types

// Every entry of the folder open on fd but "." and "..", with its type, in
// byte order of their names; closes fd. 0, or the errno of a failure.
int read_entries(int fd, Entries &entries)
{
    DIR *stream = fdopendir(fd);
    if (!stream) {
        int error = errno;
        close(fd);
        return error;
    }
    errno = 0;
    while (const dirent *entry = readdir(stream)) {
        if (!is_dot_or_dot_dot(entry->d_name))
            entries.emplace_back(entry->d_name, entry->d_type);
        errno = 0;
    }
    int error = errno;
    closedir(stream);
    std::sort(entries.begin(), entries.end());
    return error;
}

// Each folder is read whole when it is entered, and closed: no descriptor
// is held for the folders on the way down.
class Walk : public Names {
  public:
    Walk(const WalkRules &rules, Names &roots, bool working_folder)
        : rules_(rules), roots_(roots), working_folder_(working_folder)
    {
    }

    bool ended() const override
    {
        return !has_pending_ && folders_.empty() && next_root_ == roots_chunk_.name_ptrs.size() &&
               roots_.ended();
    }

    bool has_ready() const override { return !ended(); }

    bool next(Chunk &chunk, bool, Report &report) override
    {
        clear_names(chunk);
        size_t count = 0;
        Step kind;
        std::string path;
        while (has_pending_ || (count < chunk_names && step(kind, path, report))) {
            if (has_pending_) {
                if (count > 0)
                    break;
                chunk = std::move(pending_);
                has_pending_ = false;
                return true;
            }
            chunk.regular = (count == 0 || chunk.regular) && kind == regular_file;
            add_name(chunk, path.data(), path.size());
            count++;
        }
        return point_names(chunk);
    }

  private:
    struct Folder {
        std::string prefix; // its path and a slash, or nothing for "."
        dev_t device;
        ino_t inode;
        dev_t named_device; // of the named folder it lies under
        Entries entries;
        size_t next;
    };
    // A file's path (a regular one's, as its folder says), an entry told on
    // its own (in pending_), or nothing yet.
    enum Step { file, regular_file, own_entry, nothing };

    // The next file, or entry told on its own; false at the end.
    bool step(Step &kind, std::string &path, Report &report)
    {
        for (;;) {
            if (!folders_.empty())
                kind = next_in(folders_.back(), path);
            else if (next_root_ < roots_chunk_.name_ptrs.size() || !roots_.ended())
                kind = next_named(path, report);
            else
                return false;
            if (kind != nothing)
                return true;
        }
    }

    // A FILE named: "-", a folder to walk, or a file. Named symbolic links
    // are followed under -r as under -R.
    Step next_named(std::string &path, Report &report)
    {
        if (next_root_ == roots_chunk_.name_ptrs.size()) {
            next_root_ = 0;
            if (!roots_.next(roots_chunk_, true, report)) {
                roots_chunk_.name_ptrs.clear();
                return nothing;
            }
            if (roots_chunk_.kind != Chunk::names) {
                pending_ = std::move(roots_chunk_);
                roots_chunk_ = Chunk();
                has_pending_ = true;
                return own_entry;
            }
        }
        const char *name = roots_chunk_.name_ptrs[next_root_++];
        struct stat status;
        if (rules_.links != WalkRules::no_walk && stat(name, &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            if (working_folder_)
                return enter(name, "", nullptr);
            if (rules_.filter.skips_folder(name, true))
                return nothing;
            std::string prefix = name;
            if (prefix.back() != '/')
                prefix += '/';
            return enter(name, std::move(prefix), nullptr);
        }
        if (rules_.filter.skips_file(name, true))
            return nothing;
        path = name;
        return file;
    }

    // The folder's next entry: a file to probe, or a subfolder entered.
    // Links are followed under -R only; FIFOs, devices and sockets are
    // skipped.
    Step next_in(Folder &folder, std::string &path)
    {
        while (folder.next < folder.entries.size()) {
            const auto &[name, type] = folder.entries[folder.next++];
            path = folder.prefix + name;
            switch (type_of(path, type)) {
            case DT_REG:
                if (rules_.filter.skips_file(name.c_str(), false))
                    continue;
                return type == DT_REG ? regular_file : file;
            case DT_DIR: {
                if (rules_.filter.skips_folder(name.c_str(), false))
                    continue;
                dev_t named_device = folder.named_device;
                // Entering adds a folder, and may move this one.
                return enter(path, path + '/', &named_device);
            }
            default:
                continue;
            }
        }
        folders_.pop_back();
        return nothing;
    }

    // The entry's type, as the folder tells it; asked of the file itself
    // when the folder does not say, or when -R follows a link. An entry
    // that cannot be asked is a file: probing it tells why.
    unsigned char type_of(const std::string &path, unsigned char type) const
    {
        bool follow = rules_.links == WalkRules::all_links;
        if (type != DT_UNKNOWN && !(type == DT_LNK && follow))
            return type;
        struct stat status;
        if (fstatat(AT_FDCWD, path.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            return DT_REG;
        return static_cast<unsigned char>(IFTODT(status.st_mode));
    }

    // Opens the folder at path, reads it whole and walks it next. A named
    // folder has no named_device: it is its own.
    Step enter(const std::string &path, std::string prefix, const dev_t *named_device)
    {
        bool follow = !named_device || rules_.links == WalkRules::all_links;
        int fd = open(path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0) {
            int error = errno;
            if (fd >= 0)
                close(fd);
            return told_alone(path, nullptr, error);
        }
        bool other_system =
            named_device && rules_.one_file_system && status.st_dev != *named_device;
        bool loop = std::any_of(folders_.begin(), folders_.end(), [&status](const Folder &folder) {
            return folder.device == status.st_dev && folder.inode == status.st_ino;
        });
        if (other_system || loop) {
            close(fd);
            return loop ? told_alone(path, "recursive directory loop", 0) : nothing;
        }
        Folder folder{std::move(prefix),
                      status.st_dev,
                      status.st_ino,
                      named_device ? *named_device : status.st_dev,
                      {},
                      0};
        int error = read_entries(fd, folder.entries);
        if (error != 0)
            return told_alone(path, nullptr, error);
        folders_.push_back(std::move(folder));
        return nothing;
    }

    Step told_alone(const std::string &label, const char *why, int error)
    {
        pending_ = Chunk();
        pending_.kind = Chunk::failure;
        pending_.label = label;
        pending_.why = why;
        pending_.error = error;
        has_pending_ = true;
        return own_entry;
    }

    const WalkRules &rules_;
    Names &roots_;
    bool working_folder_;
    Chunk roots_chunk_;
    size_t next_root_ = 0;
    std::vector<Folder> folders_;
    Chunk pending_;
    bool has_pending_ = false;
};

} // namespace

bool NameFilter::skips_file(const char *name, bool named) const
{
    for (auto pattern = files_.rbegin(); pattern != files_.rend(); ++pattern)
        if (matches(pattern->glob, name, named))
            return !pattern->include;
    return !files_.empty() && files_.front().include;
}

bool NameFilter::skips_folder(const char *name, bool named) const
{
    for (const std::string &glob : folders_)
        if (matches(glob, name, named))
            return true;
    return false;
}

std::unique_ptr<Names> walk_names(const WalkRules &rules, Names &roots, bool working_folder)
{
    return std::make_unique<Walk>(rules, roots, working_folder);
}

} // namespace qor_probe
