// SPDX-License-Identifier: MIT
// The stream layer's own contract: whole reads from sources that trickle,
// push-back capacity and order, the answers to bad input, and a failure
// that never loses the bytes read before it.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qor_test;

// A null stream, whatever else is asked.
TEST(StreamNullArguments, GetMinusOneAndEinval)
{
    unsigned char byte = 0;
    const std::pair<const char *, std::function<int()>> cases[] = {
        {"read", [&] { return qor_stream_read(nullptr, &byte, 1); }},
        {"read of nothing", [&] { return qor_stream_read(nullptr, nullptr, 0); }},
        {"read_some", [&] { return qor_stream_read_some(nullptr, &byte, 1); }},
        {"read_some of nothing", [&] { return qor_stream_read_some(nullptr, nullptr, 0); }},
        {"ungetc", [&] { return qor_stream_ungetc(nullptr, 'a'); }},
        {"close", [&] { return qor_stream_close(nullptr); }},
    };
    for (const auto &[what, call] : cases) {
        errno = 0;
        EXPECT_EQ(call(), -1) << what;
        EXPECT_EQ(errno, EINVAL) << what;
    }
    EXPECT_EQ(qor_stream_error(nullptr), EINVAL);
}

TEST(StreamOpen, FailuresReturnNullWithErrno)
{
    Pipe pipe = make_pipe();
    int closed_fd = dup(0);
    close(closed_fd);
    Fd path_only(open(".", O_PATH)); // names a file, cannot read it

    const std::tuple<const char *, std::function<qor_stream *()>, int> cases[] = {
        {"missing file", [] { return qor_stream_file_open("/nonexistent/qor"); }, ENOENT},
        {"null path", [] { return qor_stream_file_open(nullptr); }, EINVAL},
        {"negative descriptor", [] { return qor_stream_fd_open(-1); }, EBADF},
        {"closed descriptor", [&] { return qor_stream_fd_open(closed_fd); }, EBADF},
        {"write-only descriptor", [&] { return qor_stream_fd_open(pipe.write_end.get()); }, EBADF},
        {"path-only descriptor", [&] { return qor_stream_fd_open(path_only.get()); }, EBADF},
        {"null memory with a size", [] { return qor_stream_memory_open(nullptr, 1); }, EINVAL},
        {"null read function", [] { return qor_stream_callback_open(nullptr, nullptr); }, EINVAL},
    };
    for (const auto &[what, open, error] : cases) {
        errno = 0;
        EXPECT_EQ(open(), nullptr) << what;
        EXPECT_EQ(errno, error) << what;
    }

    Stream empty(qor_stream_memory_open(nullptr, 0));
    ASSERT_NE(empty, nullptr) << "no memory is a valid empty stream";
    unsigned char byte;
    EXPECT_EQ(qor_stream_read(empty.get(), &byte, 1), 0);
}

TEST(StreamUngetc, TakesEveryByteValueAndReturnsIt)
{
    Stream stream(qor_stream_memory_open(nullptr, 0));
    for (int c = 0; c < 256; c++) {
        ASSERT_EQ(qor_stream_ungetc(stream.get(), c), c);
        unsigned char byte;
        ASSERT_EQ(qor_stream_read(stream.get(), &byte, 1), 1);
        ASSERT_EQ(byte, c);
    }
}

// The byte just read goes back by stepping back over it; other bytes go to
// the push-back area. However they mix, they come out last first.
TEST(StreamUngetc, MixedPushBacksComeOutLastFirst)
{
    const Bytes bytes{'a', 'b', 'c', 'd', 'e'};
    TempFile file(bytes);
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        Stream stream(from_file ? qor_stream_file_open(file.path().c_str())
                                : qor_stream_memory_open(bytes.data(), bytes.size()));
        Bytes got(3);
        ASSERT_EQ(qor_stream_read(stream.get(), got.data(), 3), 3);
        for (int c : {'c', 'X', 'b', 'b'})
            ASSERT_EQ(qor_stream_ungetc(stream.get(), c), c);
        EXPECT_EQ(read_all(stream.get()), (Bytes{'b', 'b', 'X', 'c', 'd', 'e'}));
    }
}

// Descriptor and memory streams keep push-backs alike: the capacity the
// header states, at the start or after reads, last in first out, then the
// stream's own bytes.
class StreamPushBack : public testing::TestWithParam<bool> {};

TEST_P(StreamPushBack, CapacityAndOrder)
{
    const Bytes bytes = pattern(2 * stream_buffer_size);
    TempFile file(bytes);
    for (size_t already_read : {size_t(0), size_t(3), size_t(stream_buffer_size)}) {
        SCOPED_TRACE(already_read);
        Stream stream(GetParam() ? qor_stream_file_open(file.path().c_str())
                                 : qor_stream_memory_open(bytes.data(), bytes.size()));
        ASSERT_NE(stream, nullptr);
        Bytes head(already_read);
        ASSERT_EQ(qor_stream_read(stream.get(), head.data(), int(head.size())), int(head.size()));
        for (int i = 0; i < QOR_STREAM_PUSHBACK_SIZE; i++)
            ASSERT_EQ(qor_stream_ungetc(stream.get(), 200 + i), 200 + i);
        errno = 0;
        EXPECT_EQ(qor_stream_ungetc(stream.get(), 7), -1) << "one past the capacity";
        EXPECT_EQ(errno, ENOBUFS);

        Bytes back(QOR_STREAM_PUSHBACK_SIZE + 2);
        ASSERT_EQ(qor_stream_read(stream.get(), back.data(), int(back.size())), int(back.size()));
        for (int i = 0; i < QOR_STREAM_PUSHBACK_SIZE; i++)
            EXPECT_EQ(back[size_t(i)], 200 + QOR_STREAM_PUSHBACK_SIZE - 1 - i);
        EXPECT_EQ(back[QOR_STREAM_PUSHBACK_SIZE], bytes[already_read]);
        EXPECT_EQ(back[QOR_STREAM_PUSHBACK_SIZE + 1], bytes[already_read + 1]);

        // The stream's own two bytes go back too, and the rest follows them.
        ASSERT_EQ(qor_stream_ungetc(stream.get(), bytes[already_read + 1]),
                  bytes[already_read + 1]);
        ASSERT_EQ(qor_stream_ungetc(stream.get(), bytes[already_read]), bytes[already_read]);
        Bytes rest = read_all(stream.get(), 777);
        ASSERT_EQ(rest, Bytes(bytes.begin() + long(already_read), bytes.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamPushBack, testing::Values(false, true),
                         [](const auto &p) { return p.param ? "file" : "memory"; });

// Reads of every size against the buffer's edges, whole or some, with a
// byte handed back now and then, deliver the source exactly.
struct ReadPattern {
    std::string name;
    std::vector<int> counts; // cycled through until the end
};

void PrintTo(const ReadPattern &reads, std::ostream *out)
{
    *out << reads.name;
}

const ReadPattern read_patterns[] = {
    {"single_bytes", {1}},
    {"small_odd", {2, 3, 5}},
    {"around_buffer", {stream_buffer_size - 1, stream_buffer_size + 1, 1}},
    {"exact_buffer", {stream_buffer_size}},
    {"large", {100000, 7}},
};

class StreamChunks : public testing::TestWithParam<std::tuple<ReadPattern, std::string>> {};

TEST_P(StreamChunks, DeliverSourceExactly)
{
    const auto &[reads, kind] = GetParam();
    const Bytes bytes = pattern(300000);
    TempFile file(bytes);
    std::unique_ptr<PipeFeed> feed;
    CallbackSource trickle(bytes, 1);
    Stream stream;
    if (kind == "memory")
        stream.reset(qor_stream_memory_open(bytes.data(), bytes.size()));
    else if (kind == "file")
        stream.reset(qor_stream_file_open(file.path().c_str()));
    else if (kind == "trickling_callback")
        stream.reset(trickle.open());
    else {
        feed = std::make_unique<PipeFeed>(bytes, 3);
        stream.reset(qor_stream_fd_open(feed->fd()));
    }
    ASSERT_NE(stream, nullptr);

    Bytes got;
    for (size_t i = 0;; i++) {
        int count = reads.counts[i % reads.counts.size()];
        Bytes chunk(static_cast<size_t>(count));
        // Every fourth read takes only what one read of the source gives.
        bool some = i % 4 == 1;
        int n = some ? qor_stream_read_some(stream.get(), chunk.data(), count)
                     : qor_stream_read(stream.get(), chunk.data(), count);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        ASSERT_TRUE(some || n == count || got.size() + size_t(n) == bytes.size())
            << "a short read before the end";
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        if (i % 3 == 0) {
            ASSERT_EQ(qor_stream_ungetc(stream.get(), got.back()), got.back());
            got.pop_back();
        }
    }
    EXPECT_EQ(got, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamChunks,
    testing::Combine(testing::ValuesIn(read_patterns),
                     testing::Values("memory", "file", "pipe", "trickling_callback")),
    [](const auto &p) { return std::get<0>(p.param).name + "_" + std::get<1>(p.param); });

// Runs `blocking` in a thread of its own, interrupted by SIGUSR1 again and
// again until it returns. The handler is installed without SA_RESTART, so
// a blocked system call really fails with EINTR.
void interrupt_until_done(const std::function<void()> &blocking)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        blocking();
        done = true;
    });
    while (!done) {
        pthread_kill(worker.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(StreamRead, SignalsDoNotCutReadsShort)
{
    const Bytes bytes = pattern(64);
    PipeFeed feed(bytes, bytes.size(), std::chrono::milliseconds(2));
    Stream stream(qor_stream_fd_open(feed.fd()));
    Bytes got(bytes.size());
    int n = 0;
    interrupt_until_done([&] { n = qor_stream_read(stream.get(), got.data(), int(got.size())); });
    EXPECT_EQ(n, int(bytes.size()));
    EXPECT_EQ(got, bytes);
}

// Opening a FIFO blocks until a writer comes; signals meanwhile do not make
// the open fail.
TEST(StreamOpen, SignalsDoNotFailOpenOfFifo)
{
    TempFile file({});
    std::string fifo = file.path() + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Fd fd(open(fifo.c_str(), O_WRONLY));
        ASSERT_EQ(write(fd.get(), "\xFF\xD8", 2), 2);
    });
    Stream stream;
    interrupt_until_done([&] { stream.reset(qor_stream_file_open(fifo.c_str())); });
    writer.join();
    unlink(fifo.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream.get()), (Bytes{0xFF, 0xD8}));
}

// A pipe that holds the given bytes and whose reads fail with EAGAIN, rather
// than wait, once they are gone.
Pipe nonblocking_pipe_holding(const std::string &bytes)
{
    Pipe pipe = make_pipe();
    EXPECT_EQ(write(pipe.write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
    return pipe;
}

// The two reads, for the failures that both must meet alike.
struct Reader {
    const char *name;
    int (*read)(qor_stream *, void *, int);
};

void PrintTo(const Reader &reader, std::ostream *out)
{
    *out << reader.name;
}

const Reader readers[] = {{"read", qor_stream_read}, {"read_some", qor_stream_read_some}};

class StreamFailure : public testing::TestWithParam<Reader> {};

// A non-blocking pipe fails with EAGAIN once its bytes are gone: the bytes
// come first, the failure with a later read, and it stays.
TEST_P(StreamFailure, AfterPartialReadKeepsBytesAndSticks)
{
    const Reader &reader = GetParam();
    Pipe pipe = nonblocking_pipe_holding("abc");
    Stream stream(qor_stream_fd_open(pipe.read_end.get()));

    char buf[10] = {};
    EXPECT_EQ(reader.read(stream.get(), buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    if (reader.read == qor_stream_read) {
        EXPECT_EQ(qor_stream_error(stream.get()), EAGAIN) << "a whole read met it on its way";
    }

    errno = 0;
    EXPECT_EQ(reader.read(stream.get(), buf, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(qor_stream_error(stream.get()), EAGAIN);

    ASSERT_EQ(write(pipe.write_end.get(), "d", 1), 1);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'c'), 'c');
    EXPECT_EQ(reader.read(stream.get(), buf, 10), 1) << "bytes taken back still come out";
    EXPECT_EQ(buf[0], 'c');
    errno = 0;
    EXPECT_EQ(reader.read(stream.get(), buf, 1), -1) << "the failure ended the source";
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'z'), 'z');
    EXPECT_EQ(reader.read(stream.get(), buf, 0), 0) << "asking for nothing is no failure";
}

TEST_P(StreamFailure, DirectoryFailsWithEisdir)
{
    Stream stream(qor_stream_file_open("."));
    ASSERT_NE(stream, nullptr);
    unsigned char byte;
    errno = 0;
    EXPECT_EQ(GetParam().read(stream.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(qor_stream_error(stream.get()), EISDIR);
}

// A read function that fails without setting errno fails with EIO, whatever
// errno held when the stream was read: EINTR too, which must not make the
// stream call it again.
TEST_P(StreamFailure, WithoutErrnoIsEioWhateverErrnoHeld)
{
    for (int before : {0, EINTR, EAGAIN, ENOSPC}) {
        SCOPED_TRACE(before);
        size_t calls = 0;
        Stream stream(qor_stream_callback_open(
            // Fails once; a stream that called it again would meet an end.
            [](void *user, void *, int) { return ++*static_cast<size_t *>(user) == 1 ? -1 : 0; },
            &calls));
        unsigned char byte;
        errno = before;
        EXPECT_EQ(GetParam().read(stream.get(), &byte, 1), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(qor_stream_error(stream.get()), EIO);
        EXPECT_EQ(calls, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamFailure, testing::ValuesIn(readers),
                         [](const auto &p) { return std::string(p.param.name); });

// The end of the source is no failure, and it is final: a file that grows
// after the stream met its end is not read again, by either read, and the
// source is asked once for it. Bytes handed back still come out first.
TEST(StreamRead, EndOfFileIsZeroAndFinal)
{
    const Bytes bytes{'x', 'y'};
    TempFile file(bytes);
    Stream stream(qor_stream_file_open(file.path().c_str()));
    Fd appender(open(file.path().c_str(), O_WRONLY | O_APPEND));
    unsigned char buf[10];
    ASSERT_EQ(qor_stream_read(stream.get(), buf, 1), 1);
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 10), 1) << "the end met after 'y'";
    ASSERT_EQ(write(appender.get(), "z", 1), 1);
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 10), 0) << "the end";
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), 0) << "still the end";
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 10), 0) << "final";
    EXPECT_EQ(qor_stream_error(stream.get()), 0);

    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'y'), 'y');
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), 1);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), 0);
}

// A terminal's end-of-file key on an empty line is one read(2) of 0 bytes.
// One press of it ends the reading, whether it follows a line or meets a
// probe's read first: every read after the one that met it returns 0
// without asking the terminal again. (The terminal is non-blocking: a
// stream that asked again would fail with EAGAIN rather than wait.)
struct TypedTerminal {
    Fd master;
    Fd terminal;
};

TypedTerminal type_into_terminal(const std::string &typed)
{
    TypedTerminal pty{Fd(posix_openpt(O_RDWR | O_NOCTTY)), Fd()};
    EXPECT_GE(pty.master.get(), 0);
    EXPECT_EQ(grantpt(pty.master.get()), 0);
    EXPECT_EQ(unlockpt(pty.master.get()), 0);
    pty.terminal.reset(open(ptsname(pty.master.get()), O_RDONLY | O_NOCTTY | O_NONBLOCK));
    EXPECT_GE(pty.terminal.get(), 0);
    EXPECT_EQ(write(pty.master.get(), typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    pollfd ready{pty.terminal.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 10000), 1);
    return pty;
}

TEST(StreamRead, OneEndOfFileFromATerminalEndsTheReading)
{
    TypedTerminal pty = type_into_terminal("ab\n\x04");
    Stream stream(qor_stream_fd_open(pty.terminal.get()));
    char buf[10];
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 10), 0);
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
}

TEST(StreamRead, AnEndOfFileThatProbesMetEndsTheReadsAfterThem)
{
    TypedTerminal pty = type_into_terminal("\x04");
    Stream stream(qor_stream_fd_open(pty.terminal.get()));
    char buf[10];
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 2), 0) << "a probe's read";
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 2), 0) << "another probe's";
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), 0) << "the reader's, after them";
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
}

TEST(StreamClose, FileStreamClosesItsDescriptor)
{
    TempFile file(pattern(10));
    size_t before = open_descriptors();
    qor_stream *stream = qor_stream_file_open(file.path().c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_EQ(qor_stream_close(stream), 0);
    EXPECT_EQ(open_descriptors(), before);
}

// What a caller does with a stream before it closes it.
struct Step {
    enum Kind { read, read_some, hand_back, push_other, probe } kind;
    int value; // bytes to read or hand back (the last read first), or the byte
};

constexpr Step read_n(int n)
{
    return {Step::read, n};
}
constexpr Step read_some_n(int n)
{
    return {Step::read_some, n};
}
constexpr Step hand_back(int n)
{
    return {Step::hand_back, n};
}
constexpr Step push_other(int c)
{
    return {Step::push_other, c};
}
constexpr Step probe{Step::probe, 0};

struct CloseCase {
    const char *name;
    size_t file_size;
    off_t opened_at;
    std::vector<Step> steps;
    off_t closed_at; // the descriptor's offset after the close
};

void PrintTo(const CloseCase &c, std::ostream *out)
{
    *out << c.name;
}

constexpr size_t big = 3 * stream_buffer_size + 100;

const CloseCase close_cases[] = {
    {"untouched", 100, 0, {}, 0},
    {"untouched_at_10", 100, 10, {}, 10},
    {"read_3", 100, 0, {read_n(3)}, 3},
    {"read_3_hand_back_1", 100, 0, {read_n(3), hand_back(1)}, 2},
    {"read_3_hand_back_3", 100, 10, {read_n(3), hand_back(3)}, 10},
    {"probe_at_10", 100, 10, {probe}, 10},
    {"push_other_then_probe", 100, 0, {push_other('Z'), probe}, 0},
    {"read_3_push_4_others",
     100,
     0,
     {read_n(3), push_other(1), push_other(2), push_other(3), push_other(4)},
     0},
    {"push_other_at_10", 100, 10, {push_other('Q')}, 10},
    {"read_5_push_2_others_at_10", 100, 10, {read_n(5), push_other(1), push_other(2)}, 13},
    {"read_then_some", 100, 7, {read_n(3), read_some_n(10)}, 20},
    {"read_to_the_end", 100, 0, {read_n(1000)}, 100},
    {"read_to_the_end_hand_back_2", 100, 0, {read_n(1000), hand_back(2)}, 98},
    {"past_the_buffer",
     big,
     5,
     {read_n(stream_buffer_size + 3), hand_back(2)},
     stream_buffer_size + 6},
    {"straight_into_caller",
     big,
     1,
     {read_n(2 * stream_buffer_size), hand_back(1)},
     2 * stream_buffer_size},
    {"buffered_after_straight",
     big,
     0,
     {read_n(2 * stream_buffer_size), read_n(1), hand_back(2), read_some_n(1)},
     2 * stream_buffer_size},
};

class StreamClosePosition : public testing::TestWithParam<CloseCase> {};

// The caller's descriptor stays open, at the stream's position: after the
// bytes handed out, before those handed back, but never before where the
// stream began.
TEST_P(StreamClosePosition, LeavesSeekableDescriptorAtStreamPosition)
{
    const CloseCase &c = GetParam();
    const Bytes bytes = pattern(c.file_size);
    TempFile file(bytes);
    Fd fd(open(file.path().c_str(), O_RDONLY));
    ASSERT_EQ(lseek(fd.get(), c.opened_at, SEEK_SET), c.opened_at);
    qor_stream *stream = qor_stream_fd_open(fd.get());
    ASSERT_NE(stream, nullptr);

    Bytes taken; // the bytes handed out and not handed back, in order
    for (const Step &step : c.steps) {
        Bytes chunk(size_t(step.value));
        int n = 0;
        switch (step.kind) {
        case Step::read:
            n = qor_stream_read(stream, chunk.data(), step.value);
            break;
        case Step::read_some:
            n = qor_stream_read_some(stream, chunk.data(), step.value);
            break;
        case Step::hand_back:
            for (int i = 0; i < step.value; i++) {
                ASSERT_EQ(qor_stream_ungetc(stream, taken.back()), taken.back());
                taken.pop_back();
            }
            break;
        case Step::push_other:
            ASSERT_EQ(qor_stream_ungetc(stream, step.value), step.value);
            break;
        case Step::probe:
            jpg_validate(stream);
            break;
        }
        ASSERT_GE(n, 0);
        taken.insert(taken.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(qor_stream_close(stream), 0);

    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), c.closed_at);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamClosePosition, testing::ValuesIn(close_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// Offsets past 2 GiB, which a 32-bit off_t cannot hold: a sparse file, the
// stream opened 3 GiB in.
TEST(StreamClose, LeavesADescriptorPastTwoGibibytesAtStreamPosition)
{
    const off_t far = off_t{3} << 30;
    TempFile file(Bytes{});
    Fd fd(open(file.path().c_str(), O_RDWR));
    ASSERT_EQ(ftruncate(fd.get(), far + 100), 0);
    ASSERT_EQ(lseek(fd.get(), far, SEEK_SET), far);
    qor_stream *stream = qor_stream_fd_open(fd.get());
    ASSERT_NE(stream, nullptr);
    unsigned char buf[3];
    ASSERT_EQ(qor_stream_read(stream, buf, 3), 3);
    ASSERT_EQ(qor_stream_ungetc(stream, buf[2]), buf[2]);
    EXPECT_EQ(qor_stream_close(stream), 0);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), far + 2);
}

// The writer sends three bytes, then waits until the reader has had them
// before it sends the rest and ends. A read_some that waited for more
// would return the rest too: the writer stops waiting after a while, so
// that such a fault fails the test instead of hanging it.
TEST(StreamReadSome, ReturnsWhatOneReadGivesWithoutWaitingForMore)
{
    for (int count : {100, 2 * stream_buffer_size}) {
        SCOPED_TRACE(count);
        Pipe pipe = make_pipe();
        Stream stream(qor_stream_fd_open(pipe.read_end.get()));
        std::promise<void> reader_has_them;
        std::thread writer(
            [fd = std::move(pipe.write_end), reader_done = reader_has_them.get_future()] {
                ASSERT_EQ(write(fd.get(), "abc", 3), 3);
                reader_done.wait_for(std::chrono::seconds(10));
                ASSERT_EQ(write(fd.get(), "defg", 4), 4);
            });
        Bytes got(static_cast<size_t>(count));
        int n = qor_stream_read_some(stream.get(), got.data(), count);
        reader_has_them.set_value();
        writer.join();
        ASSERT_EQ(n, 3);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(read_all(stream.get()), (Bytes{'d', 'e', 'f', 'g'}));
        EXPECT_EQ(qor_stream_read_some(stream.get(), got.data(), count), 0) << "the end";
    }
}

// On a pipe that fails (EAGAIN) when it is empty: bytes taken back and
// bytes buffered come out without a read of the source; a failure then
// sticks as it does for qor_stream_read.
TEST(StreamReadSome, TakesWhatTheStreamHoldsBeforeTheSource)
{
    Pipe pipe = nonblocking_pipe_holding("abc");
    Stream stream(qor_stream_fd_open(pipe.read_end.get()));

    char buf[10] = {};
    ASSERT_EQ(qor_stream_read_some(stream.get(), buf, 1), 1);
    EXPECT_EQ(buf[0], 'a');
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'X'), 'X');
    ASSERT_EQ(qor_stream_read_some(stream.get(), buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "Xbc");
    EXPECT_EQ(qor_stream_error(stream.get()), 0) << "the source was not read";

    errno = 0;
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(qor_stream_error(stream.get()), EAGAIN);
    ASSERT_EQ(write(pipe.write_end.get(), "d", 1), 1);
    errno = 0;
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), -1) << "the failure ended the source";
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(qor_stream_ungetc(stream.get(), 'c'), 'c');
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 10), 1) << "bytes taken back still come out";
    EXPECT_EQ(buf[0], 'c');
}

// A source that hands out one byte per call: qor_stream_read still comes
// in whole, qor_stream_read_some takes what one call gives.
TEST(StreamCallback, TricklingSourceReadsWholeOrSome)
{
    const Bytes bytes = pattern(3 * stream_buffer_size);
    CallbackSource source(bytes, 1);
    Stream stream(source.open());
    ASSERT_NE(stream, nullptr);
    Bytes got(bytes.size());
    ASSERT_EQ(qor_stream_read(stream.get(), got.data(), 1000), 1000);
    size_t calls = source.calls();
    ASSERT_EQ(qor_stream_read_some(stream.get(), got.data() + 1000, 1000), 1);
    EXPECT_EQ(source.calls(), calls + 1) << "one call of the source";
    ASSERT_EQ(qor_stream_read(stream.get(), got.data() + 1001, int(got.size()) - 1001),
              int(got.size()) - 1001);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(qor_stream_read(stream.get(), got.data(), 1), 0);
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
}

// A buffered reader's reads of its source: the first, short one that a
// probe needs, then the rest of the first buffer, then whole buffers on
// their edges, and one more read that meets the end. A request that
// reaches the next edge goes to the caller's buffer instead, in as many
// whole buffers as it holds; either way the source is asked as often.
struct CallsCase {
    const char *name;
    bool probe_first;
    int piece; // the reads after it
    size_t calls;
};

void PrintTo(const CallsCase &c, std::ostream *out)
{
    *out << c.name;
}

// The source holds 20 buffers and 100 bytes.
const CallsCase calls_cases[] = {
    // 256, the rest of the first buffer, 19 buffers, 100 bytes, the end
    {"bytes", false, 1, 23},
    {"pieces_of_1000", false, 1000, 23},
    {"pieces_short_of_a_buffer", false, stream_buffer_size - 1, 23},
    {"probe_then_buffers", true, stream_buffer_size, 23},
    // 20 buffers, 100 bytes, the end
    {"buffers", false, stream_buffer_size, 22},
    {"pieces_past_a_buffer", false, stream_buffer_size + 1, 22},
};

class StreamCalls : public testing::TestWithParam<CallsCase> {};

TEST_P(StreamCalls, AskTheSourceAsOftenAsABufferedReader)
{
    const CallsCase &c = GetParam();
    const Bytes bytes = pattern(20 * size_t(stream_buffer_size) + 100);
    CallbackSource source(bytes);
    Stream stream(source.open());
    if (c.probe_first) {
        EXPECT_EQ(jpg_validate(stream.get()), -1);
        EXPECT_EQ(source.calls(), 1u) << "one call for a probe";
    }
    EXPECT_EQ(read_all(stream.get(), c.piece), bytes);
    EXPECT_EQ(source.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamCalls, testing::ValuesIn(calls_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// What a caller's source answers, call after call; after the script it
// ends. Bytes it stores are the next of pattern(), at most count of them.
struct Answer {
    enum Kind { give, claim_more, fail } kind;
    int value; // give: bytes stored; claim_more: claimed beyond count; fail: the result
    int error; // errno that a failure sets
};

struct ScriptedSource {
    std::vector<Answer> script;
    size_t calls = 0;
    size_t given = 0; // bytes of pattern() stored so far

    static int read(void *user, void *buf, int count)
    {
        auto *source = static_cast<ScriptedSource *>(user);
        if (source->calls == source->script.size())
            return 0;
        const Answer &answer = source->script[source->calls++];
        auto *out = static_cast<unsigned char *>(buf);
        const Bytes bytes = pattern(source->given + size_t(count));
        switch (answer.kind) {
        case Answer::give: {
            int n = std::min(answer.value, count);
            std::copy_n(bytes.begin() + long(source->given), n, out);
            source->given += size_t(n);
            return n;
        }
        case Answer::claim_more:
            std::copy_n(bytes.begin() + long(source->given), count, out);
            return count + answer.value;
        case Answer::fail:
            errno = answer.error;
            return answer.value;
        }
        return 0;
    }
};

struct CallbackCase {
    const char *name;
    std::vector<Answer> script;
    int result; // what the first read answers
    int error;  // the failure that ends the source, or 0
};

void PrintTo(const CallbackCase &c, std::ostream *out)
{
    *out << c.name;
}

constexpr Answer give(int n)
{
    return {Answer::give, n, 0};
}
constexpr Answer claim_more(int extra)
{
    return {Answer::claim_more, extra, 0};
}
constexpr Answer fail(int result, int error)
{
    return {Answer::fail, result, error};
}

const CallbackCase callback_cases[] = {
    {"gives_then_ends", {give(3), give(4)}, 7, 0},
    {"interrupted_calls_are_repeated", {fail(-1, EINTR), give(3), fail(-1, EINTR), give(2)}, 5, 0},
    {"fails_after_some_bytes", {give(3), give(3), fail(-1, ENOSPC)}, 6, ENOSPC},
    {"fails_at_once", {fail(-1, ENOSPC)}, -1, ENOSPC},
    {"fails_without_errno", {give(2), fail(-1, 0)}, 2, EIO},
    {"claims_more_than_asked", {claim_more(1)}, -1, EIO},
    {"claims_more_after_some_bytes", {give(3), claim_more(1000)}, 3, EIO},
    {"claims_int_max", {claim_more(INT_MAX - 2 * stream_buffer_size)}, -1, EIO},
    {"answers_minus_two", {give(1), fail(-2, 0)}, 1, EIO},
    {"answers_int_min", {fail(INT_MIN, ENOSPC)}, -1, EIO},
};

// Each script read through a buffered request and through one large
// enough to go straight to the caller's buffer. Guard bytes after the
// request show that no answer makes the stream store more than asked.
class StreamCallbackAnswers : public testing::TestWithParam<CallbackCase> {};

TEST_P(StreamCallbackAnswers, ResultsAndFailures)
{
    const CallbackCase &c = GetParam();
    constexpr unsigned char guard = 0xEE;
    constexpr size_t guard_size = 64;
    for (int count : {10, 2 * stream_buffer_size}) {
        SCOPED_TRACE(count);
        ScriptedSource source{c.script};
        Stream stream(qor_stream_callback_open(ScriptedSource::read, &source));
        ASSERT_NE(stream, nullptr);
        Bytes got(size_t(count) + guard_size, guard);
        errno = 0;
        int n = qor_stream_read(stream.get(), got.data(), count);
        ASSERT_EQ(n, c.result);
        if (n < 0)
            EXPECT_EQ(errno, c.error);
        else
            EXPECT_EQ(Bytes(got.begin(), got.begin() + n), pattern(size_t(n)));
        EXPECT_EQ(Bytes(got.begin() + count, got.end()), Bytes(guard_size, guard))
            << "stored beyond the request";
        EXPECT_EQ(qor_stream_error(stream.get()), c.error);

        if (c.error == 0)
            continue;
        size_t calls = source.calls;
        source.script.push_back(give(5));
        errno = 0;
        EXPECT_EQ(qor_stream_read_some(stream.get(), got.data(), count), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(source.calls, calls) << "the failure ended the source";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamCallbackAnswers, testing::ValuesIn(callback_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// Each script read to its end or its failure by either read, ten bytes at a
// time: every byte that the source gave before it, then 0 at the end, or
// -1 with the failure.
class StreamCallbackAnswersRead : public testing::TestWithParam<std::tuple<CallbackCase, Reader>> {
};

TEST_P(StreamCallbackAnswersRead, ToTheEndOrTheFailure)
{
    const auto &[c, reader] = GetParam();
    ScriptedSource source{c.script};
    Stream stream(qor_stream_callback_open(ScriptedSource::read, &source));
    ASSERT_NE(stream, nullptr);
    Bytes got;
    unsigned char chunk[10];
    int n;
    errno = 0;
    while ((n = reader.read(stream.get(), chunk, sizeof chunk)) > 0)
        got.insert(got.end(), chunk, chunk + n);
    EXPECT_EQ(got, pattern(size_t(std::max(c.result, 0))));
    EXPECT_EQ(n, c.error == 0 ? 0 : -1);
    if (c.error != 0) {
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(qor_stream_error(stream.get()), c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamCallbackAnswersRead,
                         testing::Combine(testing::ValuesIn(callback_cases),
                                          testing::ValuesIn(readers)),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

// A stream over the same bytes, of each kind, for the tests that read any
// stream alike; the sources live as long as it.
struct AnyStream {
    explicit AnyStream(const std::string &kind, const Bytes &bytes) : file(bytes), source(bytes, 7)
    {
        if (kind == "memory")
            stream.reset(qor_stream_memory_open(bytes.data(), bytes.size()));
        else if (kind == "file")
            stream.reset(qor_stream_file_open(file.path().c_str()));
        else if (kind == "trickling_callback")
            stream.reset(source.open());
        else {
            feed = std::make_unique<PipeFeed>(bytes, 3);
            stream.reset(qor_stream_fd_open(feed->fd()));
        }
    }
    TempFile file;
    CallbackSource source;
    std::unique_ptr<PipeFeed> feed;
    Stream stream;
};

const char *const stream_kinds[] = {"memory", "file", "pipe", "trickling_callback"};

// Bad arguments to each read and to ungetc, on every kind of stream, fresh
// or with a byte taken back waiting: -1 with EINVAL, and the stream as it
// was.
class StreamArguments : public testing::TestWithParam<std::tuple<const char *, bool>> {};

TEST_P(StreamArguments, BadInputGetsMinusOneAndEinval)
{
    const auto &[kind, handed_back] = GetParam();
    const Bytes bytes{1, 2, 3};
    AnyStream any(kind, bytes);
    qor_stream *stream = any.stream.get();
    ASSERT_NE(stream, nullptr);
    Bytes expected = bytes;
    if (handed_back) {
        ASSERT_EQ(qor_stream_ungetc(stream, 9), 9);
        expected.insert(expected.begin(), 9);
    }
    unsigned char byte = 0;
    const std::pair<const char *, std::function<int()>> cases[] = {
        {"read into null buffer", [&] { return qor_stream_read(stream, nullptr, 1); }},
        {"read of negative count", [&] { return qor_stream_read(stream, &byte, -1); }},
        {"read of INT_MIN", [&] { return qor_stream_read(stream, &byte, INT_MIN); }},
        {"read_some into null buffer", [&] { return qor_stream_read_some(stream, nullptr, 1); }},
        {"read_some of negative count", [&] { return qor_stream_read_some(stream, &byte, -1); }},
        {"read_some of INT_MIN", [&] { return qor_stream_read_some(stream, &byte, INT_MIN); }},
        {"ungetc of end-of-file", [&] { return qor_stream_ungetc(stream, -1); }},
        {"ungetc of -2", [&] { return qor_stream_ungetc(stream, -2); }},
        {"ungetc of 256", [&] { return qor_stream_ungetc(stream, 256); }},
        {"ungetc of INT_MAX", [&] { return qor_stream_ungetc(stream, INT_MAX); }},
    };
    for (const auto &[what, call] : cases) {
        errno = 0;
        EXPECT_EQ(call(), -1) << what;
        EXPECT_EQ(errno, EINVAL) << what;
    }
    EXPECT_EQ(qor_stream_error(stream), 0) << "bad calls are not stream failures";
    EXPECT_EQ(qor_stream_read(stream, nullptr, 0), 0) << "nothing asked, nothing wrong";
    EXPECT_EQ(qor_stream_read_some(stream, nullptr, 0), 0) << "nothing asked, nothing wrong";
    EXPECT_EQ(read_all(stream), expected) << "bad calls took or added nothing";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamArguments,
                         testing::Combine(testing::ValuesIn(stream_kinds), testing::Bool()),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_handed_back" : "_fresh");
                         });

// What a stream must yield: bytes taken back come out first, last first,
// then the source's bytes in order.
struct PushBackModel {
    explicit PushBackModel(const Bytes &bytes) : source(bytes) {}
    const Bytes &source;
    size_t next = 0;
    Bytes waiting; // the next to come out at the back

    Bytes take(size_t n)
    {
        Bytes out;
        while (out.size() < n && !waiting.empty()) {
            out.push_back(waiting.back());
            waiting.pop_back();
        }
        size_t rest = std::min(n - out.size(), source.size() - next);
        out.insert(out.end(), source.begin() + long(next), source.begin() + long(next + rest));
        next += rest;
        return out;
    }
    Bytes rest() { return take(waiting.size() + source.size() - next); }
};

// What a caller does, and how many more bytes the stream must then take
// back before it refuses one.
struct RoomStep {
    enum Kind { push, read, read_some } kind;
    int count;
};

struct RoomCase {
    const char *name;
    std::vector<RoomStep> steps;
    int room;
};

void PrintTo(const RoomCase &c, std::ostream *out)
{
    *out << c.name;
}

constexpr int pushback = QOR_STREAM_PUSHBACK_SIZE;

const RoomCase room_cases[] = {
    {"fresh", {}, pushback},
    {"push_2_read_1", {{RoomStep::push, 2}, {RoomStep::read, 1}}, pushback - 1},
    {"full_read_3", {{RoomStep::push, pushback}, {RoomStep::read, 3}}, 3},
    {"full_read_some_5", {{RoomStep::push, pushback}, {RoomStep::read_some, 5}}, 5},
    {"full_read_some_1", {{RoomStep::push, pushback}, {RoomStep::read_some, 1}}, 1},
    {"full_read_past_them", {{RoomStep::push, pushback}, {RoomStep::read, 20}}, pushback},
    {"push_3_read_1_push_4_read_2",
     {{RoomStep::push, 3}, {RoomStep::read, 1}, {RoomStep::push, 4}, {RoomStep::read, 2}},
     pushback - 4},
    {"read_10_full_read_8",
     {{RoomStep::read, 10}, {RoomStep::push, pushback}, {RoomStep::read, pushback}},
     pushback},
};

class StreamPushBackRoom : public testing::TestWithParam<std::tuple<RoomCase, const char *>> {};

// The rule: up to QOR_STREAM_PUSHBACK_SIZE bytes taken back and not yet read
// again. One more is refused; a read that takes some of them makes room for
// as many, by either read, whatever it reads after them.
TEST_P(StreamPushBackRoom, HoldsUpToTheSizeNotYetReadAgain)
{
    const auto &[c, kind] = GetParam();
    const Bytes bytes = pattern(1000);
    AnyStream any(kind, bytes);
    qor_stream *stream = any.stream.get();
    ASSERT_NE(stream, nullptr);
    PushBackModel model{bytes};
    int foreign = 200;
    auto push = [&] {
        int byte = foreign++ % 256;
        model.waiting.push_back(static_cast<unsigned char>(byte));
        return qor_stream_ungetc(stream, byte) == byte;
    };
    for (const RoomStep &step : c.steps) {
        Bytes got(size_t(step.count));
        int n = 0;
        switch (step.kind) {
        case RoomStep::push:
            for (int i = 0; i < step.count; i++)
                ASSERT_TRUE(push());
            continue;
        case RoomStep::read:
            n = qor_stream_read(stream, got.data(), step.count);
            break;
        case RoomStep::read_some:
            n = qor_stream_read_some(stream, got.data(), step.count);
            ASSERT_GE(n, std::min(step.count, int(model.waiting.size())));
            break;
        }
        ASSERT_GE(n, 0);
        got.resize(size_t(n));
        ASSERT_EQ(got, model.take(size_t(n)));
    }
    for (int i = 0; i < c.room; i++)
        ASSERT_TRUE(push()) << "push-back " << i << " of " << c.room;
    errno = 0;
    EXPECT_EQ(qor_stream_ungetc(stream, 'x'), -1) << "one past the room";
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(read_all(stream, 333), model.rest());
}

INSTANTIATE_TEST_SUITE_P(Table, StreamPushBackRoom,
                         testing::Combine(testing::ValuesIn(room_cases),
                                          testing::ValuesIn(stream_kinds)),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param);
                         });

class StreamInterleaved : public testing::TestWithParam<const char *> {};

// Reads of both kinds and push-backs, the stream's own bytes and others,
// in a long mixed run: every byte comes out where the model says, and
// every push-back is taken exactly while there is room for it.
TEST_P(StreamInterleaved, PushBacksAndReadsComeOutInOrder)
{
    const Bytes bytes = pattern(50000);
    AnyStream any(GetParam(), bytes);
    qor_stream *stream = any.stream.get();
    ASSERT_NE(stream, nullptr);
    PushBackModel model{bytes};
    Bytes handed_out;
    unsigned random = 12345;
    auto next_random = [&random](unsigned below) {
        random = random * 1103515245u + 12345u;
        return (random >> 16) % below;
    };
    for (int step = 0; step < 3000; step++) {
        unsigned what = next_random(6);
        if (what < 3) {
            // a byte taken back: mostly the last one handed out
            int c = what < 2 && !handed_out.empty() ? handed_out.back() : int(next_random(256));
            bool room = model.waiting.size() < size_t(pushback);
            ASSERT_EQ(qor_stream_ungetc(stream, c), room ? c : -1) << "step " << step;
            if (room) {
                model.waiting.push_back(static_cast<unsigned char>(c));
                if (!handed_out.empty())
                    handed_out.pop_back();
            }
            continue;
        }
        int count = int(next_random(what == 3 ? 12 : 40));
        Bytes got(static_cast<size_t>(count));
        int n = what == 5 ? qor_stream_read_some(stream, got.data(), count)
                          : qor_stream_read(stream, got.data(), count);
        ASSERT_GE(n, 0);
        got.resize(size_t(n));
        ASSERT_EQ(got, model.take(size_t(n))) << "step " << step;
        handed_out.insert(handed_out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(read_all(stream, 4096), model.rest());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamInterleaved, testing::ValuesIn(stream_kinds));

// A probe hands back no more bytes than its read took, so the library's own
// streams take them back however many were waiting.
TEST(StreamPushBack, AProbeIsNeverRefused)
{
    const Bytes bytes{0xFF, 0xD8, 1, 2, 3};
    for (int waiting = 0; waiting <= pushback; waiting++) {
        SCOPED_TRACE(waiting);
        Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
        Bytes expected;
        for (int i = 0; i < waiting; i++) {
            ASSERT_EQ(qor_stream_ungetc(stream.get(), 0xFF), 0xFF);
            expected.push_back(0xFF);
        }
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(jpg_validate(stream.get()), waiting == 0 ? 0 : -1);
        EXPECT_EQ(read_all(stream.get()), expected) << "every byte went back";
    }
}

// A read function that calls the stream it feeds: each such call fails with
// EBUSY and changes nothing, and the read that called the source loses
// nothing. qor_stream_error is the one call it may make.
TEST(StreamCallback, ItsOwnReadFunctionIsRefused)
{
    const Bytes bytes = pattern(20000);
    CallbackSource source(bytes, 1000);
    Stream stream(source.open());
    std::vector<std::string> refused;
    source.on_each_call([&] {
        unsigned char buf[100];
        const std::pair<const char *, std::function<int()>> calls[] = {
            {"read", [&] { return qor_stream_read(stream.get(), buf, 100); }},
            {"read_some", [&] { return qor_stream_read_some(stream.get(), buf, 100); }},
            {"ungetc", [&] { return qor_stream_ungetc(stream.get(), 'x'); }},
            {"close", [&] { return qor_stream_close(stream.get()); }},
        };
        for (const auto &[what, call] : calls) {
            errno = 0;
            if (call() != -1 || errno != EBUSY)
                refused.push_back(std::string(what) + " was not refused");
        }
        if (qor_stream_error(stream.get()) != 0)
            refused.push_back("error failed");
    });
    EXPECT_EQ(read_all(stream.get(), 3000), bytes);
    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
    EXPECT_GT(source.calls(), 1u);
}

// The lowest descriptor number that is free: the one open(2) gives next.
int next_descriptor()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(StreamClose, ReportsTheFailureOfClose)
{
    TempFile file(pattern(10));
    int fd = next_descriptor();
    qor_stream *stream = qor_stream_file_open(file.path().c_str());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(close(fd), 0) << "the stream's descriptor, closed behind its back";
    errno = 0;
    EXPECT_EQ(qor_stream_close(stream), -1);
    EXPECT_EQ(errno, EBADF);
}

// Runs sh -c SCRIPT in a child; its exit status.
int run_child(const std::string &script)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StreamOpen, FileStreamsDescriptorIsNotInherited)
{
    TempFile file(pattern(10));
    int fd = next_descriptor();
    Stream stream(qor_stream_file_open(file.path().c_str()));
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const std::string has_it = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(run_child(has_it), 1) << "the child has no descriptor " << fd;

    // A descriptor that is inherited, at the same number, shows that the
    // child would have seen it.
    stream.reset();
    Fd inherited(open(file.path().c_str(), O_RDONLY));
    ASSERT_EQ(inherited.get(), fd);
    EXPECT_EQ(run_child(has_it), 0);
}

TEST(StreamReadSome, OfNothingOnAnEmptyPipeNeitherFailsNorEnds)
{
    Pipe pipe = nonblocking_pipe_holding("");
    Stream stream(qor_stream_fd_open(pipe.read_end.get()));
    char buf[4];
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 0), 0);
    EXPECT_EQ(qor_stream_read(stream.get(), buf, 0), 0);
    EXPECT_EQ(qor_stream_error(stream.get()), 0);
    ASSERT_EQ(write(pipe.write_end.get(), "ab", 2), 2);
    EXPECT_EQ(qor_stream_read_some(stream.get(), buf, 4), 2) << "the stream did not end";
    EXPECT_EQ(std::string(buf, 2), "ab");
}

// The memory that the allocator has handed out, in blocks and in mappings.
size_t memory_in_use()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Only the open functions allocate: a long read of a file, through both
// reads and in pieces of every size around the buffer, leaves the memory
// in use as it was after the open.
TEST(StreamRead, LongReadKeepsItsMemoryBounded)
{
    const off_t size = off_t{64} << 20;
    TempFile file(Bytes{});
    ASSERT_EQ(truncate(file.path().c_str(), size), 0);
    std::vector<unsigned char> buf(4 * size_t(stream_buffer_size));
    const int pieces[] = {1,
                          100,
                          stream_buffer_size - 1,
                          stream_buffer_size,
                          stream_buffer_size + 1,
                          4 * stream_buffer_size};
    for (int piece : pieces) {
        SCOPED_TRACE(piece);
        Stream stream(qor_stream_file_open(file.path().c_str()));
        ASSERT_NE(stream, nullptr);
        size_t after_open = memory_in_use();
        off_t total = 0;
        int n;
        do {
            // Small pieces cover the first MiB, so that the test stays quick;
            // odd counts go through qor_stream_read_some.
            int count = piece >= 100 || total < (1 << 20) ? piece : int(buf.size());
            n = count % 2 ? qor_stream_read_some(stream.get(), buf.data(), count)
                          : qor_stream_read(stream.get(), buf.data(), count);
            total += std::max(n, 0);
        } while (n > 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(total, size);
        EXPECT_EQ(memory_in_use(), after_open);
    }
}

// A descriptor opened past the file's start is read on the edges of the
// buffer counted from the file's start, where its pages begin: the
// descriptor's own offset shows how far the stream has read ahead.
TEST(StreamRead, ReadsASeekableDescriptorOnTheBuffersEdges)
{
    const Bytes bytes = pattern(4 * size_t(stream_buffer_size));
    TempFile file(bytes);
    Fd fd(open(file.path().c_str(), O_RDONLY));
    ASSERT_EQ(lseek(fd.get(), 100, SEEK_SET), 100);
    Stream stream(qor_stream_fd_open(fd.get()));
    auto read_ahead_to = [&] { return lseek(fd.get(), 0, SEEK_CUR); };
    Bytes got(2 * size_t(stream_buffer_size));
    ASSERT_EQ(qor_stream_read(stream.get(), got.data(), 1), 1);
    EXPECT_EQ(read_ahead_to(), 100 + stream_first_read_size) << "the first, short read";
    ASSERT_EQ(qor_stream_read(stream.get(), got.data(), stream_first_read_size),
              stream_first_read_size);
    EXPECT_EQ(read_ahead_to(), stream_buffer_size) << "the rest of the first buffer";
    const int at = 100 + 1 + stream_first_read_size;
    const int count = 2 * stream_buffer_size - at + 10;
    ASSERT_EQ(qor_stream_read(stream.get(), got.data(), count), count);
    EXPECT_EQ(read_ahead_to(), 3 * stream_buffer_size) << "a whole buffer straight, then one more";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + count),
              Bytes(bytes.begin() + at, bytes.begin() + at + count));

    // Opened just short of an edge, the first read stops there.
    Fd near(open(file.path().c_str(), O_RDONLY));
    ASSERT_EQ(lseek(near.get(), stream_buffer_size - 10, SEEK_SET), stream_buffer_size - 10);
    Stream near_stream(qor_stream_fd_open(near.get()));
    ASSERT_EQ(qor_stream_read(near_stream.get(), got.data(), 1), 1);
    EXPECT_EQ(lseek(near.get(), 0, SEEK_CUR), stream_buffer_size);
}

} // namespace
