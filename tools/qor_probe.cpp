// SPDX-License-Identifier: MIT
// qor-probe: tells whether files, or standard input, begin with a JPEG
// image, using the library's public API as any caller would.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char *program = "qor-probe";

// As cmp and grep have it.
enum Status { all_jpeg = 0, some_not_jpeg = 1, trouble = 2 };

struct StreamCloser {
    void operator()(qor_stream *stream) const { qor_stream_close(stream); }
};
using Stream = std::unique_ptr<qor_stream, StreamCloser>;

struct Options {
    bool quiet = false;
    bool pass = false;
    std::vector<std::string> files;
};

// The worst outcome so far decides the exit status.
class Outcome {
  public:
    void record(Status status)
    {
        if (status > status_)
            status_ = status;
    }
    Status status() const { return status_; }

  private:
    Status status_ = all_jpeg;
};

void usage_line(FILE *out)
{
    std::fprintf(out, "Usage: %s [OPTION]... [FILE]...\n", program);
}

void print_help()
{
    usage_line(stdout);
    std::fputs("Tell whether each FILE begins with a JPEG image, by its start-of-image\n"
               "marker (the bytes 0xFF 0xD8). With no FILE, or when FILE is -, read\n"
               "standard input, which may be a pipe.\n"
               "\n"
               "  -q, --quiet    print nothing; answer by exit status only\n"
               "      --pass     probe standard input, tell the verdict on standard error,\n"
               "                 then copy all of standard input to standard output\n"
               "      --help     display this help and exit\n"
               "      --version  output version information and exit\n"
               "\n"
               "Exit status is 0 if every FILE is JPEG, 1 if some FILE is not, 2 if trouble.\n",
               stdout);
}

void bad_usage(const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    usage_line(stderr);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
}

// Options may stand anywhere before "--"; "-" is standard input. Returns
// false, after saying why, when the command line is not one to run.
bool parse_options(int argc, char **argv, Options &options, bool &done)
{
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (options_end || arg == "-" || arg[0] != '-')
            options.files.push_back(arg);
        else if (arg == "--")
            options_end = true;
        else if (arg == "-q" || arg == "--quiet")
            options.quiet = true;
        else if (arg == "--pass")
            options.pass = true;
        else if (arg == "--help") {
            print_help();
            done = true;
            return true;
        } else if (arg == "--version") {
            std::printf("%s %s\n", program, QOR_VERSION);
            done = true;
            return true;
        } else {
            bad_usage("unrecognized option '" + arg + "'");
            return false;
        }
    }
    if (options.files.empty())
        options.files.emplace_back("-");
    if (options.pass && (options.files.size() != 1 || options.files[0] != "-")) {
        bad_usage("--pass reads standard input only");
        return false;
    }
    return true;
}

void complain(const Options &options, const std::string &name, int error)
{
    if (!options.quiet)
        std::fprintf(stderr, "%s: %s: %s\n", program, name.c_str(), std::strerror(error));
}

Stream open_input(const std::string &name)
{
    if (name == "-")
        return Stream(qor_stream_fd_open(STDIN_FILENO));
    return Stream(qor_stream_file_open(name.c_str()));
}

// Probes one stream and says what it found, on `verdicts`; a read failure
// is trouble, not a "not JPEG".
Status probe(const Options &options, const std::string &name, qor_stream *stream, FILE *verdicts)
{
    bool jpeg = jpg_validate(stream) == 0;
    if (!jpeg && qor_stream_error(stream) != 0) {
        complain(options, name, qor_stream_error(stream));
        return trouble;
    }
    if (!options.quiet)
        std::fprintf(verdicts, "%s: %s\n", name.c_str(), jpeg ? "JPEG" : "not JPEG");
    return jpeg ? all_jpeg : some_not_jpeg;
}

bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the rest of the stream, the bytes that the probe handed back
// included, to standard output.
Status copy_to_stdout(const Options &options, qor_stream *stream)
{
    // A pipe's capacity: one read(2) mostly meets a read of it, so passing
    // data on costs what cat costs.
    std::vector<unsigned char> block(size_t{64} * 1024);
    for (;;) {
        int n = qor_stream_read(stream, block.data(), static_cast<int>(block.size()));
        if (n == 0)
            return all_jpeg;
        if (n < 0) {
            complain(options, "-", errno);
            return trouble;
        }
        if (!write_all(STDOUT_FILENO, block.data(), static_cast<size_t>(n))) {
            complain(options, "write error", errno);
            return trouble;
        }
    }
}

Status pass_through(const Options &options)
{
    Stream stream = open_input("-");
    if (!stream) {
        complain(options, "-", errno);
        return trouble;
    }
    Status verdict = probe(options, "-", stream.get(), stderr);
    if (verdict == trouble)
        return trouble;
    Outcome outcome;
    outcome.record(verdict);
    outcome.record(copy_to_stdout(options, stream.get()));
    return outcome.status();
}

Status probe_files(const Options &options)
{
    Outcome outcome;
    for (const std::string &name : options.files) {
        Stream stream = open_input(name);
        if (!stream) {
            complain(options, name, errno);
            outcome.record(trouble);
            continue;
        }
        outcome.record(probe(options, name, stream.get(), stdout));
    }
    return outcome.status();
}

// Output that could not be written is trouble, never a silent truncation.
Status close_stdout(const Options &options)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain(options, "write error", errno);
        return trouble;
    }
    return all_jpeg;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool done = false;
    if (!parse_options(argc, argv, options, done))
        return trouble;
    Outcome outcome;
    if (!done)
        outcome.record(options.pass ? pass_through(options) : probe_files(options));
    outcome.record(close_stdout(options));
    return outcome.status();
}
