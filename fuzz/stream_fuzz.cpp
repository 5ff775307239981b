// SPDX-License-Identifier: MIT
// Drives the stream layer and the probe together from the fuzzer's bytes:
// a sequence of reads, push-backs, probes and (for a pipe-backed stream)
// writes and a close of the pipe, each checked against a reference model
// of what the stream must yield. A fault tape makes chosen calls fail,
// come up short, or answer oddly on the way to the real layer, the probe's
// own calls included. No byte may be lost or reordered except where the
// model says a refused push-back leaves it consumed.
#include <qor/jpg.h>

#include "real_stream.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "stream_fuzz: %s\n", what);
    std::abort();
}

// What happens to one call on its way to the real layer.
struct Fault {
    enum Kind { none, fail, shorten, odd_answer } kind = none;
    int amount = 0; // a shortened read asks for at most this many bytes
};

// The faults for the calls in order; calls past its end go through.
class FaultTape {
  public:
    explicit FaultTape(Bytes entries) : entries_(std::move(entries)) {}

    Fault next() { return at(position_++); }
    size_t position() const { return position_; }
    Fault at(size_t index) const
    {
        if (index >= entries_.size())
            return {};
        unsigned char entry = entries_[index];
        switch (entry % 6) {
        case 1:
            return {Fault::fail, 0};
        case 2:
            return {Fault::shorten, entry / 6 % 3};
        case 3:
            return {Fault::odd_answer, 0};
        default:
            return {};
        }
    }

  private:
    Bytes entries_;
    size_t position_ = 0;
};

constexpr int odd_answer = -7; // a push-back that succeeded, said oddly

} // namespace

// The stand-in that the probe and the harness call: it applies the next
// fault, then hands the call to the real layer.
struct qor_stream {
    real_qor_stream *real;
    FaultTape *faults;
};

extern "C" int qor_stream_read(qor_stream *stream, void *buf, int count)
{
    Fault fault = stream->faults->next();
    if (fault.kind == Fault::fail) {
        errno = EIO;
        return -1;
    }
    if (fault.kind == Fault::shorten)
        count = std::min(count, fault.amount);
    return real_qor_stream_read(stream->real, buf, count);
}

extern "C" int qor_stream_ungetc(qor_stream *stream, int c)
{
    Fault fault = stream->faults->next();
    if (fault.kind == Fault::fail)
        return -1;
    int result = real_qor_stream_ungetc(stream->real, c);
    return fault.kind == Fault::odd_answer && result != -1 ? odd_answer : result;
}

namespace {

// What the stream must do: bytes taken back come out first, last first;
// then the source in order. A pipe whose writer is still there but has
// nothing more fails (the read end does not block), and that failure ends
// the source for good; memory, or a closed pipe, just ends.
class Model {
  public:
    Model(Bytes source, bool pipe) : source_(std::move(source)), ended_(!pipe) {}

    void feed(const Bytes &bytes) { source_.insert(source_.end(), bytes.begin(), bytes.end()); }
    void end_source() { ended_ = true; }
    int error() const { return error_; }
    size_t pending() const { return pushed_.size(); }

    // A read of count as the real layer must answer it: the byte count, or
    // -1, and the bytes in `out`.
    int read(Fault fault, int count, Bytes &out)
    {
        out.clear();
        if (fault.kind == Fault::fail || count < 0)
            return -1;
        size_t want = static_cast<size_t>(
            fault.kind == Fault::shorten ? std::min(count, fault.amount) : count);
        while (out.size() < want && !pushed_.empty()) {
            out.push_back(pushed_.back());
            pushed_.pop_back();
        }
        if (error_ == 0) {
            size_t take = std::min(want - out.size(), source_.size() - next_);
            out.insert(out.end(), source_.begin() + long(next_),
                       source_.begin() + long(next_ + take));
            next_ += take;
            if (out.size() < want && !ended_)
                error_ = EAGAIN;
        }
        if (out.empty() && want > 0 && error_ != 0)
            return -1;
        return int(out.size());
    }

    // Whether a push-back must succeed (1), must fail (0), or may go
    // either way (-1: beyond the guaranteed capacity).
    int ungetc_must(Fault fault, int c) const
    {
        if (fault.kind == Fault::fail || c < 0 || c > 255)
            return 0;
        return pushed_.size() < QOR_STREAM_PUSHBACK_SIZE ? 1 : -1;
    }
    void unget(int c) { pushed_.push_back(static_cast<unsigned char>(c)); }

    // Every byte still to come, if the stream is read to its end.
    Bytes rest() const
    {
        Bytes all(pushed_.rbegin(), pushed_.rend());
        if (error_ == 0)
            all.insert(all.end(), source_.begin() + long(next_), source_.end());
        return all;
    }
    bool source_ended() const { return ended_ || error_ != 0; }

  private:
    Bytes source_;
    size_t next_ = 0;
    Bytes pushed_; // the last taken back on top
    bool ended_;
    int error_ = 0;
};

class Harness {
  public:
    Harness(FuzzedDataProvider &input, FaultTape &faults, bool pipe)
        : input_(input), faults_(faults), model_({}, pipe)
    {
        if (pipe)
            open_pipe();
        else
            open_memory();
    }

    ~Harness()
    {
        real_qor_stream_close(stream_.real);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }

    void step()
    {
        switch (input_.ConsumeIntegralInRange(0, 5)) {
        case 0:
            read(input_.ConsumeIntegralInRange(-1, 9) * (input_.ConsumeBool() ? 1 : 700));
            break;
        case 1:
            unget(input_.ConsumeIntegralInRange(-2, 257));
            break;
        case 2:
        case 3:
            probe();
            break;
        case 4:
            feed();
            break;
        default:
            end_source();
            break;
        }
        require(real_qor_stream_error(stream_.real) == model_.error(), "failure state");
    }

    // Reads everything that is left, past the faults: nothing lost,
    // nothing reordered.
    void drain()
    {
        end_source();
        Bytes all;
        Bytes chunk(4096);
        int n;
        while ((n = real_qor_stream_read(stream_.real, chunk.data(), int(chunk.size()))) > 0)
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        require(all == model_.rest(), "bytes left in the stream");
    }

  private:
    void open_memory()
    {
        memory_ = input_.ConsumeBytes<unsigned char>(input_.ConsumeIntegralInRange<size_t>(0, 48));
        if (input_.ConsumeBool() && memory_.size() >= 2) {
            memory_[0] = 0xFF;
            memory_[1] = 0xD8;
        }
        model_ = Model(memory_, false);
        stream_ = {real_qor_stream_memory_open(memory_.data(), memory_.size()), &faults_};
        require(stream_.real != nullptr, "memory open");
    }

    void open_pipe()
    {
        int fds[2];
        require(pipe(fds) == 0, "pipe");
        fds_[0] = fds[0];
        fds_[1] = fds[1];
        require(fcntl(fds_[0], F_SETFL, O_NONBLOCK) == 0, "non-blocking read end");
        stream_ = {real_qor_stream_fd_open(fds_[0]), &faults_};
        require(stream_.real != nullptr, "fd open");
        if (input_.ConsumeBool())
            write_bytes({0xFF, 0xD8});
        feed();
    }

    // Bytes into the pipe; a pipe holds 64 KiB, so the fuzz input keeps
    // far below that.
    void feed()
    {
        if (fds_[1] < 0)
            return;
        write_bytes(
            input_.ConsumeBytes<unsigned char>(input_.ConsumeIntegralInRange<size_t>(0, 5000)));
    }

    void write_bytes(const Bytes &bytes)
    {
        if (fds_[1] < 0 || bytes.empty())
            return;
        require(write(fds_[1], bytes.data(), bytes.size()) == ssize_t(bytes.size()), "write");
        model_.feed(bytes);
    }

    void end_source()
    {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
        model_.end_source();
    }

    void read(int count)
    {
        Bytes expected;
        int want = model_.read(faults_.at(faults_.position()), count, expected);
        Bytes got(static_cast<size_t>(std::max(count, 0)));
        int n = qor_stream_read(&stream_, got.data(), count);
        require(n == want, "read count");
        got.resize(static_cast<size_t>(std::max(n, 0)));
        require(got == expected, "read bytes");
    }

    void unget(int c)
    {
        Fault fault = faults_.at(faults_.position());
        int must = model_.ungetc_must(fault, c);
        int result = qor_stream_ungetc(&stream_, c);
        bool taken = result != -1;
        require(must == -1 || taken == (must == 1), "push-back taken or refused");
        if (taken) {
            require(result == (fault.kind == Fault::odd_answer ? odd_answer : c),
                    "push-back answer");
            model_.unget(c);
        }
    }

    // The probe's answer, predicted on the model from the faults that its
    // calls will meet: one read of two bytes, then the push-backs.
    void probe()
    {
        // Past the guaranteed capacity the model cannot tell which
        // push-backs the stream takes; the probe is checked below it.
        if (model_.pending() > QOR_STREAM_PUSHBACK_SIZE)
            return;
        size_t first_call = faults_.position();
        size_t calls = 1;
        Bytes signature;
        int answer = -1;
        int n = model_.read(faults_.at(first_call), 2, signature);
        if (n >= 0) {
            bool all_back = true;
            for (int i = n - 1; i >= 0 && all_back; i--) {
                all_back =
                    model_.ungetc_must(faults_.at(first_call + calls++), signature[size_t(i)]) != 0;
                if (all_back)
                    model_.unget(signature[size_t(i)]);
            }
            if (all_back && n == 2 && signature[0] == 0xFF && signature[1] == 0xD8)
                answer = 0;
        }
        require(jpg_validate(&stream_) == answer, "probe answer");
        require(faults_.position() == first_call + calls, "probe's calls");
    }

    FuzzedDataProvider &input_;
    FaultTape &faults_;
    Model model_;
    Bytes memory_;
    int fds_[2] = {-1, -1};
    qor_stream stream_{nullptr, nullptr};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    FaultTape faults(
        input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 24)));
    Harness harness(input, faults, input.ConsumeBool());
    for (int steps = 0; steps < 64 && input.remaining_bytes() > 0; steps++)
        harness.step();
    harness.drain();
    return 0;
}
