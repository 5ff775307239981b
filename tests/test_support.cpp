// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qor_test {

// The entries of /proc/self/fd count the directory's own descriptor, "."
// and ".." too: only a difference of two counts means anything.
size_t open_descriptors()
{
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    // When the folder cannot be opened, dir is null and the count stays 0.
    while (dir && readdir(dir))
        count++;
    if (dir)
        closedir(dir);
    return count;
}

namespace {

[[noreturn]] void throw_errno(const char *what)
{
    // errno is read here, before unwinding runs any destructor whose close could change it.
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

Fd &Fd::operator=(Fd &&other) noexcept
{
    // The release comes first, so assigning an Fd to itself is harmless: fd_ is already -1 when
    // reset looks at it, nothing is closed, and the descriptor is stored back.
    reset(other.release());
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

Pipe make_pipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        throw_errno("pipe");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

TempFile::TempFile(const Bytes &contents)
{
    const char *dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since it would otherwise put the file in the root folder.
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/qor-test-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw_errno("mkstemp");
    // The descriptor is needed only for the write below: owner closes it when the constructor
    // returns or throws, and the file then lives on by its path alone.
    Fd owner(fd);
    path_ = name;
    if (!qor_io::write_all(fd, contents.data(), contents.size()))
        throw_errno("write");
}

TempFile::~TempFile()
{
    unlink(path_.c_str());
}

TempFolder::TempFolder()
{
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/qor-test-XXXXXX";
    if (!mkdtemp(name.data()))
        throw_errno("mkdtemp");
    path_ = name;
}

TempFolder::~TempFolder()
{
    // std::remove takes files and empty folders alike, and a name that was never created merely
    // fails. The rmdir after it works only on an empty folder.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        std::remove(it->c_str());
    rmdir(path_.c_str());
}

std::string TempFolder::name(const std::string &base)
{
    // The path is noted before anything exists there, so what file() creates is removed even if
    // its write then throws.
    made_.push_back(path_ + "/" + base);
    return made_.back();
}

std::string TempFolder::file(const std::string &base, const Bytes &bytes)
{
    std::string path = name(base);
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw_errno("open");
    if (!qor_io::write_all(fd.get(), bytes.data(), bytes.size()))
        throw_errno("write");
    return path;
}

PipeFeed::PipeFeed(Bytes bytes, size_t trickled, std::chrono::microseconds pause)
{
    Pipe pipe = make_pipe();
    read_end_ = std::move(pipe.read_end);
    // The thread's callable owns the write end, so it closes on either way out of the lambda, and
    // the reader then sees the end of the pipe.
    writer_ =
        std::thread([fd = std::move(pipe.write_end), bytes = std::move(bytes), trickled, pause] {
            // With 7 bytes and trickled 2, two go singly and 5 at once; with trickled 10, all 7 go
            // singly and the last write is empty.
            size_t slow = trickled < bytes.size() ? trickled : bytes.size();
            for (size_t i = 0; i < slow; i++) {
                // A write fails once the reader has gone (SIGPIPE is
                // ignored in the tests).
                if (!qor_io::write_all(fd.get(), &bytes[i], 1))
                    return;
                std::this_thread::sleep_for(pause);
            }
            qor_io::write_all(fd.get(), bytes.data() + slow, bytes.size() - slow);
        });
}

PipeFeed::~PipeFeed()
{
    // A writer blocked on a full pipe wakes with an error once no read end is left; joining first
    // could wait forever.
    read_end_.reset();
    writer_.join();
}

int CallbackSource::read(void *user, void *buf, int count)
{
    auto *source = static_cast<CallbackSource *>(user);
    source->calls_++;
    if (source->hook_)
        source->hook_();
    if (count < 1) { // the stream asked for nothing: a fault of its own
        errno = EINVAL;
        return -1;
    }
    // With 10 bytes, most_ 4 and count 100, the calls give 4, 4, 2 and then 0, which is the end.
    size_t n = std::min(
        {static_cast<size_t>(count), source->most_, source->bytes_.size() - source->next_});
    std::copy_n(source->bytes_.begin() + static_cast<long>(source->next_), n,
                static_cast<unsigned char *>(buf));
    source->next_ += n;
    return static_cast<int>(n);
}

Bytes read_all(qor_stream *stream, int block)
{
    Bytes all;
    Bytes chunk(static_cast<size_t>(block));
    for (;;) {
        int n = qor_stream_read(stream, chunk.data(), block);
        if (n <= 0)
            return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
}

Bytes file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes pattern(size_t size)
{
    Bytes bytes(size);
    // A block of 4096 bytes is no multiple of 251, so a misplaced one shows: byte 0 is 0, byte
    // 4096 is 80.
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<unsigned char>(i % 251);
    return bytes;
}

} // namespace qor_test
