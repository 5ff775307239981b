// SPDX-License-Identifier: MIT
#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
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
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            entries.emplace_back(name, entry->d_type);
        errno = 0;
    }
    int error = errno;
    closedir(stream);
    std::sort(entries.begin(), entries.end());
    return error;
}

// read_folder_at's answer for a folder that -x skips: no errno.
constexpr int other_system = -1;

// The most folders read ahead of the walk and not yet walked.
constexpr size_t most_read_ahead = 256;

// What a worker's text tells of a folder it read ahead: "R", this head,
// then each entry's type and its name ended with NUL. A folder not read
// (or too big to tell) is "".
struct FolderHead {
    dev_t device;
    ino_t inode;
    size_t count;
};

struct ReadAhead {
    bool back = false; // its worker has answered
    bool read = false;
    struct stat status = {};
    Entries entries;
};

// Each folder is read whole when it is entered, and closed: no descriptor
// is held for the folders on the way down. With workers, the subfolders
// that a folder lists are handed out as it is entered, for a worker to
// read ahead; the walk takes their entries when it reaches them, or reads
// a folder itself that it reaches first, or that no worker could read.
class Walk : public Names {
  public:
    Walk(const WalkRules &rules, Names &roots, bool working_folder)
        : rules_(rules), roots_(roots), working_folder_(working_folder)
    {
    }

    bool ended() const override
    {
        return !pending_ && folders_.empty() && next_root_ == roots_chunk_.name_ptrs.size() &&
               roots_.ended();
    }

    bool has_ready() const override
    {
        return !ended() &&
               (can_request() || waiting_for_.empty() || read_ahead_.at(waiting_for_).back);
    }

    void share_folders() override { sharing_ = true; }

    // A folder that cannot be read, lies on another file system under -x,
    // or is too big for room, is left to the walk, which tells why.
    void read_folder(char *text, size_t room) const override
    {
        std::string path = text;
        dev_t named_device;
        std::memcpy(&named_device, text + path.size() + 1, sizeof named_device);
        text[0] = '\0';
        struct stat status;
        Entries entries;
        if (read_folder_at(path, &named_device, status, entries) != 0)
            return;
        FolderHead head{status.st_dev, status.st_ino, entries.size()};
        size_t size = 1 + sizeof head;
        for (const auto &entry : entries)
            size += entry.first.size() + 2;
        if (size > room)
            return;
        char *at = text + 1;
        std::memcpy(at, &head, sizeof head);
        at += sizeof head;
        for (const auto &[name, type] : entries) {
            *at++ = static_cast<char>(type);
            std::memcpy(at, name.c_str(), name.size() + 1);
            at += name.size() + 1;
        }
        text[0] = 'R';
    }

    void take_folder(const std::string &path, const char *text) override
    {
        ReadAhead &ahead = read_ahead_.at(path);
        ahead.back = true;
        ahead.read = text && text[0] == 'R';
        if (!ahead.read)
            return;
        FolderHead head;
        std::memcpy(&head, text + 1, sizeof head);
        ahead.status.st_dev = head.device;
        ahead.status.st_ino = head.inode;
        ahead.entries.reserve(head.count);
        for (const char *at = text + 1 + sizeof head; ahead.entries.size() < head.count;) {
            auto type = static_cast<unsigned char>(*at++);
            ahead.entries.emplace_back(at, type);
            at += ahead.entries.back().first.size() + 1;
        }
    }

    bool next(Chunk &chunk, bool, Report &report) override
    {
        clear_names(chunk);
        if (can_request()) {
            chunk.kind = Chunk::folder;
            chunk.label = to_read_ahead_.front().first;
            add_name(chunk, chunk.label.data(), chunk.label.size());
            const auto *device = reinterpret_cast<const char *>(&to_read_ahead_.front().second);
            chunk.text.insert(chunk.text.end(), device, device + sizeof(dev_t));
            read_ahead_[chunk.label] = ReadAhead();
            to_read_ahead_.pop_front();
            return true; // text is no run of names
        }
        size_t count = 0;
        Step kind;
        std::string path;
        while (!pending_ && count < chunk_names && step(kind, path, report)) {
            if (kind == own_entry)
                break;
            chunk.regular = (count == 0 || chunk.regular) && kind == regular_file;
            add_name(chunk, path.data(), path.size());
            count++;
        }
        if (count > 0 || !pending_)
            return point_names(chunk);
        chunk = std::move(*pending_);
        pending_.reset();
        return true;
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
    // its own (in pending_), nothing yet, or a wait for a folder read ahead.
    enum Step { file, regular_file, own_entry, nothing, waiting };

    bool can_request() const
    {
        return !to_read_ahead_.empty() && read_ahead_.size() < most_read_ahead;
    }

    // The next file, or entry told on its own; false at the end, or while
    // the folder next is read ahead.
    bool step(Step &kind, std::string &path, Report &report)
    {
        for (;;) {
            if (!folders_.empty())
                kind = next_in(folders_.back(), path);
            else if (next_root_ < roots_chunk_.name_ptrs.size() || !roots_.ended())
                kind = next_named(path, report);
            else
                return false;
            if (kind == waiting)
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
            unsigned char is = type_of(path, type);
            if (is == DT_REG && !rules_.filter.skips_file(name.c_str(), false))
                return type == DT_REG ? regular_file : file;
            if (is != DT_DIR || rules_.filter.skips_folder(name.c_str(), false))
                continue;
            dev_t named_device = folder.named_device;
            // Entering adds a folder, and may move this one.
            Step step = enter(path, path + '/', &named_device);
            if (step == waiting)
                folder.next--;
            return step;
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

    // Reads the folder at path whole (or takes it as a worker read it
    // ahead) and walks it next. A named folder has no named_device: it is
    // its own.
    Step enter(const std::string &path, std::string prefix, const dev_t *named_device)
    {
        auto ahead = named_device ? read_ahead_.find(path) : read_ahead_.end();
        bool read_ahead = ahead != read_ahead_.end();
        if (read_ahead && !ahead->second.back) {
            waiting_for_ = path;
            return waiting;
        }
        waiting_for_.clear();
        Folder folder{std::move(prefix), 0, 0, 0, {}, 0};
        struct stat status;
        if (read_ahead && ahead->second.read) {
            status = ahead->second.status;
            folder.entries = std::move(ahead->second.entries);
        } else {
            if (!read_ahead && !to_read_ahead_.empty() && to_read_ahead_.front().first == path)
                to_read_ahead_.pop_front(); // the walk is at it first
            int error = read_folder_at(path, named_device, status, folder.entries);
            if (error != 0)
                return error == other_system ? nothing : told_alone(path, nullptr, error);
        }
        if (read_ahead)
            read_ahead_.erase(ahead);
        bool loop = std::any_of(folders_.begin(), folders_.end(), [&status](const Folder &above) {
            return above.device == status.st_dev && above.inode == status.st_ino;
        });
        if (loop)
            return told_alone(path, "recursive directory loop", 0);
        folder.device = status.st_dev;
        folder.inode = status.st_ino;
        folder.named_device = named_device ? *named_device : status.st_dev;
        request_subfolders(folder);
        folders_.push_back(std::move(folder));
        return nothing;
    }

    // Reads the folder at path whole: 0, with its status and entries;
    // other_system for one that -x skips; else the errno of a failure. A
    // named folder (no named_device), and links under -R, are followed.
    int read_folder_at(const std::string &path, const dev_t *named_device, struct stat &status,
                       Entries &entries) const
    {
        bool follow = !named_device || rules_.links == WalkRules::all_links;
        int fd = open(path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return errno;
        int error = fstat(fd, &status) == 0 ? 0 : errno;
        if (error == 0 && named_device && rules_.one_file_system && status.st_dev != *named_device)
            error = other_system;
        if (error != 0) {
            close(fd);
            return error;
        }
        return read_entries(fd, entries);
    }

    // With workers, the subfolders that the folder says it has are read
    // ahead, before those of the folders after it: in the walk's order.
    void request_subfolders(const Folder &folder)
    {
        if (!sharing_)
            return;
        std::vector<std::pair<std::string, dev_t>> paths;
        for (const auto &[name, type] : folder.entries)
            if (type == DT_DIR && !rules_.filter.skips_folder(name.c_str(), false))
                paths.emplace_back(folder.prefix + name, folder.named_device);
        to_read_ahead_.insert(to_read_ahead_.begin(), paths.begin(), paths.end());
    }

    Step told_alone(const std::string &label, const char *why, int error)
    {
        pending_.emplace();
        pending_->kind = Chunk::failure;
        pending_->label = label;
        pending_->why = why;
        pending_->error = error;
        return own_entry;
    }

    const WalkRules &rules_;
    Names &roots_;
    bool working_folder_;
    Chunk roots_chunk_;
    size_t next_root_ = 0;
    std::vector<Folder> folders_;
    std::optional<Chunk> pending_; // an entry told on its own, next
    // With workers: the folders to read ahead, in the walk's order, and
    // those handed out, by path.
    bool sharing_ = false;
    std::deque<std::pair<std::string, dev_t>> to_read_ahead_; // and their named_device
    std::map<std::string, ReadAhead> read_ahead_;
    std::string waiting_for_; // the folder read ahead that the walk waits for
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
    return std::any_of(folders_.begin(), folders_.end(),
                       [&](const std::string &glob) { return matches(glob, name, named); });
}

std::unique_ptr<Names> walk_names(const WalkRules &rules, Names &roots, bool working_folder)
{
    return std::make_unique<Walk>(rules, roots, working_folder);
}

} // namespace qor_probe
