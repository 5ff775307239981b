// SPDX-License-Identifier: MIT
// Probing with several worker processes. Processes, not threads: each has
// a descriptor table of its own, where threads would all queue for the one
// lock on a shared table at every open and close.
//
// The workers claim chunks of the argument list by number from a counter
// that they share, probe them, and send the answers of each chunk back
// through one pipe. The parent tells them in argument order, with the same
// code as the serial path, and probes standard input itself, so that "-"
// stays one stream. A chunk that no worker answered, because fork failed
// or a worker died, the parent probes itself at the end.
#include "probe.h"

#include "qor_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_probe {

namespace {

constexpr size_t max_chunk = 256;

struct ChunkAnswers {
    uint32_t chunk;
    uint32_t count;
    Answer answers[max_chunk];
};
// A pipe takes a write of up to PIPE_BUF bytes in one piece, so the
// workers' messages never interleave.
static_assert(sizeof(ChunkAnswers) <= PIPE_BUF, "a chunk's answers fit one pipe write");

// Enough chunks per worker that they finish together, few enough that the
// messages cost nothing.
size_t chunk_size_for(size_t files, size_t workers)
{
    return std::clamp<size_t>(files / (workers * 16), 1, max_chunk);
}

// A counter in memory shared with the forked workers.
class SharedCounter {
  public:
    using Counter = std::atomic<uint32_t>;
    static_assert(Counter::is_always_lock_free, "the counter works across processes");

    SharedCounter()
        : memory_(mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0))
    {
        if (memory_ != MAP_FAILED)
            counter_ = new (memory_) Counter(0);
    }
    SharedCounter(const SharedCounter &) = delete;
    SharedCounter &operator=(const SharedCounter &) = delete;
    ~SharedCounter()
    {
        if (counter_)
            munmap(memory_, sizeof(Counter));
    }
    Counter *get() const { return counter_; }

  private:
    void *memory_;
    Counter *counter_ = nullptr;
};

class Chunks {
  public:
    Chunks(const FileList &files, size_t workers)
        : files_(files), size_(chunk_size_for(files.size(), workers)),
          count_((files.size() + size_ - 1) / size_)
    {
    }
    size_t count() const { return count_; }
    size_t first(size_t chunk) const { return chunk * size_; }
    size_t files_in(size_t chunk) const { return std::min(size_, files_.size() - first(chunk)); }

    // Standard input is left to the parent.
    void probe(size_t chunk, Answer *answers) const
    {
        size_t first_file = first(chunk);
        for (size_t i = 0; i < files_in(chunk); i++) {
            const char *name = files_[first_file + i];
            answers[i] = is_stdin(name) ? Answer{Answer::not_jpeg, 0} : probe_path(name);
        }
    }

  private:
    const FileList &files_;
    size_t size_;
    size_t count_;
};

[[noreturn]] void work(const Chunks &chunks, SharedCounter::Counter &next_chunk, int answers_fd)
{
    ChunkAnswers message{};
    for (;;) {
        uint32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks.count())
            break;
        message.chunk = chunk;
        message.count = static_cast<uint32_t>(chunks.files_in(chunk));
        chunks.probe(chunk, message.answers);
        if (!qor_io::write_all(answers_fd, &message, sizeof message))
            break;
    }
    // Leaves the parent's buffers and destructors alone.
    _exit(0);
}

// One message, or false at the end.
bool read_message(int fd, ChunkAnswers &message)
{
    unsigned char *next = reinterpret_cast<unsigned char *>(&message);
    size_t left = sizeof message;
    while (left > 0) {
        ssize_t n = read(fd, next, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<pid_t> start_workers(size_t workers, const Chunks &chunks,
                                 SharedCounter::Counter &next_chunk, int fds[2])
{
    std::vector<pid_t> children;
    for (size_t i = 0; i < workers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            work(chunks, next_chunk, fds[1]);
        }
        if (pid < 0)
            break;
        children.push_back(pid);
    }
    return children;
}

void wait_for(const std::vector<pid_t> &children)
{
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Tells the chunks in order, as far as they have come in.
class InOrder {
  public:
    InOrder(const FileList &files, const Chunks &chunks, Report &report)
        : files_(files), chunks_(chunks), report_(report), answers_(files.size()),
          received_(chunks.count())
    {
    }

    void receive(const ChunkAnswers &message)
    {
        if (message.chunk >= chunks_.count() || message.count != chunks_.files_in(message.chunk))
            return;
        std::copy_n(message.answers, message.count, &answers_[chunks_.first(message.chunk)]);
        received_[message.chunk] = true;
        while (next_ < chunks_.count() && received_[next_])
            tell_chunk(next_++);
    }

    ExitStatus finish()
    {
        for (; next_ < chunks_.count(); next_++) {
            if (!received_[next_])
                chunks_.probe(next_, &answers_[chunks_.first(next_)]);
            tell_chunk(next_);
        }
        return outcome_.exit_status();
    }

  private:
    void tell_chunk(size_t chunk)
    {
        size_t first = chunks_.first(chunk);
        for (size_t i = first; i < first + chunks_.files_in(chunk); i++) {
            const char *name = files_[i];
            outcome_.note(tell(report_, name, is_stdin(name) ? input_.probe() : answers_[i]));
        }
    }

    const FileList &files_;
    const Chunks &chunks_;
    Report &report_;
    std::vector<Answer> answers_;
    std::vector<bool> received_;
    size_t next_ = 0;
    StandardInput input_;
    Outcome outcome_;
};

// The pipe that brings the workers' answers back. When a standard
// descriptor is closed, pipe2 would hand out its number, and "-" would then
// read the answers: its ends are moved above the standard descriptors.
bool open_answer_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > STDERR_FILENO)
            continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fds[i]);
        fds[i] = moved;
    }
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    return false;
}

} // namespace

ExitStatus probe_in_parallel(const FileList &files, size_t workers, Report &report)
{
    Chunks chunks(files, workers);
    InOrder in_order(files, chunks, report);
    SharedCounter next_chunk;
    int fds[2];
    if (next_chunk.get() && open_answer_pipe(fds)) {
        std::vector<pid_t> children = start_workers(std::min<size_t>(workers, chunks.count()),
                                                    chunks, *next_chunk.get(), fds);
        close(fds[1]);
        ChunkAnswers message;
        while (read_message(fds[0], message))
            in_order.receive(message);
        close(fds[0]);
        wait_for(children);
    }
    return in_order.finish();
}

} // namespace qor_probe
