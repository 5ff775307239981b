// SPDX-License-Identifier: MIT
// qor-probe: tells whether files, or standard input, begin with a JPEG
// image, or hold a whole one (--check), through the library's public API.
// The tool opens and reads the files itself, never waiting in an open: the
// probe hands each file's first two bytes to jpg_validate in a memory
// stream; the check feeds the file, read in blocks, to a jpg_checker (or,
// at the deep level, a jpg_deep_checker). This file reads the command
// line; the names come from names.cpp and walk.cpp, the probes from
// probe.cpp (with workers, parallel.cpp; archives' members, archives.cpp),
// and the lines and records from report.cpp.
#include "names.h"
#include "probe.h"
#include "qor_io.h"
#include "report.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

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
    "standard input, which may be a pipe; - named more than once, or by\n"
    "/dev/stdin, is the same standard input each time.\n"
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
    "  -r, --recursive        probe the files in each folder named and in its\n"
    "                         folders, in byte order of their names; symbolic\n"
    "                         links are followed only when named; with no FILE,\n"
    "                         the working folder\n"
    "  -R, --dereference-recursive\n"
    "                         as -r, following every symbolic link\n"
    "  -x, --one-file-system  under -r, enter no folder on another file system\n"
    "      --include=GLOB     probe only the files whose name matches GLOB\n"
    "      --exclude=GLOB     skip the files whose name matches GLOB\n"
    "      --exclude-dir=GLOB\n"
    "                         skip the folders whose name matches GLOB\n"
    "  -s, --special-files    read FIFOs and devices too, as cat would\n"
    "      --check[=LEVEL]    read each FILE to its end-of-image marker and tell\n"
    "                         whether the image is whole: \"FILE: JPEG\",\n"
    "                         \"FILE: truncated JPEG\", \"FILE: corrupt JPEG\" or\n"
    "                         \"FILE: not JPEG\"; LEVEL structure (the default)\n"
    "                         walks the markers and the entropy-coded data, deep\n"
    "                         decodes that data too, as a decoder would\n"
    "      --trailing         with --check, tell the bytes after a whole image's\n"
    "                         end in a regular file: \"FILE: JPEG (N trailing\n"
    "                         bytes)\"\n"
    "      --json             write one JSON object a FILE, errors included, and\n"
    "                         a last one with the counts of the verdicts\n"
    "      --progress         show on standard error, when it is a terminal,\n"
    "                         the files done, their rate, under --check the\n"
    "                         bytes read, and for FILE operands the time left\n"
    "  -q, --quiet            print no verdict and no error about a FILE; a\n"
    "                         usage or write error is still printed\n"
    "      --pass             probe standard input, tell the verdict on\n"
    "                         standard error, and copy all of standard input\n"
    "                         to standard output as it arrives\n"
    "      --archives         read each FILE that is a tar (plain or compressed)\n"
    "                         or zip archive as its members, each told as\n"
    "                         \"FILE{MEMBER}: VERDICT\", without unpacking it\n"
    "      --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "Each FILE gets one line, \"FILE: JPEG\" or \"FILE: not JPEG\". When a name\n"
    "holds a newline, a carriage return or a backslash, the line that names it\n"
    "starts with a backslash, and the name is written with \\n, \\r and \\\\ for\n"
    "them, as the checksum tools do; error lines too. A FIFO or a device is\n"
    "not read without -s: it gets an error line. A descriptor handed over by\n"
    "name, such as <(command)'s /dev/fd/N, is read, unless it is not open for\n"
    "reading or is the tool's own output; no FILE is read that is the list of\n"
    "names itself.\n"
    "\n"
    "Examples:\n"
    "  qor-probe -j 0 photos/*       tell each file's verdict, one per CPU\n"
    "  find . -type f -print0 | qor-probe --files0-from=- -lz | xargs -0r ls -l\n"
    "                                list the JPEG files, whatever their names\n"
    "\n"
    "Exit status is 0 if every FILE is JPEG (with --check, a whole JPEG image),\n"
    "1 if some FILE is not, 2 if trouble.\n";

// Keys of the options that have no letter: above every letter.
enum LongKey : int {
    key_files0_from = 256,
    key_check,
    key_trailing,
    key_json,
    key_progress,
    key_pass,
    key_include,
    key_exclude,
    key_exclude_dir,
    key_archives,
    key_help,
    key_version
};

// The leading ':' tells a missing value apart from an unknown option.
constexpr const char *short_options = ":j:lLzrRxsq";

constexpr option long_options[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"files0-from", required_argument, nullptr, key_files0_from},
    {"files-with-jpeg", no_argument, nullptr, 'l'},
    {"files-without-jpeg", no_argument, nullptr, 'L'},
    {"zero", no_argument, nullptr, 'z'},
    {"recursive", no_argument, nullptr, 'r'},
    {"dereference-recursive", no_argument, nullptr, 'R'},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"include", required_argument, nullptr, key_include},
    {"exclude", required_argument, nullptr, key_exclude},
    {"exclude-dir", required_argument, nullptr, key_exclude_dir},
    {"special-files", no_argument, nullptr, 's'},
    {"check", optional_argument, nullptr, key_check},
    {"trailing", no_argument, nullptr, key_trailing},
    {"json", no_argument, nullptr, key_json},
    {"progress", no_argument, nullptr, key_progress},
    {"quiet", no_argument, nullptr, 'q'},
    {"pass", no_argument, nullptr, key_pass},
    {"archives", no_argument, nullptr, key_archives},
    {"help", no_argument, nullptr, key_help},
    {"version", no_argument, nullptr, key_version},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    bool quiet = false;
    bool pass = false;
    bool archives = false;
    bool jobs_given = false;
    unsigned jobs = 1; // 0: one per online CPU
    Settings settings;
    WalkRules walk;
    VerdictStyle style;
    const char *files0_from = nullptr;
    char **operands = nullptr;
    size_t operand_count = 0;
};

// What the command line asks for.
enum class Action { probe, help, version, refused };

// A complaint about the command line, with what it is about, if anything,
// and what follows that; said at once, even when quiet.
Action refuse(const char *why, const char *what = nullptr, const char *after = nullptr)
{
    Report(false, Report::verdicts_on_stdout).usage_error(why, what, after);
    return Action::refused;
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

// Takes one option, with its value when it has one.
Action apply(int key, const char *value, Options &options)
{
    switch (key) {
    case 'j':
        if (!parse_jobs(value, options.jobs))
            return refuse("invalid number of jobs", value);
        options.jobs_given = true;
        break;
    case key_files0_from:
        options.files0_from = value;
        break;
    case 'l':
        options.style.selection = VerdictStyle::jpeg_names;
        break;
    case 'L':
        options.style.selection = VerdictStyle::other_names;
        break;
    case 'z':
        options.style.zero = true;
        break;
    case 's':
        options.settings.special_files = true;
        break;
    case 'q':
        options.quiet = true;
        break;
    case key_check:
        options.settings.deep = value && std::strcmp(value, "deep") == 0;
        if (value && !options.settings.deep && std::strcmp(value, "structure") != 0)
            return refuse("invalid check level", value);
        options.settings.check = true;
        options.style.check = true;
        options.style.deep = options.settings.deep;
        break;
    case key_trailing:
        options.style.trailing = true;
        break;
    case key_json:
        options.style.json = true;
        options.settings.sizes = true;
        break;
    case key_progress:
        options.style.progress = true;
        break;
    case key_pass:
        options.pass = true;
        break;
    case 'r':
        options.walk.links = WalkRules::named_links;
        break;
    case 'R':
        options.walk.links = WalkRules::all_links;
        break;
    case 'x':
        options.walk.one_file_system = true;
        break;
    case key_include:
    case key_exclude:
        options.walk.filter.add_file_pattern(value, key == key_include);
        break;
    case key_exclude_dir:
        options.walk.filter.add_folder_pattern(value);
        break;
    case key_archives:
        if (!archives_supported())
            return refuse("--archives is not available: this qor-probe was built without "
                          "libarchive");
        options.archives = true;
        break;
    case key_help:
        return Action::help;
    case key_version:
        return Action::version;
    }
    return Action::probe;
}

// A long option's name that begins more than one option's, as "--f".
bool is_ambiguous(const char *word)
{
    const char *name = word + 2;
    size_t size = std::strcspn(name, "=");
    int matches = 0;
    for (const option *row = long_options; row->name; row++) {
        if (std::strlen(row->name) == size && std::strncmp(row->name, name, size) == 0)
            return false;
        matches += std::strncmp(row->name, name, size) == 0;
    }
    return matches > 1;
}

// A key that some option has.
bool is_key(int key)
{
    for (const option *row = long_options; row->name; row++)
        if (row->val == key)
            return true;
    return false;
}

// What getopt_long refused, told in the tool's own words, with the word
// escaped as an error line escapes a name: getopt's messages would not be.
Action refusal(int answer, char **argv)
{
    const char *word = argv[optind - 1];
    if (answer == ':')
        return refuse("option needs a value:", word);
    if (optopt == 0)
        return refuse(is_ambiguous(word) ? "ambiguous option" : "unrecognized option", word);
    if (is_key(optopt))
        return refuse("option takes no value:", word);
    const char letter[] = {static_cast<char>(optopt), '\0'};
    return refuse("invalid option", letter);
}

// The first option given that another one given refuses, with what is
// then said after it: --pass reads standard input alone, and --json's
// records are whole lines that tell every FILE. Nullptr when none is.
const char *refused_option(const Options &options, const char *&after)
{
    const bool pass = options.pass, json = options.style.json;
    const VerdictStyle::Selection selection = options.style.selection;
    constexpr const char *with_pass = " cannot be combined with --pass";
    constexpr const char *with_json = " cannot be combined with --json";
    struct Refused {
        bool given;
        const char *option, *after;
    };
    const Refused refused[] = {
        {pass && options.settings.check, "--check", with_pass},
        {pass && selection == VerdictStyle::jpeg_names, "-l", with_pass},
        {pass && selection == VerdictStyle::other_names, "-L", with_pass},
        {pass && options.style.zero, "-z", with_pass},
        {pass && options.jobs_given, "-j", with_pass},
        {pass && options.settings.special_files, "-s", with_pass},
        {pass && options.walk.links == WalkRules::named_links, "-r", with_pass},
        {pass && options.walk.links == WalkRules::all_links, "-R", with_pass},
        {pass && options.walk.one_file_system, "-x", with_pass},
        {pass && options.walk.filter.any(), "--include, --exclude and --exclude-dir", with_pass},
        {pass && json, "--json", with_pass},
        {pass && options.style.progress, "--progress", with_pass},
        {pass && options.archives, "--archives", with_pass},
        {json && options.quiet, "-q", with_json},
        {json && selection == VerdictStyle::jpeg_names, "-l", with_json},
        {json && selection == VerdictStyle::other_names, "-L", with_json},
        {json && options.style.zero, "-z", with_json},
    };
    for (const Refused &option : refused)
        if (option.given) {
            after = option.after;
            return option.option;
        }
    return nullptr;
}

// Options may stand anywhere before "--", as getopt_long takes them, long
// ones abbreviated to any prefix that names one; "-" is standard input.
// The FILE operands are left in order at the end of argv.
Action parse_options(int argc, char **argv, Options &options)
{
    opterr = 0;
    for (;;) {
        int key = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (key == -1)
            break;
        Action action = key == '?' || key == ':' ? refusal(key, argv) : apply(key, optarg, options);
        if (action != Action::probe)
            return action;
    }
    options.operands = argv + optind;
    options.operand_count = static_cast<size_t>(argc - optind);
    if (options.files0_from && options.operand_count > 0)
        return refuse("extra operand", options.operands[0],
                      ": FILE operands cannot be combined with --files0-from");
    if (options.pass &&
        (options.files0_from || options.operand_count > 1 ||
         (options.operand_count == 1 && !names_standard_input(options.operands[0]))))
        return refuse("--pass reads standard input only");
    const char *after = nullptr;
    if (const char *option = refused_option(options, after))
        return refuse(option, nullptr, after);
    if (options.style.trailing && !options.settings.check)
        return refuse("--trailing needs --check");
    return Action::probe;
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
    if (std::strcmp(name, "-") == 0)
        return STDIN_FILENO;
    return qor_io::move_above_stderr(open(name, O_RDONLY | O_CLOEXEC));
}

// The settings, with the list's file when it is not a regular one.
Settings settings_with_list(Settings settings, int fd)
{
    if (fstat(fd, &settings.list) == 0 && !S_ISREG(settings.list.st_mode))
        settings.has_list = true;
    return settings;
}

bool walks(const Options &options)
{
    return options.walk.links != WalkRules::no_walk || options.walk.filter.any();
}

// The names given, walked under -r or -R, and filtered.
ExitStatus probe_given(Names &given, bool working_folder, unsigned workers,
                       const Settings &settings, const Options &options, Report &report)
{
    if (!walks(options))
        return probe_names(given, workers, settings, report);
    return probe_names(*walk_names(options.walk, given, working_folder), workers, settings, report);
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
        std::unique_ptr<Names> names =
            options.operand_count > 0
                ? operand_names(options.operands, options.operand_count)
                : operand_names(working_folder ? working_folder_only : standard_input_only, 1);
        // The number of FILEs is known unless a walk finds them.
        if (options.walk.links == WalkRules::no_walk)
            report.expect(options.operand_count > 0 ? options.operand_count : 1);
        return probe_given(*names, working_folder, workers, options.settings, options, report);
    }
    int fd = open_list(options.files0_from);
    if (fd < 0) {
        report.failure(options.files0_from, errno);
        return exit_trouble;
    }
    ExitStatus status = probe_given(*list_names(fd, options.files0_from), false, workers,
                                    settings_with_list(options.settings, fd), options, report);
    if (fd != STDIN_FILENO)
        close(fd);
    return status;
}

// Under --archives, with the records of the members kept for their turn.
ExitStatus probe_with_archives(Options &options, Report &report)
{
    if (!options.archives)
        return probe(options, report);
    MemberRecords records;
    if (!records.ready()) {
        report.failure("--archives", records.why());
        return exit_trouble;
    }
    options.settings.archives = &records;
    ExitStatus status = probe(options, report);
    options.settings.archives = nullptr;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    Action action = parse_options(argc, argv, options);
    Report report(options.quiet,
                  options.pass ? Report::verdicts_on_stderr : Report::verdicts_on_stdout,
                  options.style);
    Outcome outcome;
    switch (action) {
    case Action::refused:
        outcome.note(exit_trouble);
        break;
    case Action::help:
        report.print(help_text);
        break;
    case Action::version:
        report.print("qor-probe " QOR_VERSION "\n");
        break;
    case Action::probe:
        outcome.note(probe_with_archives(options, report));
        // As grep: a walk that selects no file at all is no success.
        if (walks(options) && report.told() == 0)
            outcome.note(exit_some_not_jpeg);
        report.summary();
        break;
    }
    if (!report.finish())
        outcome.note(exit_trouble);
    return outcome.exit_status();
}
