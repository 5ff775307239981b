// SPDX-License-Identifier: MIT
// Probing with worker processes: each has a descriptor table of its own,
// where threads would queue for one lock at every open and close.
//
// The parent publishes the names in chunks, in order, into a ring of slots
// in shared memory. Each worker takes the next chunk's number from a shared
// counter, claims the chunk, probes it and puts the answers in its slot.
// The parent tells the chunks in order, and keeps what must stay in order
// or does not fit a slot (standard input, entries told on their own, long
// names). It probes the front chunk itself when no worker is left, or once
// one has died. Workers sleep on a futex only when the counter has run past
// what is published, the parent only while the front is being probed.
#include "names.h"
#include "probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
constexpr uint32_t closed_bit = 1U << 31;
// The chunks published between two wake-ups of the workers asleep.
constexpr uint32_t wake_chunks = 4;
// How long the parent sleeps before it looks for workers that have died.
constexpr long wait_milliseconds = 50;

using Word = std::atomic<uint32_t>;
static_assert(Word::is_always_lock_free, "a shared word needs no lock");

// On cache lines of its own, as the board is.
struct alignas(64) Slot {
    // (1 + the chunk) << claimer_bits | its claimer, once claimed.
    Word claim{0};
    Word answered{0}; // 1 + the chunk whose answers are here
    uint32_t count = 0;
    bool regular = false; // the chunk's Chunk::regular
    Answer answers[chunk_names];
    char text[slot_text_size]; // the names, each ended with NUL
};

struct alignas(64) Board {
    Word next_chunk{0}; // the next chunk a worker takes
    // The chunks published, and closed_bit once none will be: a worker
    // asleep on it wakes for either.
    Word published{0};
    Word sleepers{0};     // workers asleep on published
    Word parent_waits{0}; // 1 + the chunk the parent sleeps on, or 0
};

// False when a wait timed out.
bool futex(Word &word, int operation, uint32_t value, long milliseconds = 0)
{
    timespec timeout = {milliseconds / 1000, milliseconds % 1000 * 1000000};
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value,
                   milliseconds > 0 ? &timeout : nullptr, nullptr, 0) == 0 ||
           errno != ETIMEDOUT;
}

class Pool {
  public:
    Pool(uint32_t most, const Settings &settings)
        : most_(most), slots_(most * slots_per_worker), settings_(settings),
          size_(sizeof(Board) + slots_ * sizeof(Slot)),
          memory_(mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)),
          held_(slots_)
    {
        if (memory_ == MAP_FAILED)
            return;
        new (memory_) Board;
        for (uint32_t i = 0; i < slots_; i++)
            new (&slot(i)) Slot;
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // A run that stops early (its output failed) kills its workers: one
    // may wait for a FIFO's writer.
    ~Pool()
    {
        if (memory_ == MAP_FAILED)
            return;
        bool finished = told_ == published_;
        close_ring();
        for (pid_t pid : workers_) {
            if (!finished && pid > 0)
                kill(pid, SIGKILL);
            while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        munmap(memory_, size_);
    }

    bool ready() const { return memory_ != MAP_FAILED; }
    bool has_room() const { return published_ - told_ < slots_; }
    bool all_told() const { return told_ == published_; }
    Chunk &next_held() { return held_[published_ % slots_]; }

    // Publishes next_held(); a chunk the parent keeps is claimed by it.
    void publish()
    {
        const Chunk &chunk = next_held();
        Slot &to = slot(published_);
        bool kept = chunk.kind != Chunk::names || chunk.text.size() > sizeof to.text;
        to.count = kept ? 0 : static_cast<uint32_t>(chunk.name_ptrs.size());
        to.regular = chunk.regular;
        if (kept)
            to.claim.store(claim_of(published_, parent_claims));
        else
            std::copy(chunk.text.begin(), chunk.text.end(), to.text);
        board().published.store(++published_);
    }

    void wake_workers()
    {
        if (board().sleepers.load() != 0)
            futex(board().published, FUTEX_WAKE, INT_MAX);
    }

    void close_ring()
    {
        if ((board().published.fetch_or(closed_bit) & closed_bit) == 0)
            futex(board().published, FUTEX_WAKE, INT_MAX);
    }

    // A worker for each chunk waiting, as many as allowed. The lines told
    // are sent first: ThreadSanitizer's _exit flushes stdio, and would
    // send again the lines a worker inherited.
    void start_workers(Report &report)
    {
        uint32_t taken = std::min(board().next_chunk.load(), published_);
        while (!fork_failed_ && workers_.size() < most_ && live_ < published_ - taken) {
            report.flush();
            start();
        }
    }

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
            if (!answered && chunk.kind == Chunk::names)
                probe_chunk(chunk.name_ptrs.data(), chunk.name_ptrs.size(), at.answers, settings_,
                            chunk.regular);
            outcome.note(tell_chunk(report, chunk, at.answers, input, settings_));
            told_++;
        }
        return told_ != front;
    }

    // Waits a while for the answers at the front, or for fd (unless -1) to
    // have bytes: true when it has. A wait that times out reaps the dead.
    bool wait(int fd)
    {
        if (fd >= 0) {
            pollfd ready = {fd, POLLIN, 0};
            int polled = poll(&ready, 1, wait_milliseconds / 5);
            if (polled > 0)
                return true;
            if (polled == 0)
                reap_dead();
            return false;
        }
        // Half a ring at once, so that the parent wakes seldom; the front
        // alone when the chunk half a ring on is answered.
        uint32_t target = told_ + std::min(published_ - told_, slots_ / 2) - 1;
        if (slot(target).answered.load() == target + 1)
            target = told_;
        Word &answered = slot(target).answered;
        board().parent_waits.store(target + 1);
        uint32_t seen = answered.load();
        if (seen != target + 1 && !futex(answered, FUTEX_WAIT, seen, wait_milliseconds))
            reap_dead();
        board().parent_waits.store(0);
        return false;
    }

  private:
    Board &board() const { return *static_cast<Board *>(memory_); }
    Slot &slot(uint32_t chunk) const
    {
        char *slots = static_cast<char *>(memory_) + sizeof(Board);
        return *reinterpret_cast<Slot *>(slots + chunk % slots_ * sizeof(Slot));
    }
    static uint32_t claim_of(uint32_t chunk, uint32_t claimer)
    {
        return (chunk + 1) << claimer_bits | claimer;
    }

    // Claims the chunk for claimer: unclaimed while its slot's claim is the
    // chunk's before it, or taken from `from`, a dead worker.
    bool claim(uint32_t chunk, uint32_t claimer, uint32_t from = UINT32_MAX) const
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
        return claimer < workers_.size() && workers_[claimer] < 0 ? claimer : UINT32_MAX;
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

    [[noreturn]] void work(uint32_t me)
    {
        Board &shared = board();
        std::vector<const char *> names;
        for (;;) {
            uint32_t chunk = shared.next_chunk.fetch_add(1);
            for (uint32_t seen; ((seen = shared.published.load()) & ~closed_bit) <= chunk;) {
                if ((seen & closed_bit) != 0)
                    _exit(0); // leaves the parent's buffers and destructors alone
                shared.sleepers.fetch_add(1);
                if (shared.published.load() == seen)
                    futex(shared.published, FUTEX_WAIT, seen);
                shared.sleepers.fetch_sub(1);
            }
            if (!claim(chunk, me))
                continue;
            Slot &at = slot(chunk);
            names.clear();
            for (const char *name = at.text; names.size() < at.count; name += std::strlen(name) + 1)
                names.push_back(name);
            probe_chunk(names.data(), names.size(), at.answers, settings_, at.regular);
            at.answered.store(chunk + 1);
            if (shared.parent_waits.load() == chunk + 1)
                futex(at.answered, FUTEX_WAKE, 1);
        }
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
    size_t size_;
    void *memory_;
    std::vector<Chunk> held_;    // what the parent keeps of each chunk, by slot
    std::vector<pid_t> workers_; // by index; negated once reaped
    uint32_t live_ = 0;
    bool fork_failed_ = false;
    bool lost_any_ = false;
    uint32_t published_ = 0;
    uint32_t told_ = 0;
};

} // namespace

ExitStatus probe_in_parallel(NameSource &names, size_t workers, const Settings &settings,
                             Report &report, StandardInput &input)
{
    Pool pool(static_cast<uint32_t>(std::min<size_t>(workers, most_workers)), settings);
    if (!pool.ready())
        return probe_one_by_one(names, settings, report, input);
    Outcome outcome;
    for (;;) {
        // Workers start and wake as the chunks come: a walk is slow to fill
        // a ring.
        for (uint32_t count = 1;
             pool.has_room() && names.has_ready() && names.next(pool.next_held(), false, report);
             count++) {
            pool.publish();
            if (count % wake_chunks == 1) {
                pool.wake_workers();
                pool.start_workers(report);
            }
        }
        pool.wake_workers();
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
        if (pool.wait(wants_list ? names.fd() : -1))
            names.read_more(report);
    }
    return outcome.exit_status();
}

} // namespace qor_probe
