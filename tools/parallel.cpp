// SPDX-License-Identifier: MIT
// Probing with several worker processes. Processes, not threads: each has
// a descriptor table of its own, where threads would all queue for the one
// lock on a shared table at every open and close.
//
// The parent and its workers share a ring of slots in memory. The parent
// takes the names in order and publishes them in chunks, one to a slot;
// each worker takes the next chunk by one atomic add on a shared count,
// probes its names and puts the answers in the slot. No chunk costs a
// system call while the ring holds work for every worker: a worker sleeps
// only when it has taken a chunk not yet published, and the parent only
// when the chunk it waits for is not answered, and then for half a ring
// at once. Each worker has a socket to the parent that carries nothing
// but those wake-ups, and tells the parent that the worker is gone.
//
// The parent tells the chunks in order, with the same code as the serial
// path, and keeps for itself what must stay in order or does not fit a
// slot: standard input (so that "-" stays one stream), entries told on
// their own, and names too long for a slot. When a worker dies, the others
// finish what they hold and end; the parent probes what the dead one held,
// and starts workers anew. When fork fails, the workers started go on
// alone; with none, the parent probes.
#include "names.h"
#include "probe.h"

#include "qor_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// Room for the names of a chunk: 64 names of a thousand bytes each. A
// chunk that needs more stays with the parent.
constexpr size_t slot_text_size = size_t{64} * 1024;
constexpr size_t most_workers = 256;
constexpr size_t slots_per_worker = 16;

// Counts of chunks are kept one above the chunk's number, so that 0 is
// none. Shared between processes, they must need no lock.
using Count = std::atomic<uint32_t>;
static_assert(Count::is_always_lock_free, "a shared count needs no lock");

struct Slot {
    Count published{0}; // 1 + the chunk whose names are here
    Count answered{0};  // 1 + the chunk whose answers are here
    uint32_t count = 0; // its names; 0 for a chunk the parent keeps
    Answer answers[chunk_names];
    char text[slot_text_size]; // the names, each ended with NUL
};

struct Board {
    Count next_chunk{0};            // the next chunk that a worker takes
    Count closed{0};                // no chunk will be published any more
    Count stopping{0};              // the workers take no chunk any more
    Count parent_waits{0};          // 1 + the chunk the parent waits for, or 0
    Count waits[most_workers] = {}; // per worker: 1 + the chunk it waits for
    Count ended[most_workers] = {}; // per worker: 1 once it ends holding nothing
};

// The board and the ring, in memory shared with the workers, who inherit
// it.
class SharedRing {
  public:
    explicit SharedRing(size_t slots)
        : slots_(slots), size_(sizeof(Board) + slots * sizeof(Slot)),
          memory_(mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
        if (memory_ == MAP_FAILED)
            return;
        new (memory_) Board;
        for (size_t i = 0; i < slots_; i++)
            new (slot_memory(i)) Slot;
    }
    SharedRing(const SharedRing &) = delete;
    SharedRing &operator=(const SharedRing &) = delete;
    ~SharedRing()
    {
        if (memory_ != MAP_FAILED)
            munmap(memory_, size_);
    }
    bool mapped() const { return memory_ != MAP_FAILED; }
    Board &board() const { return *static_cast<Board *>(memory_); }
    uint32_t slots() const { return static_cast<uint32_t>(slots_); }
    Slot &slot(uint32_t chunk) const { return *static_cast<Slot *>(slot_memory(chunk % slots_)); }

  private:
    void *slot_memory(size_t i) const
    {
        return static_cast<char *>(memory_) + sizeof(Board) + i * sizeof(Slot);
    }
    size_t slots_;
    size_t size_;
    void *memory_;
};

// A byte that wakes the other end of a socket. A full socket holds wake-ups
// enough.
void wake(int fd)
{
    char byte = 0;
    while (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// Waits for a wake-up; false when the other end is gone.
bool wait_for_wake(int fd)
{
    char bytes[64];
    for (;;) {
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool is_published(const Slot &slot, uint32_t chunk)
{
    return slot.published.load() == chunk + 1;
}

// Waits until the chunk is published; false when none will be, or when
// the workers are to stop.
bool wait_for_chunk(const SharedRing &ring, size_t me, int fd, uint32_t chunk)
{
    Board &board = ring.board();
    const Slot &slot = ring.slot(chunk);
    for (;;) {
        if (is_published(slot, chunk))
            return true;
        if (board.closed.load() != 0 || board.stopping.load() != 0)
            return false;
        // Said before looking again, so that a chunk published meanwhile
        // is seen here or the parent sees the wait and wakes this one.
        board.waits[me].store(chunk + 1);
        bool ready =
            is_published(slot, chunk) || board.closed.load() != 0 || board.stopping.load() != 0;
        if (!ready && !wait_for_wake(fd))
            return false;
        board.waits[me].store(0);
    }
}

[[noreturn]] void work(const SharedRing &ring, size_t me, int fd, const Settings &settings)
{
    Board &board = ring.board();
    std::vector<const char *> names;
    while (board.stopping.load() == 0) {
        uint32_t chunk = board.next_chunk.fetch_add(1);
        if (!wait_for_chunk(ring, me, fd, chunk))
            break;
        Slot &slot = ring.slot(chunk);
        names.clear();
        for (const char *name = slot.text; names.size() < slot.count; name += std::strlen(name) + 1)
            names.push_back(name);
        probe_chunk(names.data(), names.size(), slot.answers, settings);
        // Said before looking for the parent's wait, as above.
        slot.answered.store(chunk + 1);
        if (board.parent_waits.load() == chunk + 1)
            wake(fd);
    }
    board.ended[me].store(1);
    // Leaves the parent's buffers and destructors alone.
    _exit(0);
}

// When a standard descriptor is closed, socketpair would hand out its
// number, and "-" would then read a worker's wake-ups: the ends are moved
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

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

struct Worker {
    pid_t pid;
    int fd; // the parent's end of its socket; -1 once it is gone
};

// What the parent keeps of each chunk in the ring, to tell it.
struct Held {
    Chunk chunk;
    bool kept = false; // the parent's own: no worker probes it
};

class Pool {
  public:
    Pool(size_t most, const Settings &settings)
        : most_(most), settings_(settings), ring_(most * slots_per_worker),
          held_(ring_.mapped() ? ring_.slots() : 0U)
    {
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // At the end the workers are told that no chunk comes. A run that stops
    // early (its output failed) does not wait for the chunks its workers
    // still hold: one may wait for a FIFO's writer.
    ~Pool()
    {
        if (!ring_.mapped())
            return;
        bool finished = told_ == published_ && ring_.board().closed.load() != 0;
        if (!finished)
            ring_.board().closed.store(1);
        for (Worker &worker : workers_) {
            if (worker.fd < 0)
                continue;
            if (!finished)
                kill(worker.pid, SIGKILL);
            close(worker.fd);
        }
        for (Worker &worker : workers_)
            reap(worker.pid);
    }

    bool ready() const { return ring_.mapped(); }
    // A slot is free once its chunk is told and answered: a chunk the
    // parent keeps is told at once, and its slot waits for the worker that
    // takes it and passes it by.
    bool has_room()
    {
        while (released_ < told_ && ring_.slot(released_).answered.load() == released_ + 1)
            released_++;
        return published_ - released_ < ring_.slots();
    }
    bool all_told() const { return told_ == published_; }
    Held &next_held() { return held_[published_ % held_.size()]; }

    // Publishes the chunk of next_held() and wakes the worker that waits
    // for it, if one does.
    void publish()
    {
        Held &held = next_held();
        Slot &slot = ring_.slot(published_);
        const Chunk &chunk = held.chunk;
        held.kept = chunk.kind != Chunk::names || chunk.text.size() > sizeof slot.text;
        slot.count = held.kept ? 0 : static_cast<uint32_t>(chunk.name_ptrs.size());
        if (!held.kept)
            std::copy(chunk.text.begin(), chunk.text.end(), slot.text);
        slot.published.store(published_ + 1);
        for (size_t i = 0; i < workers_.size(); i++)
            if (ring_.board().waits[i].load() == published_ + 1 && workers_[i].fd >= 0)
                wake(workers_[i].fd);
        published_++;
    }

    // No chunk will be published any more; the workers that wait for one
    // end.
    void close_ring()
    {
        if (ring_.board().closed.exchange(1) == 0)
            wake_waiting();
    }

    // A worker for each chunk that waits to be taken, as many as allowed.
    // The lines told so far are sent first: a worker ends by _exit, which
    // leaves stdio alone, but ThreadSanitizer's _exit flushes it, and would
    // send again the lines the worker inherited in its copy of the buffer.
    void start_workers(Report &report)
    {
        uint32_t taken = std::min(ring_.board().next_chunk.load(), published_);
        while (!start_failed_ && workers_.size() < most_ && live_ < published_ - taken) {
            report.flush();
            start();
        }
    }

    // Tells the chunks at the front that are answered, or the parent's own,
    // probed now. None once the output has failed. True when it told some.
    bool tell_ready(Report &report, StandardInput &input, Outcome &outcome)
    {
        uint32_t front = told_;
        while (!report.output_failed() && told_ < published_) {
            Held &held = held_[told_ % held_.size()];
            Slot &slot = ring_.slot(told_);
            if (!held.kept && slot.answered.load() != told_ + 1)
                break;
            if (held.kept && held.chunk.kind == Chunk::names)
                probe_chunk(held.chunk.name_ptrs.data(), held.chunk.name_ptrs.size(), slot.answers,
                            settings_);
            outcome.note(tell_chunk(report, held.chunk, slot.answers, input));
            told_++;
        }
        return told_ != front;
    }

    // With no worker alive the parent probes the next chunk itself.
    bool probes_itself() const { return live_ == 0 && told_ < published_; }
    void probe_next()
    {
        Board &board = ring_.board();
        uint32_t chunk = board.next_chunk.load();
        if (chunk >= published_)
            return;
        board.next_chunk.store(chunk + 1);
        Slot &slot = ring_.slot(chunk);
        const Held &held = held_[chunk % held_.size()];
        if (!held.kept)
            probe_chunk(held.chunk.name_ptrs.data(), held.chunk.name_ptrs.size(), slot.answers,
                        settings_);
        slot.answered.store(chunk + 1);
    }

    // Waits until the chunk half a ring ahead of the front (or the last one
    // published) is answered, or with all told the oldest slot not free;
    // or until a worker is gone, or fd (when not -1) has bytes to read.
    // True when fd has bytes. With every slot free, nothing is waited for.
    bool wait(int fd)
    {
        if (has_room() && released_ == published_)
            return false;
        Board &board = ring_.board();
        uint32_t target = told_ + std::min<uint32_t>(published_ - told_, ring_.slots() / 2) - 1;
        if (told_ == published_)
            target = released_;
        else if (ring_.slot(target).answered.load() == target + 1)
            target = told_; // the front, which tell_ready found unanswered
        // Said before looking, so that the answer is seen here or the
        // worker sees the wait and wakes the parent.
        board.parent_waits.store(target + 1);
        bool has_bytes = false;
        if (ring_.slot(target).answered.load() != target + 1)
            has_bytes = poll_workers(fd);
        board.parent_waits.store(0);
        if (lost_)
            recover();
        return has_bytes;
    }

  private:
    bool poll_workers(int fd)
    {
        std::vector<pollfd> ready;
        for (const Worker &worker : workers_)
            if (worker.fd >= 0)
                ready.push_back({worker.fd, POLLIN, 0});
        if (fd >= 0)
            ready.push_back({fd, POLLIN, 0});
        if (ready.empty() || poll(ready.data(), ready.size(), -1) < 0)
            return false;
        size_t polled = 0;
        for (size_t i = 0; i < workers_.size(); i++) {
            if (workers_[i].fd < 0)
                continue;
            if (ready[polled++].revents != 0)
                take_wakes(i);
        }
        return fd >= 0 && ready.back().revents != 0;
    }

    // Takes the wake-ups that came. A worker whose socket has ended is gone:
    // lost, unless it ended holding nothing.
    void take_wakes(size_t i)
    {
        Worker &worker = workers_[i];
        char bytes[64];
        ssize_t n = recv(worker.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;
        live_--;
        if (ring_.board().ended[i].load() == 0) {
            lost_ = true;
            return;
        }
        close(worker.fd);
        worker.fd = -1;
    }

    // A worker is gone, and what it held with it. The others are stopped,
    // finish what they hold and end; then every chunk published and not
    // answered was the lost one's, and the parent probes it. New workers
    // may start after.
    void recover()
    {
        Board &board = ring_.board();
        board.stopping.store(1);
        wake_waiting();
        for (Worker &worker : workers_) {
            if (worker.fd < 0)
                continue;
            while (wait_for_wake(worker.fd)) {
            }
            close(worker.fd);
            worker.fd = -1;
        }
        for (Worker &worker : workers_)
            reap(worker.pid);
        for (uint32_t chunk = released_; chunk < published_; chunk++) {
            Slot &slot = ring_.slot(chunk);
            const Held &held = held_[chunk % held_.size()];
            if (slot.answered.load() == chunk + 1)
                continue;
            if (!held.kept)
                probe_chunk(held.chunk.name_ptrs.data(), held.chunk.name_ptrs.size(), slot.answers,
                            settings_);
            slot.answered.store(chunk + 1);
        }
        workers_.clear();
        live_ = 0;
        lost_ = false;
        for (size_t i = 0; i < most_workers; i++) {
            board.waits[i].store(0);
            board.ended[i].store(0);
        }
        board.next_chunk.store(published_);
        board.stopping.store(0);
    }

    void wake_waiting()
    {
        for (const Worker &worker : workers_)
            if (worker.fd >= 0)
                wake(worker.fd);
    }

    // A worker dies with its parent, even when it waits in an open(2) of a
    // FIFO (-s), and one whose parent died before it could ask ends at once.
    void start()
    {
        int fds[2];
        if (!open_socket_pair(fds)) {
            start_failed_ = true;
            return;
        }
        pid_t parent = getpid();
        size_t me = workers_.size();
        pid_t pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(0);
            close(fds[0]);
            for (Worker &worker : workers_)
                if (worker.fd >= 0)
                    close(worker.fd);
            work(ring_, me, fds[1], settings_);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            start_failed_ = true;
            return;
        }
        workers_.push_back({pid, fds[0]});
        live_++;
    }

    size_t most_;
    const Settings &settings_;
    SharedRing ring_;
    std::vector<Held> held_;
    std::vector<Worker> workers_;
    size_t live_ = 0;
    bool lost_ = false;
    bool start_failed_ = false;
    uint32_t published_ = 0;
    uint32_t told_ = 0;
    uint32_t released_ = 0;
};

} // namespace

ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report)
{
    Pool pool(std::min(workers, most_workers), settings);
    if (!pool.ready())
        return probe_one_by_one(names, settings, report);
    StandardInput input(settings);
    Outcome outcome;
    for (;;) {
        // Workers start as the chunks come, not after a ring of them: a
        // walk takes a while to fill one.
        while (pool.has_room() && names.has_ready() &&
               names.next(pool.next_held().chunk, false, report)) {
            pool.publish();
            pool.start_workers(report);
        }
        if (names.ended())
            pool.close_ring();
        bool told_some = pool.tell_ready(report, input, outcome);
        if (report.output_failed() || (pool.all_told() && names.ended()))
            break;
        // The slots just told are filled again before the parent sleeps.
        if (told_some)
            continue;
        if (pool.probes_itself()) {
            pool.probe_next();
            continue;
        }
        // What the parent waits for: answers, and more of the list when it
        // could take it. A slow list gets the lines told so far.
        bool wants_list = pool.has_room() && !names.ended() && !names.has_ready();
        if (wants_list && names.fd() >= 0) {
            if (pool.all_told()) {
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
    return outcome.exit_status();
}

} // namespace qor_probe
