// SPDX-License-Identifier: MIT
// Drives the stream layer and the probe together from the fuzzer's bytes:
// a sequence of reads, push-backs, probes, in-place reads and (for a pipe
// or a caller's source) more bytes and an end of the source, each checked
// against a reference model of what the stream must yield. Behind a
// callback stream a fault tape makes the caller's read function fail, come
// up short, be interrupted or answer a count the layer must refuse, and
// the probe's reads meet those faults as the harness's do. No byte may be
// lost or reordered.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include "qor_stream_internal.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// How a caller's read function answers one call.
struct Fault {
    enum Kind { none, fail, shorten, odd_answer } kind = none;
    int amount = 0; // a shortened answer gives at most amount + 1 bytes;
                    // which odd answer it gives
};

// The faults for the calls in order; calls past its end are answered
// plainly.
class FaultTape {
  public:
    explicit FaultTape(Bytes entries) : entries_(std::move(entries)) {}

    Fault next()
    {
        if (position_ >= entries_.size())
            return {};
        unsigned char entry = entries_[position_++];
        switch (entry % 6) {
        case 1:
            return {Fault::fail, 0};
        case 2:
            return {Fault::shorten, entry / 6 % 3};
        case 3:
            return {Fault::odd_answer, entry / 6 % 4};
        default:
            return {};
        }
    }

  private:
    Bytes entries_;
    size_t position_ = 0;
};

// A caller's read function behind a callback stream. It hands out the bytes
// queued for it, or answers as its fault tape says: a failure, fewer
// bytes, an interruption, or an answer that the layer must take as a
// failure (EIO). Like the non-blocking pipe, it fails (EAGAIN) when nothing
// is queued and the end has not come. It records what it gave and how it
// answered, for the model to hold the stream to.
class CallbackSource {
  public:
    explicit CallbackSource(Bytes faults) : faults_(std::move(faults)) {}

    static int read(void *user, void *buf, int count)
    {
        return static_cast<CallbackSource *>(user)->answer(static_cast<unsigned char *>(buf),
                                                           count);
    }

    // Once it has answered an end, the stream asks it no more: like a closed
    // pipe, it takes nothing after that.
    void feed(const Bytes &bytes)
    {
        if (last_end_ == 0)
            queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    }
    void end() { ended_ = true; }
    const Bytes &given() const { return given_; }
    bool all_given() const { return queued_.empty(); }
    int failure() const { return failure_; }       // what the stream must keep, 0 while none
    size_t answers() const { return answers_; }    // interruptions left out
    size_t last_end() const { return last_end_; }  // answers() at the last end, or 0
    int last_given() const { return last_given_; } // bytes given by the last answer

  private:
    int answer(unsigned char *out, int count)
    {
        require(count >= 1, "a caller's source asked for nothing");
        require(failure_ == 0, "a caller's source asked again after its failure");
        require(last_end_ == 0, "a caller's source asked again after its end");
        Fault fault = faults_.next();
        if (fault.kind == Fault::odd_answer && fault.amount == 0) {
            errno = EINTR; // to be asked again
            return -1;
        }
        answers_++;
        last_given_ = 0;
        if (fault.kind == Fault::fail)
            return fail(EBADMSG, -1, EBADMSG);
        if (fault.kind == Fault::odd_answer) {
            std::fill_n(out, count, 0xA5); // stored, but the answer is not to be believed
            switch (fault.amount) {
            case 1:
                return fail(EIO, count + 1, 0);
            case 2:
                return fail(EIO, -2, 0);
            default:
                return fail(EIO, -1, 0); // without saying why
            }
        }
        if (queued_.empty()) {
            if (!ended_)
                return fail(EAGAIN, -1, EAGAIN);
            last_end_ = answers_;
            return 0;
        }
        size_t limit = size_t(fault.kind == Fault::shorten ? fault.amount + 1 : count);
        size_t n = std::min({size_t(count), limit, queued_.size()});
        std::copy_n(queued_.begin(), n, out);
        given_.insert(given_.end(), queued_.begin(), queued_.begin() + long(n));
        queued_.erase(queued_.begin(), queued_.begin() + long(n));
        last_given_ = int(n);
        return int(n);
    }

    int fail(int kept, int result, int error)
    {
        failure_ = kept;
        errno = error;
        return result;
    }

    FaultTape faults_;
    Bytes queued_;
    Bytes given_;
    bool ended_ = false;
    int failure_ = 0;
    size_t answers_ = 0;
    size_t last_end_ = 0;
    int last_given_ = 0;
};

// What the stream must do: bytes taken back come out first, last first;
// then the source in order. A pipe whose writer is still there but has
// nothing more fails (the read end does not block), and that failure ends
// the source for good; memory, or a closed pipe, just ends. Behind a
// callback stream the source is what the caller's read function gave, and
// its failure is the one it answered: the model takes both from it after
// each call (sync).
class Model {
  public:
    enum Kind { memory, pipe, callback };

    Model(Bytes source, Kind kind) : source_(std::move(source)), kind_(kind), ended_(kind == memory)
    {
    }

    void feed(const Bytes &bytes) { source_.insert(source_.end(), bytes.begin(), bytes.end()); }
    void end_source() { ended_ = true; }
    void sync(const CallbackSource &source)
    {
        source_ = source.given();
        error_ = source.failure();
    }
    int error() const { return error_; }
    size_t pending() const { return pushed_.size(); }
    // Source bytes not yet handed out: buffered, or (a pipe's) in the pipe.
    size_t unread() const { return source_open() ? source_.size() - next_ : 0; }

    // A read of count as the real layer must answer it: the byte count, or
    // -1, and the bytes in `out`.
    int read(int count, Bytes &out)
    {
        out.clear();
        if (count < 0)
            return -1;
        size_t want = static_cast<size_t>(count);
        out = peek(want);
        consume(out.size());
        if (out.size() < want && !ended_ && kind_ == pipe && error_ == 0)
            error_ = EAGAIN;
        if (out.empty() && want > 0 && error_ != 0)
            return -1;
        return int(out.size());
    }

    // The next `want` bytes that the stream holds or will read, in order.
    Bytes peek(size_t want) const
    {
        Bytes out(pushed_.rbegin(), pushed_.rbegin() + long(std::min(want, pushed_.size())));
        size_t take = std::min(want - out.size(), unread());
        out.insert(out.end(), source_.begin() + long(next_), source_.begin() + long(next_ + take));
        return out;
    }
    void consume(size_t n)
    {
        size_t from_pushed = std::min(n, pushed_.size());
        pushed_.resize(pushed_.size() - from_pushed);
        next_ += n - from_pushed;
    }
    // A pipe that nothing is written to fails when read.
    void read_empty_source()
    {
        if (kind_ == pipe && !ended_ && error_ == 0)
            error_ = EAGAIN;
    }

    // Whether a push-back must succeed: the stream holds up to
    // QOR_STREAM_PUSHBACK_SIZE bytes taken back and not yet read again.
    bool ungetc_fits(int c) const
    {
        return c >= 0 && c <= 255 && pushed_.size() < QOR_STREAM_PUSHBACK_SIZE;
    }
    void unget(int c) { pushed_.push_back(static_cast<unsigned char>(c)); }

    // Every byte still to come, if the stream is read to its end.
    Bytes rest() const { return peek(pushed_.size() + unread()); }

  private:
    // A pipe's failure ends its source: bytes written after it never come.
    // A caller's source is never asked again after its failure, so all that
    // it gave still comes out.
    bool source_open() const { return error_ == 0 || kind_ == callback; }

    Bytes source_;
    size_t next_ = 0;
    Bytes pushed_; // the last taken back on top
    Kind kind_;
    bool ended_;
    int error_ = 0;
};

class Harness {
  public:
    Harness(FuzzedDataProvider &input, Model::Kind kind) : input_(input), model_({}, kind)
    {
        if (kind == Model::pipe)
            open_pipe();
        else if (kind == Model::callback)
            open_callback();
        else
            open_memory();
    }

    ~Harness()
    {
        qor_stream_close(stream_);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }

    void step()
    {
        switch (input_.ConsumeIntegralInRange(0, 7)) {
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
        case 5:
            read_some(input_.ConsumeIntegralInRange(-1, 9) * (input_.ConsumeBool() ? 1 : 700));
            break;
        case 6:
            peek_and_consume();
            break;
        default:
            end_source();
            break;
        }
        sync();
        require(qor_stream_error(stream_) == model_.error(), "failure state");
    }

    // Reads everything that is left, past the faults: nothing lost,
    // nothing reordered.
    void drain()
    {
        end_source();
        // The stream is drained when two reads in a row return nothing: the
        // end is final, so the second shows that nothing follows it.
        Bytes all;
        Bytes chunk(4096);
        for (int empty_reads = 0; empty_reads < 2;) {
            int n = qor_stream_read(stream_, chunk.data(), int(chunk.size()));
            empty_reads = n > 0 ? 0 : empty_reads + 1;
            all.insert(all.end(), chunk.begin(), chunk.begin() + std::max(n, 0));
        }
        sync();
        require(all == model_.rest(), "bytes left in the stream");
        if (callback_ && callback_->failure() == 0)
            require(callback_->all_given(), "a caller's bytes left behind");
    }

  private:
    void open_memory()
    {
        memory_ = input_.ConsumeBytes<unsigned char>(input_.ConsumeIntegralInRange<size_t>(0, 48));
        if (input_.ConsumeBool() && memory_.size() >= 2) {
            memory_[0] = 0xFF;
            memory_[1] = 0xD8;
        }
        model_ = Model(memory_, Model::memory);
        stream_ = qor_stream_memory_open(memory_.data(), memory_.size());
        require(stream_ != nullptr, "memory open");
    }

    void open_pipe()
    {
        int fds[2];
        require(pipe(fds) == 0, "pipe");
        fds_[0] = fds[0];
        fds_[1] = fds[1];
        require(fcntl(fds_[0], F_SETFL, O_NONBLOCK) == 0, "non-blocking read end");
        stream_ = qor_stream_fd_open(fds_[0]);
        require(stream_ != nullptr, "fd open");
        if (input_.ConsumeBool())
            write_bytes({0xFF, 0xD8});
        feed();
    }

    void open_callback()
    {
        callback_ = std::make_unique<CallbackSource>(
            input_.ConsumeBytes<unsigned char>(input_.ConsumeIntegralInRange<size_t>(0, 24)));
        stream_ = qor_stream_callback_open(CallbackSource::read, callback_.get());
        require(stream_ != nullptr, "callback open");
        if (input_.ConsumeBool())
            callback_->feed({0xFF, 0xD8});
        feed();
    }

    void sync()
    {
        if (callback_)
            model_.sync(*callback_);
    }

    // Bytes into the pipe or the caller's source; a pipe holds 64 KiB, so
    // the fuzz input keeps far below that.
    void feed()
    {
        Bytes bytes =
            input_.ConsumeBytes<unsigned char>(input_.ConsumeIntegralInRange<size_t>(0, 5000));
        if (callback_)
            callback_->feed(bytes);
        else
            write_bytes(bytes);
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
        if (callback_)
            callback_->end();
        model_.end_source();
    }

    // A whole read. Behind a callback stream the model learns the source's
    // answers from the call itself, so the real call comes first.
    void read(int count)
    {
        size_t answers = callback_ ? callback_->answers() : 0;
        bool failed_before = model_.error() != 0;
        Bytes got(static_cast<size_t>(std::max(count, 0)));
        int n = qor_stream_read(stream_, got.data(), count);
        sync();
        Bytes expected;
        int want = model_.read(count, expected);
        require(n == want, "read count");
        got.resize(static_cast<size_t>(std::max(n, 0)));
        require(got == expected, "read bytes");
        if (!callback_ || n < 0 || got.size() == size_t(count))
            return;
        // Short: the caller's source failed, or it ended, on the way or
        // before (the end is final: once met, every later read meets it).
        if (failed_before)
            require(callback_->answers() == answers, "a source asked again after its failure");
        else
            require(callback_->last_end() > 0 || model_.error() != 0,
                    "a short read with the source still there");
    }

    // What one read of the source gives, or what the stream holds.
    void read_some(int count)
    {
        size_t answers = callback_ ? callback_->answers() : 0;
        size_t pending = model_.pending();
        size_t ready = pending + model_.unread();
        int error = model_.error();
        Bytes got(static_cast<size_t>(std::max(count, 0)));
        int n = qor_stream_read_some(stream_, got.data(), count);
        if (count < 0) {
            require(n == -1, "read_some refused");
            return;
        }
        size_t want = size_t(count);
        if (want == 0) {
            require(n == 0, "read_some of nothing");
            return;
        }
        if (ready > 0) {
            require(n >= 1 && size_t(n) >= std::min(want, pending) &&
                        size_t(n) <= std::min(want, ready),
                    "read_some count");
            if (callback_)
                require(callback_->answers() == answers,
                        "read_some asked the source while it held bytes");
        } else if (error != 0) {
            require(n == -1, "read_some after a failure");
        } else if (callback_) {
            sync();
            size_t asked = callback_->answers() - answers;
            require(asked <= 1, "read_some asks its source once");
            if (asked == 0) {
                require(n == 0 && callback_->last_end() > 0, "read_some of an end met before");
            } else {
                int expected =
                    model_.error() != 0 ? -1 : int(std::min(want, size_t(callback_->last_given())));
                require(n == expected, "read_some of one answer");
            }
        } else {
            model_.read_empty_source();
            require(n == (model_.error() != 0 ? -1 : 0), "read_some of an empty source");
        }
        sync();
        size_t taken = size_t(std::max(n, 0));
        got.resize(taken);
        require(got == model_.peek(taken), "read_some bytes");
        model_.consume(taken);
    }

    // The next bytes in place: the bytes taken back alone while there are
    // any, else what the stream holds or one read of its source gives; then
    // some of them consumed.
    void peek_and_consume()
    {
        size_t answers = callback_ ? callback_->answers() : 0;
        size_t pending = model_.pending();
        int error = model_.error();
        const unsigned char *bytes = nullptr;
        int n = qor_stream_peek(stream_, &bytes);
        sync();
        if (pending > 0) {
            require(n == int(pending), "peek of the bytes taken back");
        } else if (n == 0) {
            require(model_.unread() == 0, "peek's end with bytes to come");
            if (callback_)
                require(callback_->last_end() > 0, "peek's end before the source's");
        } else if (n < 0) {
            if (!callback_ && error == 0)
                model_.read_empty_source();
            require(model_.error() != 0 && model_.unread() == 0, "peek's failure");
        } else if (callback_ && error == 0 && callback_->answers() > answers) {
            require(n <= callback_->last_given(), "peek of one answer");
        }
        if (callback_)
            require(callback_->answers() <= answers + 1, "peek reads its source once");
        size_t shown = size_t(std::max(n, 0));
        require(model_.peek(shown) == Bytes(bytes, bytes + shown), "peek bytes");
        int taken = shown == 0 ? 0 : input_.ConsumeIntegralInRange(0, n);
        qor_stream_consume(stream_, taken);
        model_.consume(size_t(taken));
    }

    void unget(int c)
    {
        bool fits = model_.ungetc_fits(c);
        int result = qor_stream_ungetc(stream_, c);
        bool taken = result != -1;
        require(taken == fits, "push-back taken or refused");
        if (taken) {
            require(result == c, "push-back answer");
            model_.unget(c);
        }
    }

    // The probe's answer, predicted on the model: one read of two bytes,
    // whose every byte goes back, last first; the library's own streams
    // always take them.
    void probe()
    {
        int real_answer = jpg_validate(stream_);
        sync();
        Bytes signature;
        int n = model_.read(2, signature);
        for (int i = n - 1; i >= 0; i--) {
            require(model_.ungetc_fits(signature[size_t(i)]), "the probe's push-back fits");
            model_.unget(signature[size_t(i)]);
        }
        int answer = n == 2 && signature[0] == 0xFF && signature[1] == 0xD8 ? 0 : -1;
        require(real_answer == answer, "probe answer");
    }

    FuzzedDataProvider &input_;
    Model model_;
    Bytes memory_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<CallbackSource> callback_;
    qor_stream *stream_ = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Harness harness(input, Model::Kind(input.ConsumeIntegralInRange(0, 2)));
    for (int steps = 0; steps < 64 && input.remaining_bytes() > 0; steps++)
        harness.step();
    harness.drain();
    return 0;
}
