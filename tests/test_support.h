/* SPDX-License-Identifier: MIT */
// Owners and sources for the tests: streams, descriptors, pipes and files
// that clean up after themselves.
#ifndef QOR_TEST_SUPPORT_H
#define QOR_TEST_SUPPORT_H

#include <qor/qor_stream.h>

#include "qor_io.h"
#include "qor_stream_internal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qor_test {

// The descriptors that the process holds open, counted in /proc/self/fd,
// give or take a constant: for comparing two counts.
size_t open_descriptors();

using Bytes = std::vector<unsigned char>;

// The size of a descriptor stream's buffer, as the layer chooses it: the
// tests read around it, so that both sides of each edge are taken.
constexpr int stream_buffer_size = QOR_STREAM_BUFFER_SIZE;
// What its first read of the source asks for.
constexpr int stream_first_read_size = QOR_STREAM_FIRST_READ_SIZE;

using qor_io::Stream;

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};
Pipe make_pipe();

// A file in the temporary directory holding the given bytes, removed at the
// end of the scope.
class TempFile {
  public:
    explicit TempFile(const Bytes &contents);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A folder in the temporary directory, removed at the end of the scope with
// every name made in it (the last made first, so a folder made in it goes
// after what it holds).
class TempFolder {
  public:
    TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder();
    const std::string &path() const { return path_; }
    // The path of a new name in the folder, removed at the end.
    std::string name(const std::string &base);
    // A new file of that name holding the bytes.
    std::string file(const std::string &base, const Bytes &bytes);

  private:
    std::string path_;
    std::vector<std::string> made_;
};

// A pipe whose read end the test reads while a thread of its own writes
// the bytes into it: the first `trickled` one at a time with a pause
// between, the rest at once, then closes the write end. The read end closes
// before the writer is joined, so a test that stops reading early ends.
class PipeFeed {
  public:
    explicit PipeFeed(Bytes bytes, size_t trickled = 0,
                      std::chrono::microseconds pause = std::chrono::microseconds(500));
    PipeFeed(const PipeFeed &) = delete;
    PipeFeed &operator=(const PipeFeed &) = delete;
    ~PipeFeed();
    int fd() const { return read_end_.get(); }

  private:
    Fd read_end_;
    std::thread writer_;
};

// A caller's source for a callback stream: it hands out its bytes, at most
// `most` of them a call however many are asked for (1: it trickles), then
// ends, and counts the calls. A hook, if set, runs at the start of each
// call, as a read function that does more than read would.
class CallbackSource {
  public:
    explicit CallbackSource(Bytes bytes, size_t most = SIZE_MAX)
        : bytes_(std::move(bytes)), most_(most)
    {
    }
    qor_stream *open() { return qor_stream_callback_open(read, this); }
    size_t calls() const { return calls_; }
    void on_each_call(std::function<void()> hook) { hook_ = std::move(hook); }

  private:
    static int read(void *user, void *buf, int count);

    Bytes bytes_;
    size_t most_;
    size_t next_ = 0;
    size_t calls_ = 0;
    std::function<void()> hook_;
};

// Reads the stream to its end in blocks of `block` bytes; a failed read
// ends it.
Bytes read_all(qor_stream *stream, int block = 1000);

// The bytes of the file at path; none when it cannot be read.
Bytes file_bytes(const std::string &path);

// Bytes 0, 1, 2, ... wrapping at 251, so that no two neighbours repeat with
// the buffer's period.
Bytes pattern(size_t size);

} // namespace qor_test

#endif
