// SPDX-License-Identifier: MIT
// qor-probe: tells whether files, or standard input, begin with a JPEG
// image, using the library's public API as any caller would.
#include "names.h"
#include "probe.h"
#include "qor_io.h"
#include "report.h"
#include "walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qor_probe;

constexpr const char *help_text =
    "Usage: qor-probe [OPTION]... [FILE]...\n"
    "  or:  qor-probe [OPTION]... --files0-from=F\n"
    "Tell whether each FILE begins with a JPEG image, by its start-of-image\n"
    "marker (the bytes 0xFF 0xD8). With no FILE, or when FILE is -, read\n"
    "standard input, which may be a pipe; - named more than once is the same\n"
    "standard input each time.\n"
    "\n"
    "  -j, --jobs=N           probe with up to N worker processes (0: one per\n"
    "                         online CPU); the output is the same as with one\n"
    "                         (the default)\n"
    "      --files0-from=F    probe the files named in file F, each name ended\n"
    "                         with NUL, as they arrive; F - is standard input\n"
    "  -l, --files-with-jpeg  print only the names of the JPEG files\n"
    "  -L, --files-without-jpeg\n"
    "                         print only the names of the other files\n"
    "  -z, --zero             end each verdict line with NUL, not newline, and\n"
    "                         write names as they are, unescaped\n"
    "  -s, --special-files    read FIFOs and devices too, as cat would\n"
    "      --check            read each FILE to its end-of-image marker and tell\n"
    "                         whether the image is whole: \"FILE: JPEG\",\n"
    "                         \"FILE: truncated JPEG\", \"FILE: corrupt JPEG\" or\n"
    "                         \"FILE: not JPEG\"\n"
    "  -q, --quiet            print no verdict and no error about a FILE; a\n"
    "                         usage or write error is still printed\n"
    "  -r, --recursive        probe the files in each folder named, and in its\n"
    "                         folders, in byte order of their names; symbolic\n"
    "                         links are followed only when named; with no FILE,\n"
    "                         the working folder\n"
    "  -R, --dereference-recursive\n"
    "                         the same, following every symbolic link\n"
    "  -x, --one-file-system  under -r, enter no folder on another file system\n"
    "      --include=GLOB     probe only files whose name matches GLOB\n"
    "      --exclude=GLOB     skip files whose name matches GLOB\n"
    "      --exclude-dir=GLOB skip folders whose name matches GLOB\n"
    "      --pass             probe standard input, tell the verdict on\n"
    "                         standard error, and copy all of standard input\n"
    "                         to standard output as it arrives\n"
    "      --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "Each FILE gets one line, \"FILE: JPEG\" or \"FILE: not JPEG\". When a name\n"
    "holds a newline, a carriage return or a backslash, the line that names it\n"
    "starts with a backslash, and the name is written with \\n, \\r and \\\\ for\n"
    "them, as the checksum tools do; error lines too. A FIFO or a device is\n"
    "not read without -s: it gets an error line. A descriptor handed over by\n"
    "name, such as <(command)'s /dev/fd/N, is read, unless it is the tool's\n"
    "own output; no FILE is read that is the list of names itself.\n"
    "\n"
    "Examples:\n"
    "  qor-probe -j 0 photos/*       tell each file's verdict, one per CPU\n"
    "  find . -type f -print0 | qor-probe --files0-from=- -lz | xargs -0 ls -l\n"
    "                                list the JPEG files, whatever their names\n"
    "\n"
    "Exit status is 0 if every FILE is JPEG (with --check, a whole JPEG image),\n"
    "1 if some FILE is not, 2 if trouble.\n";

struct Options {
    bool quiet = false;
    bool pass = false;
    unsigned jobs = 1; // 0: one per online CPU
    Settings settings;
    WalkRules walk;
    VerdictStyle style;
    const char *files0_from = nullptr;
    char **operands = nullptr;
    size_t operand_count = 0;
};

// What the command line asks for.
struct Request {
    enum Action { probe, show_help, show_version, bad_usage };
    Action action;
    const char *why = nullptr; // for bad_usage: what is wrong
    std::string what;          // and the argument it is about, if one
    bool has_what = false;
    const char *after = nullptr; // and what follows it
};

Request bad_usage(const char *why)
{
    return {Request::bad_usage, why, {}, false, nullptr};
}

Request bad_usage(const char *why, std::string what, const char *after = nullptr)
{
    return {Request::bad_usage, why, std::move(what), true, after};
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

struct LongOption {
    const char *name;
    char key; // the short option's letter, or a key of its own
    bool takes_value;
};

// Keys of the long options that have no short one.
constexpr char key_pass = 'P', key_help = 'H', key_version = 'V', key_files0_from = 'F',
               key_check = 'C', key_exclude = 'E', key_include = 'I', key_exclude_dir = 'D';

constexpr LongOption long_options[] = {
    {"jobs", 'j', true},
    {"files0-from", key_files0_from, true},
    {"files-with-jpeg", 'l', false},
    {"files-without-jpeg", 'L', false},
    {"zero", 'z', false},
    {"special-files", 's', false},
    {"check", key_check, false},
    {"quiet", 'q', false},
    {"pass", key_pass, false},
    {"recursive", 'r', false},
    {"dereference-recursive", 'R', false},
    {"one-file-system", 'x', false},
    {"exclude", key_exclude, true},
    {"include", key_include, true},
    {"exclude-dir", key_exclude_dir, true},
    {"help", key_help, false},
    {"version", key_version, false},
};

// The short options; those before the colon take a value.
constexpr char short_with_value[] = "j";
constexpr char short_plain[] = "lLzsqrRx";

// Takes one option. False, with request set, when the run ends here.
bool apply(char key, const char *value, const char *as_given, Options &options, Request &request)
{
    switch (key) {
    case 'j':
        if (!value)
            request = bad_usage("missing number of jobs after", as_given);
        else if (!parse_jobs(value, options.jobs))
            request = bad_usage("invalid number of jobs", value);
        else
            return true;
        return false;
    case key_files0_from:
        if (!value) {
            request = bad_usage("missing list of names after", as_given);
            return false;
        }
        options.files0_from = value;
        return true;
    case 'l':
        options.style.selection = VerdictStyle::jpeg_names;
        return true;
    case 'L':
        options.style.selection = VerdictStyle::other_names;
        return true;
    case 'z':
        options.style.zero = true;
        return true;
    case 's':
        options.settings.special_files = true;
        return true;
    case 'q':
        options.quiet = true;
        return true;
    case key_check:
        options.settings.check = true;
        return true;
    case key_pass:
        options.pass = true;
        return true;
    case 'r':
        options.walk.links = WalkRules::named_links;
        return true;
    case 'R':
        options.walk.links = WalkRules::all_links;
        return true;
    case 'x':
        options.walk.one_file_system = true;
        return true;
    case key_exclude:
    case key_include:
    case key_exclude_dir:
        if (!value) {
            request = bad_usage("missing pattern after", as_given);
            return false;
        }
        if (key == key_exclude_dir)
            options.walk.filter.add_folder_pattern(value);
        else
            options.walk.filter.add_file_pattern(value, key == key_include);
        return true;
    case key_help:
        request = Request{Request::show_help, nullptr, {}, false, nullptr};
        return false;
    default:
        request = Request{Request::show_version, nullptr, {}, false, nullptr};
        return false;
    }
}

// "--name" or "--name=value"; a value may be the next word.
bool parse_long(char *arg, int &i, int argc, char **argv, Options &options, Request &request)
{
    const char *name = arg + 2;
    const char *equals = std::strchr(name, '=');
    size_t size = equals ? static_cast<size_t>(equals - name) : std::strlen(name);
    for (const LongOption &option : long_options) {
        if (std::strlen(option.name) != size || std::strncmp(option.name, name, size) != 0)
            continue;
        const char *value = nullptr;
        if (equals && !option.takes_value) {
            request = bad_usage("option takes no value:", arg);
            return false;
        }
        if (equals)
            value = equals + 1;
        else if (option.takes_value && i + 1 < argc)
            value = argv[++i];
        return apply(option.key, value, arg, options, request);
    }
    request = bad_usage("unrecognized option", arg);
    return false;
}

// A word of short options, as getopt takes it: "-qlz"; an option that
// takes a value takes the rest of the word ("-qj2"), or the next word.
bool parse_short(char *arg, int &i, int argc, char **argv, Options &options, Request &request)
{
    for (const char *letter = arg + 1; *letter != '\0'; letter++) {
        if (std::strchr(short_with_value, *letter)) {
            const char *value = letter[1] != '\0' ? letter + 1 : nullptr;
            if (!value && i + 1 < argc)
                value = argv[++i];
            return apply(*letter, value, arg, options, request);
        }
        if (!std::strchr(short_plain, *letter)) {
            request = bad_usage("invalid option", std::string(1, *letter));
            return false;
        }
        if (!apply(*letter, nullptr, arg, options, request))
            return false;
    }
    return true;
}

// Options may stand anywhere before "--"; "-" is standard input. The FILE
// operands are gathered in order at the front of argv, over the options
// already read, so that no name is copied.
Request parse_options(int argc, char **argv, Options &options)
{
    bool options_end = false;
    int operands = 0;
    Request request{Request::probe, nullptr, {}, false, nullptr};
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == '\0')
            argv[operands++] = arg;
        else if (std::strcmp(arg, "--") == 0)
            options_end = true;
        else if (!(arg[1] == '-' ? parse_long : parse_short)(arg, i, argc, argv, options, request))
            return request;
    }
    options.operands = argv;
    options.operand_count = static_cast<size_t>(operands);
    if (options.files0_from && operands > 0)
        return bad_usage("extra operand", argv[0],
                         ": FILE operands cannot be combined with --files0-from");
    if (options.pass &&
        (options.files0_from || operands > 1 || (operands == 1 && !is_stdin(argv[0]))))
        return bad_usage("--pass reads standard input only");
    if (options.pass && options.settings.check)
        return bad_usage("--check cannot be combined with --pass");
    return request;
}

unsigned online_cpus()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// The list's descriptor, kept off the standard ones: with standard input
// closed, a "-" in the list must not read the list.
int open_list(const char *name)
{
    if (is_stdin(name))
        return STDIN_FILENO;
    return qor_io::move_above_stderr(open(name, O_RDONLY | O_CLOEXEC));
}

// The settings, with the list's file when it is not a regular one.
Settings settings_with_list(Settings settings, int fd)
{
    struct stat list;
    if (fstat(fd, &list) == 0 && !S_ISREG(list.st_mode)) {
        settings.has_list = true;
        settings.list_device = list.st_dev;
        settings.list_inode = list.st_ino;
    }
    return settings;
}

bool walks(const Options &options)
{
    return options.walk.links != WalkRules::no_walk || options.walk.filter.any();
}

// The names given, walked under -r or -R, and filtered.
ExitStatus probe_given(NameSource &given, bool working_folder, unsigned workers,
                       const Settings &settings, const Options &options, Report &report)
{
    if (!walks(options))
        return probe_names(given, workers, settings, report);
    Walk walk(options.walk, given, report, working_folder);
    NameSource names(walk);
    return probe_names(names, workers, settings, report);
}

ExitStatus probe(const Options &options, Report &report)
{
    if (options.pass)
        return pass_through(report);
    unsigned workers = options.jobs == 0 ? online_cpus() : options.jobs;
    if (!options.files0_from) {
        // With no FILE: standard input, or under -r the working folder.
        static constexpr const char *standard_input_only[] = {"-"};
        static constexpr const char *working_folder_only[] = {"."};
        bool working_folder =
            options.operand_count == 0 && options.walk.links != WalkRules::no_walk;
        NameSource names = options.operand_count > 0 ? NameSource(options.operands, options.operand_count)
                           : working_folder          ? NameSource(working_folder_only, 1)
                                                     : NameSource(standard_input_only, 1);
        return probe_given(names, working_folder, workers, options.settings, options, report);
    }
    int fd = open_list(options.files0_from);
    if (fd < 0) {
        report.failure(options.files0_from, errno);
        return exit_trouble;
    }
    NameSource names(fd, options.files0_from);
    ExitStatus status = probe_given(names, false, workers, settings_with_list(options.settings, fd),
                                    options, report);
    if (fd != STDIN_FILENO)
        close(fd);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    Request request = parse_options(argc, argv, options);
    Report report(options.quiet,
                  options.pass ? Report::verdicts_on_stderr : Report::verdicts_on_stdout,
                  options.style);
    Outcome outcome;
    switch (request.action) {
    case Request::bad_usage:
        report.usage_error(request.why, request.has_what ? request.what.c_str() : nullptr,
                           request.after);
        outcome.note(exit_trouble);
        break;
    case Request::show_help:
        report.print(help_text);
        break;
    case Request::show_version:
        report.print("qor-probe " QOR_VERSION "\n");
        break;
    case Request::probe:
        outcome.note(probe(options, report));
        break;
    }
    if (!report.finish())
        outcome.note(exit_trouble);
    return outcome.exit_status();
}
