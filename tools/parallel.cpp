// SPDX-License-Identifier: MIT
// Probing with worker processes: each has a descriptor table of its own,
// where threads would queue for one lock at every open and close.
//
// The parent puts the names in chunks, in order, into a ring of slots in
// shared memory, and the chunks' numbers into a pipe that the workers
// read: each number reaches one worker, which claims the chunk, probes it,
// puts the answers in its slot, and wakes the parent through a second pipe
// if it sleeps until those answers are in. The parent tells the chunks in
// order, and keeps what must stay in order or does not fit a slot
// (standard input, entries told on their own, long names). It probes the
// front chunk itself when no worker is left, or once one has died, since a
// dead worker's chunk would never be answered. A walk hands out folders in
// chunks too: a worker reads one ahead of the walk, or the parent does
// when it would wait, and puts its entries in its slot for the walk to
// take in its turn.
#include "names.h"
#include "probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_probe {

namespace {

// Room for the names of a chunk: 64 names of a thousand bytes each.
constexpr size_t slot_text_size = size_t{64} * 1024;
constexpr uint32_t most_workers = 256;
constexpr uint32_t slots_per_worker = 16;
// The claimer's number in a claim word: a worker's index, or the parent.
constexpr uint32_t parent_claims = most_workers;
constexpr uint32_t claimer_bits = 9;
constexpr uint32_t no_claimer = UINT32_MAX;
// The chunk numbers sent to the workers in one write.
constexpr size_t send_chunks = 4;
// How long the parent waits before it looks for workers that have died.
constexpr int wait_milliseconds = 50;

using Word = std::atomic<uint32_t>;
static_assert(Word::is_always_lock_free, "a shared word needs no lock");

// On cache lines of its own.
struct alignas(64) Slot {
    // (1 + the chunk) << claimer_bits | its claimer, once claimed.
    Word claim{0};
    Word answered{0}; // 1 + the chunk whose answers are here
    uint32_t count = 0;
    bool regular = false; // the chunk's Chunk::regular
    bool folder = false;  // a Chunk::folder, whose entries the answer puts in text
    Answer answers[chunk_names];
    char text[slot_text_size]; // the names, each ended with NUL
};

// Shared too, before the slots: 1 + the chunk whose answers the parent
// waits for, or 0.
struct alignas(64) Header {
    Word parent_waits{0};
};

// A pipe whose ends are above the standard descriptors: with standard
// input closed, "-" must not read the workers' pipe.
bool open_pipe(int ends[2], int flags)
{
    if (pipe2(ends, O_CLOEXEC | flags) != 0)
        return false;
    ends[0] = qor_io::move_above_stderr(ends[0]);
    ends[1] = qor_io::move_above_stderr(ends[1]);
    return ends[0] >= 0 && ends[1] >= 0;
}

void close_if_open(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

class Pool {
  public:
    Pool(uint32_t most, const Settings &settings, Names &names)
        : most_(most), slots_(most * slots_per_worker), settings_(settings), names_(names),
          size_(sizeof(Header) + slots_ * sizeof(Slot)),
          memory_(mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)),
          held_(slots_)
    {
        if (memory_ == MAP_FAILED || !open_pipe(chunks_, 0) || !open_pipe(answers_, O_NONBLOCK))
            return;
        new (memory_) Header;
        for (uint32_t i = 0; i < slots_; i++)
            new (&slot(i)) Slot;
        ready_ = true;
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // A run that stops early (its output failed) kills its workers: one
    // may wait for a FIFO's writer.
    ~Pool()
    {
        bool finished = told_ == published_;
        close_ring();
        for (pid_t pid : workers_) {
            if (!finished && pid > 0)
                kill(pid, SIGKILL);
            while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (int *ends : {chunks_, answers_}) {
            close_if_open(ends[0]);
            close_if_open(ends[1]);
        }
        if (memory_ != MAP_FAILED)
            munmap(memory_, size_);
    }

    bool ready() const { return ready_; }
    bool has_room() const { return published_ - told_ < slots_; }
    bool all_told() const { return told_ == published_; }
    Chunk &next_held() { return held_[published_ % slots_]; }

    // Publishes next_held(); a chunk the parent keeps is claimed by it, the
    // others go to the workers.
    void publish(Report &report)
    {
        const Chunk &chunk = next_held();
        Slot &to = slot(published_);
        bool kept = (chunk.kind != Chunk::names && chunk.kind != Chunk::folder) ||
                    chunk.text.size() > sizeof to.text;
        uint32_t number = published_++;
        to.count = kept ? 0 : static_cast<uint32_t>(chunk.name_ptrs.size());
        to.regular = chunk.regular;
        to.folder = chunk.kind == Chunk::folder;
        if (kept) {
            to.claim.store(claim_of(number, parent_claims));
            return;
        }
        std::copy(chunk.text.begin(), chunk.text.end(), to.text);
        unsent_.push_back(number);
        if (unsent_.size() == send_chunks)
            send(report);
    }

    // Sends the numbers of the chunks published to the workers, a few in
    // one write, and starts a worker for each chunk waiting, as many as
    // allowed. The lines told are sent before a fork: ThreadSanitizer's
    // _exit flushes stdio, and would send again the lines a worker
    // inherited.
    void send(Report &report)
    {
        if (unsent_.empty())
            return;
        if (!qor_io::write_all(chunks_[1], unsent_.data(), unsent_.size() * sizeof unsent_[0]))
            lost_any_ = true; // no worker will see them: the parent probes them
        unsent_.clear();
        while (!fork_failed_ && workers_.size() < most_ && live_ < waiting()) {
            report.flush();
            start();
        }
    }

    // No more chunks: the workers end once they have taken every one.
    void close_ring() { close_if_open(chunks_[1]); }

    // Tells the chunks at the front that are answered, or are the parent's
    // (kept, or unclaimed or lost, and probed now); true when it told some.
    bool tell_ready(Report &report, StandardInput &input, Outcome &outcome)
    {
        uint32_t front = told_;
        while (!report.output_failed() && told_ < published_) {
            Slot &at = slot(told_);
            bool answered = at.answered.load() == told_ + 1;
            bool owned = at.claim.load() == claim_of(told_, parent_claims);
            if (!answered && !owned && !(steals() && claim(told_, parent_claims, lost_claimer())))
                break;
            const Chunk &chunk = held_[told_ % slots_];
            told_++;
            if (chunk.kind == Chunk::folder) {
                names_.take_folder(chunk.label, answered ? at.text : nullptr);
                continue;
            }
            if (!answered && chunk.kind == Chunk::names)
                probe_chunk(chunk.name_ptrs.data(), chunk.name_ptrs.size(), at.answers, settings_,
                            chunk.regular);
            outcome.note(tell_chunk(report, chunk, at.answers, input, settings_));
        }
        return told_ != front;
    }

    // Reads the first folder handed out that no worker has claimed yet, in
    // place of a wait, while the workers probe: true when it read one.
    bool read_folder()
    {
        for (uint32_t chunk = told_; chunk < published_; chunk++) {
            Slot &at = slot(chunk);
            if (!at.folder || !claim(chunk, parent_claims))
                continue;
            names_.read_folder(at.text, sizeof at.text);
            at.answered.store(chunk + 1);
            return true;
        }
        return false;
    }

    // Waits a while for the answers of half the ring, or of the front
    // when the chunk half a ring on is answered, so that the parent wakes
    // seldom; or for fd (unless -1) to have bytes: true when it has. A
    // wait that times out reaps the dead.
    bool wait(int fd)
    {
        uint32_t target = told_ + std::min(published_ - told_, slots_ / 2) - 1;
        if (slot(target).answered.load() == target + 1)
            target = told_;
        header().parent_waits.store(target + 1);
        int polled = 1;
        pollfd ready[2] = {{answers_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (slot(target).answered.load() != target + 1)
            polled = poll(ready, fd >= 0 ? 2 : 1, wait_milliseconds);
        header().parent_waits.store(0);
        if (polled == 0)
            reap_dead();
        if ((ready[0].revents & POLLIN) != 0) {
            char said[64];
            qor_io::read_some(answers_[0], said, sizeof said);
        }
        return polled > 0 && (ready[1].revents & (POLLIN | POLLHUP)) != 0;
    }

  private:
    // The chunks that no worker has taken yet.
    uint32_t waiting() const
    {
        int bytes = 0;
        return ioctl(chunks_[0], FIONREAD, &bytes) == 0 ? static_cast<uint32_t>(bytes) / 4 : 0;
    }

    Header &header() const { return *static_cast<Header *>(memory_); }
    Slot &slot(uint32_t chunk) const
    {
        return reinterpret_cast<Slot *>(&header() + 1)[chunk % slots_];
    }
    static uint32_t claim_of(uint32_t chunk, uint32_t claimer)
    {
        return (chunk + 1) << claimer_bits | claimer;
    }

    // Claims the chunk for claimer: unclaimed while its slot's claim is the
    // chunk's before it, or taken from `from`, a dead worker.
    bool claim(uint32_t chunk, uint32_t claimer, uint32_t from = no_claimer) const
    {
        Word &word = slot(chunk).claim;
        uint32_t old = word.load();
        uint32_t before = chunk < slots_ ? 0 : claim_of(chunk - slots_, 0);
        bool unclaimed = (old >> claimer_bits) == (before >> claimer_bits);
        if (!unclaimed && old != claim_of(chunk, from))
            return false;
        return word.compare_exchange_strong(old, claim_of(chunk, claimer));
    }

    // Once no worker is left, or one has died (the front may be the number
    // it took), the parent takes the front, unclaimed or lost.
    bool steals() const { return live_ == 0 || lost_any_; }

    // The index of a dead worker that claimed the front chunk, else none.
    uint32_t lost_claimer() const
    {
        uint32_t claimer = slot(told_).claim.load() & ((1U << claimer_bits) - 1);
        return claimer < workers_.size() && workers_[claimer] < 0 ? claimer : no_claimer;
    }

    void reap_dead()
    {
        for (pid_t &pid : workers_)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -pid;
                live_--;
                lost_any_ = true;
            }
    }

    // Takes chunk numbers until the parent closes the ring.
    [[noreturn]] void work(uint32_t me)
    {
        close(chunks_[1]);
        close(answers_[0]);
        std::vector<const char *> names;
        uint32_t chunk;
        while (qor_io::read_full(chunks_[0], &chunk, sizeof chunk) == sizeof chunk) {
            if (!claim(chunk, me))
                continue;
            Slot &at = slot(chunk);
            names.clear();
            for (const char *name = at.text; names.size() < at.count; name += std::strlen(name) + 1)
                names.push_back(name);
            if (at.folder)
                names_.read_folder(at.text, sizeof at.text);
            else
                probe_chunk(names.data(), names.size(), at.answers, settings_, at.regular);
            at.answered.store(chunk + 1);
            if (header().parent_waits.load() == chunk + 1)
                qor_io::write_all(answers_[1], "", 1);
        }
        _exit(0); // leaves the parent's buffers and destructors alone
    }

    // A worker dies with its parent, even in an open(2) of a FIFO (-s).
    void start()
    {
        pid_t parent = getpid();
        auto me = static_cast<uint32_t>(workers_.size());
        pid_t pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(0);
            work(me);
        }
        if (pid < 0) {
            fork_failed_ = true;
            return;
        }
        workers_.push_back(pid);
        live_++;
    }

    uint32_t most_;
    uint32_t slots_;
    const Settings &settings_;
    Names &names_;
    size_t size_;
    void *memory_;
    bool ready_ = false;
    int chunks_[2] = {-1, -1}; // the numbers of the chunks to probe
    // A byte for a chunk answered that the parent waits for, unless the
    // pipe is full: the parent then has bytes to wake for anyway.
    int answers_[2] = {-1, -1};
    std::vector<Chunk> held_;      // what the parent keeps of each chunk, by slot
    std::vector<uint32_t> unsent_; // the chunks published and not yet sent
    std::vector<pid_t> workers_;   // by index; negated once reaped
    uint32_t live_ = 0;
    bool fork_failed_ = false;
    bool lost_any_ = false;
    uint32_t published_ = 0;
    uint32_t told_ = 0;
};

} // namespace

ExitStatus probe_in_parallel(Names &names, size_t workers, const Settings &settings, Report &report,
                             StandardInput &input)
{
    Pool pool(static_cast<uint32_t>(std::min<size_t>(workers, most_workers)), settings, names);
    if (!pool.ready())
        return probe_one_by_one(names, settings, report, input);
    names.share_folders();
    Outcome outcome;
    for (;;) {
        while (pool.has_room() && names.has_ready() && names.next(pool.next_held(), false, report))
            pool.publish(report);
        pool.send(report);
        if (names.ended())
            pool.close_ring();
        bool told_some = pool.tell_ready(report, input, outcome);
        if (report.output_failed() || (pool.all_told() && names.ended()))
            break;
        if (told_some)
            continue;
        // More of the list when there is room; a slow list gets the lines.
        bool wants_list = pool.has_room() && !names.ended() && !names.has_ready();
        if (wants_list && pool.all_told()) {
            names.read_more(report);
            continue;
        }
        if (wants_list)
            report.flush();
        if (report.output_failed())
            break;
        if (!wants_list && pool.read_folder())
            continue;
        if (pool.wait(wants_list ? names.fd() : -1))
            names.read_more(report);
    }
    return outcome.exit_status();
}

} // namespace qor_probe
