// SPDX-License-Identifier: MIT
// Probing with several worker processes. Processes, not threads: each has
// a descriptor table of its own, where threads would all queue for the one
// lock on a shared table at every open and close.
//
// The parent takes the names in order, as they come, and hands them out in
// chunks, each to one worker over a socket of the worker's own; the worker
// probes them and sends the chunk's answers back on it. A worker holds at
// most two chunks, one to probe and one to take next, so that none waits
// while the others work, and the answers waiting for the parent always fit
// the socket. Workers are started as chunks are ready for them, so a short
// list gets few. The parent tells the chunks in order, with the same code as
// the serial path, and probes standard input itself, so that "-" stays one
// stream. A chunk that no worker answered, because fork failed or a worker
// died, the parent probes itself in its turn.
#include "names.h"
#include "probe.h"

#include "qor_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// A chunk as the parent sends it: this header, then `size` bytes of names,
// each ended with NUL.
struct RequestHeader {
    uint32_t count;
    uint32_t size;
};

struct AnswersMessage {
    uint32_t count;
    Answer answers[chunk_names];
};

constexpr size_t answers_size(size_t count)
{
    return offsetof(AnswersMessage, answers) + count * sizeof(Answer);
}

// The chunks that one worker holds at once.
constexpr size_t chunks_per_worker = 2;

constexpr qor_io::Writing without_sigpipe = qor_io::Writing::without_sigpipe;

// A chunk on its way: sent to a worker, answered, or left to the parent.
struct Queued {
    enum State { with_worker, answered, for_parent };
    Chunk chunk;
    Answer answers[chunk_names];
    State state = for_parent;
};

[[noreturn]] void work(int fd, const Settings &settings)
{
    std::vector<char> text;
    std::vector<const char *> names;
    AnswersMessage message{};
    RequestHeader header;
    while (qor_io::read_all(fd, &header, sizeof header) && header.count <= chunk_names) {
        text.resize(header.size);
        if (!qor_io::read_all(fd, text.data(), text.size()) ||
            !split_names(text, header.count, names))
            break;
        probe_chunk(names.data(), names.size(), message.answers, settings);
        message.count = header.count;
        if (!qor_io::write_all(fd, &message, answers_size(header.count)))
            break;
    }
    // Leaves the parent's buffers and destructors alone.
    _exit(0);
}

// When a standard descriptor is closed, socketpair would hand out its
// number, and "-" would then read a worker's answers: the ends are moved
// above the standard descriptors.
bool open_socket_pair(int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    for (int i = 0; i < 2; i++)
        fds[i] = qor_io::move_above_stderr(fds[i]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    return false;
}

struct Worker {
    pid_t pid;
    int fd;                     // the parent's end of its socket; -1 once it is gone
    std::deque<Queued *> holds; // the chunks sent to it, first sent first
};

class Pool {
  public:
    Pool(size_t most, const Settings &settings) : most_(most), settings_(settings) {}
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // A run that stops early (its output failed) does not wait for the
    // chunks its workers still hold: one may wait for a FIFO's writer.
    ~Pool()
    {
        for (Worker &worker : workers_) {
            if (worker.fd < 0)
                continue;
            if (!worker.holds.empty())
                kill(worker.pid, SIGKILL);
            close(worker.fd);
        }
        for (Worker &worker : workers_)
            while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }

    // Some worker could take a chunk now, or one could be started, or
    // there is none left and the parent probes.
    bool has_room() const
    {
        if (can_start())
            return true;
        bool any_alive = false;
        for (const Worker &worker : workers_) {
            if (worker.fd >= 0 && worker.holds.size() < chunks_per_worker)
                return true;
            any_alive = any_alive || worker.fd >= 0;
        }
        return !any_alive;
    }

    // Hands the chunk to a worker: an idle one, else a new one, else one
    // that holds a single chunk. Left to the parent when none takes it.
    void hand_out(Queued &queued)
    {
        Worker *worker = taker();
        queued.state = Queued::for_parent;
        if (!worker)
            return;
        const Chunk &chunk = queued.chunk;
        RequestHeader header = {static_cast<uint32_t>(chunk.name_ptrs.size()),
                                static_cast<uint32_t>(chunk.text.size())};
        worker->holds.push_back(&queued);
        queued.state = Queued::with_worker;
        // A worker that is gone is told by the failed send.
        if (!qor_io::write_all(worker->fd, &header, sizeof header, without_sigpipe) ||
            !qor_io::write_all(worker->fd, chunk.text.data(), chunk.text.size(), without_sigpipe))
            drop(*worker);
    }

    // Waits until a worker answers, or fd (when not -1) has bytes to read;
    // takes the answers that have come. True when fd has bytes.
    bool wait(int fd)
    {
        std::vector<pollfd> ready;
        std::vector<Worker *> polled;
        for (Worker &worker : workers_) {
            if (worker.fd >= 0 && !worker.holds.empty()) {
                ready.push_back({worker.fd, POLLIN, 0});
                polled.push_back(&worker);
            }
        }
        if (fd >= 0)
            ready.push_back({fd, POLLIN, 0});
        if (ready.empty() || poll(ready.data(), ready.size(), -1) < 0)
            return false;
        for (size_t i = 0; i < polled.size(); i++)
            if (ready[i].revents != 0)
                receive(*polled[i]);
        return fd >= 0 && ready.back().revents != 0;
    }

  private:
    bool can_start() const { return !start_failed_ && workers_.size() < most_; }

    Worker *taker()
    {
        for (Worker &worker : workers_)
            if (worker.fd >= 0 && worker.holds.empty())
                return &worker;
        if (can_start() && start())
            return &workers_.back();
        for (Worker &worker : workers_)
            if (worker.fd >= 0 && worker.holds.size() < chunks_per_worker)
                return &worker;
        return nullptr;
    }

    // A worker dies with its parent, even when it waits in an open(2) of a
    // FIFO (-s), and one whose parent died before it could ask ends at once.
    bool start()
    {
        int fds[2];
        if (!open_socket_pair(fds)) {
            start_failed_ = true;
            return false;
        }
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(0);
            close(fds[0]);
            for (Worker &worker : workers_)
                if (worker.fd >= 0)
                    close(worker.fd);
            work(fds[1], settings_);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            start_failed_ = true;
            return false;
        }
        workers_.push_back({pid, fds[0], {}});
        return true;
    }

    // The worker's next answers, for the first chunk it holds. A worker that
    // is gone, or says what it was not asked, leaves its chunks to the
    // parent.
    void receive(Worker &worker)
    {
        AnswersMessage message;
        Queued &queued = *worker.holds.front();
        size_t count = queued.chunk.name_ptrs.size();
        if (!qor_io::read_all(worker.fd, &message, answers_size(0)) || message.count != count ||
            !qor_io::read_all(worker.fd, message.answers, count * sizeof(Answer))) {
            drop(worker);
            return;
        }
        std::copy_n(message.answers, count, queued.answers);
        queued.state = Queued::answered;
        worker.holds.pop_front();
    }

    void drop(Worker &worker)
    {
        for (Queued *queued : worker.holds)
            queued->state = Queued::for_parent;
        worker.holds.clear();
        if (worker.fd >= 0)
            close(worker.fd);
        worker.fd = -1;
    }

    size_t most_;
    const Settings &settings_;
    std::vector<Worker> workers_;
    bool start_failed_ = false;
};

// Tells the chunks at the front that are ready, in order: answered, or
// probed by the parent now.
class InOrder {
  public:
    InOrder(const Settings &settings, Report &report)
        : settings_(settings), report_(report), input_(settings)
    {
    }

    // None once the output has failed.
    void tell_ready(std::deque<Queued> &queue)
    {
        while (!report_.output_failed() && !queue.empty() &&
               queue.front().state != Queued::with_worker) {
            Queued &queued = queue.front();
            if (queued.state == Queued::for_parent && queued.chunk.kind == Chunk::names)
                probe_chunk(queued.chunk.name_ptrs.data(), queued.chunk.name_ptrs.size(),
                            queued.answers, settings_);
            outcome_.note(tell_chunk(report_, queued.chunk, queued.answers, input_));
            queue.pop_front();
        }
    }
    ExitStatus exit_status() const { return outcome_.exit_status(); }

  private:
    const Settings &settings_;
    Report &report_;
    StandardInput input_;
    Outcome outcome_;
};

} // namespace

ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report)
{
    // The chunks read ahead of the one told next: enough to keep every
    // worker busy, and a bound on the memory that a long list takes.
    const size_t most_queued = workers * chunks_per_worker + 8;
    Pool pool(workers, settings);
    InOrder in_order(settings, report);
    // Chunks stay where they are while others come and go at the ends.
    std::deque<Queued> queue;
    for (;;) {
        while (queue.size() < most_queued && pool.has_room() && names.has_ready()) {
            queue.emplace_back();
            Queued &queued = queue.back();
            names.next(queued.chunk, false, report);
            if (queued.chunk.kind == Chunk::names)
                pool.hand_out(queued);
        }
        in_order.tell_ready(queue);
        if (report.output_failed() || (queue.empty() && names.ended()))
            break;
        // What the parent waits for: answers, and more of the list when it
        // could take it. A slow list gets the lines told so far.
        bool wants_list =
            queue.size() < most_queued && pool.has_room() && !names.ended() && !names.has_ready();
        if (wants_list && names.fd() >= 0) {
            if (queue.empty()) {
                names.read_more(report);
                continue;
            }
            report.flush();
            if (report.output_failed())
                break;
        }
        if (pool.wait(wants_list ? names.fd() : -1))
            names.read_more(report);
    }
    return in_order.exit_status();
}

} // namespace qor_probe
