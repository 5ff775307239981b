// SPDX-License-Identifier: MIT
// qor-probe: tells whether files, or standard input, begin with a JPEG
// image, using the library's public API as any caller would.
#include "probe.h"
#include "report.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

using namespace qor_probe;

constexpr const char *help_text =
    "Usage: qor-probe [OPTION]... [FILE]...\n"
    "Tell whether each FILE begins with a JPEG image, by its start-of-image\n"
    "marker (the bytes 0xFF 0xD8). With no FILE, or when FILE is -, read\n"
    "standard input, which may be a pipe; - named more than once is the same\n"
    "standard input each time.\n"
    "\n"
    "  -j, --jobs=N   probe with up to N worker processes (0: one per online\n"
    "                 CPU); the output is the same as with one (the default)\n"
    "  -q, --quiet    print nothing; answer by exit status only\n"
    "      --pass     probe standard input, tell the verdict on standard error,\n"
    "                 then copy all of standard input to standard output as it\n"
    "                 arrives\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Each FILE gets one line, \"FILE: JPEG\" or \"FILE: not JPEG\". When a name\n"
    "holds a newline, a carriage return or a backslash, the line that names it\n"
    "starts with a backslash, and the name is written with \\n, \\r and \\\\ for\n"
    "them, as the checksum tools do; error lines too.\n"
    "\n"
    "Exit status is 0 if every FILE is JPEG, 1 if some FILE is not, 2 if trouble.\n";

struct Options {
    bool quiet = false;
    bool pass = false;
    unsigned jobs = 1; // 0: one per online CPU
    FileList files{nullptr, 0};
};

// What the command line asks for.
struct Request {
    enum Action { probe, show_help, show_version, bad_usage };
    Action action;
    const char *why = nullptr;  // for bad_usage: what is wrong
    const char *what = nullptr; // and the argument it is about, if one
};

Request bad_usage(const char *why, const char *what = nullptr)
{
    return {Request::bad_usage, why, what};
}

// A count of jobs: decimal digits only, at most INT_MAX.
bool parse_jobs(const char *text, unsigned &jobs)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || value > INT_MAX)
        return false;
    jobs = static_cast<unsigned>(value);
    return true;
}

// The value of an option that takes one: the rest of the word ("-j4",
// "--jobs=4") or the next word ("-j 4", "--jobs 4"); null when missing.
const char *option_value(const char *arg, size_t name_size, int &i, int argc, char **argv)
{
    const char *rest = arg + name_size;
    if (*rest == '=' && arg[1] == '-')
        return rest + 1;
    if (*rest != '\0' && arg[1] != '-')
        return rest;
    if (*rest != '\0' || i + 1 >= argc)
        return nullptr;
    return argv[++i];
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Options may stand anywhere before "--"; "-" is standard input. The FILE
// arguments are gathered in order at the front of argv, over the options
// already read, so that no name is copied.
Request parse_options(int argc, char **argv, Options &options)
{
    bool options_end = false;
    int files = 0;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == '\0')
            argv[files++] = arg;
        else if (std::strcmp(arg, "--") == 0)
            options_end = true;
        else if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0)
            options.quiet = true;
        else if (std::strcmp(arg, "--pass") == 0)
            options.pass = true;
        else if (std::strcmp(arg, "--help") == 0)
            return {Request::show_help};
        else if (std::strcmp(arg, "--version") == 0)
            return {Request::show_version};
        else if (starts_with(arg, "-j") ||
                 (starts_with(arg, "--jobs") && (arg[6] == '\0' || arg[6] == '='))) {
            size_t name_size = arg[1] == '-' ? 6 : 2;
            const char *value = option_value(arg, name_size, i, argc, argv);
            if (!value)
                return bad_usage("missing number of jobs after", arg);
            if (!parse_jobs(value, options.jobs))
                return bad_usage("invalid number of jobs", value);
        } else {
            return bad_usage("unrecognized option", arg);
        }
    }
    static constexpr const char *standard_input_only[] = {"-"};
    options.files =
        files > 0 ? FileList(argv, static_cast<size_t>(files)) : FileList(standard_input_only, 1);
    if (options.pass && (options.files.size() != 1 || !is_stdin(options.files[0])))
        return bad_usage("--pass reads standard input only");
    return {Request::probe};
}

unsigned online_cpus()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    Request request = parse_options(argc, argv, options);
    Report report(options.quiet,
                  options.pass ? Report::verdicts_on_stderr : Report::verdicts_on_stdout);
    Outcome outcome;
    switch (request.action) {
    case Request::bad_usage:
        report.usage_error(request.why, request.what);
        outcome.note(exit_trouble);
        break;
    case Request::show_help:
        report.print(help_text);
        break;
    case Request::show_version:
        report.print("qor-probe " QOR_VERSION "\n");
        break;
    case Request::probe:
        if (options.pass)
            outcome.note(pass_through(report));
        else
            outcome.note(probe_files(options.files,
                                     options.jobs == 0 ? online_cpus() : options.jobs, report));
        break;
    }
    if (!report.finish())
        outcome.note(exit_trouble);
    return outcome.exit_status();
}
