// SPDX-License-Identifier: MIT
// qor-probe: tells whether files, or standard input, begin with a JPEG
// image, or hold a whole one (--check), through the library's public API.
// This file reads the command line; names.cpp and walk.cpp give the names,
// probe.cpp, parallel.cpp and archives.cpp probe them, report.cpp tells.
#include "names.h"
#include "probe.h"
#include "qor_io.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <getopt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qor_probe;

// Turns the command line into one run of the prober and an exit status. parse_options fills an
// Options through apply, one key at a time, then rejects option pairs that clash. main builds the
// Report from the result, and probe picks the source of names: standard input under --pass, a
// list, or the operands. probe_given then sets the number of workers and, where a walk or filter
// applies, passes the names through walk_names before probe_names. The Report must be finished
// last, because closing the streams can still change the exit status.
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
    "      --check[=LEVEL]    read each FILE to its end and tell whether its\n"
    "                         images are whole: \"FILE: JPEG\", \"FILE: truncated\n"
    "                         JPEG\", \"FILE: corrupt JPEG\" or \"FILE: not JPEG\";\n"
    "                         LEVEL structure (the default) walks the markers\n"
    "                         and the entropy-coded data, deep decodes that data\n"
    "                         too, as a decoder would\n"
    "      --reject-trailing  with --check, fail a whole FILE followed by anything\n"
    "                         but zero padding, further images or a video:\n"
    "                         \"FILE: JPEG followed by a zip archive (N trailing\n"
    "                         bytes)\"\n"
    "      --trailing         with --check, tell what follows a whole image:\n"
    "                         \"FILE: JPEG (N trailing bytes: KIND)\", and\n"
    "                         \", M images\" for more than one\n"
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
    "Exit status is 0 if every FILE is JPEG (with --check, whole JPEG images,\n"
    "and nothing refused after them), 1 if some FILE is not, 2 if trouble.\n";

// Keys of the options that have no letter: above every letter.
enum LongKey : int {
    // 256 is past every value of an unsigned char, so these keys collide neither with the option
    // letters nor with the '?' and ':' that getopt_long returns for a refusal. The rest count up
    // from it.
    key_files0_from = 256,
    key_check,
    key_trailing,
    key_reject_trailing,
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

// With a null flag field, getopt_long returns the row's last field, so a long name and its letter
// reach the same case in apply. The row of nulls ends the table for getopt_long and for the loop
// in is_ambiguous. A new letter must go in short_options as well as here, since refusal looks
// letters up in this table.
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
    {"reject-trailing", no_argument, nullptr, key_reject_trailing},
    {"json", no_argument, nullptr, key_json},
    {"progress", no_argument, nullptr, key_progress},
    {"quiet", no_argument, nullptr, 'q'},
    {"pass", no_argument, nullptr, key_pass},
    {"archives", no_argument, nullptr, key_archives},
    {"help", no_argument, nullptr, key_help},
    {"version", no_argument, nullptr, key_version},
    {nullptr, 0, nullptr, 0},
};

// The state that parse_options fills and the rest of the run reads as const. The pointers borrow
// from argv or from the option values within it, so nothing here is freed.
struct Options {
    // Silences verdicts and errors about a FILE, but not refuse, which makes a Report of its own.
    bool quiet = false;
    bool pass = false;
    bool archives = false;
    // Tells "-j 1" from the default, which leaves the same value in jobs; --pass refuses the first
    // and accepts the second.
    bool jobs_given = false;
    unsigned jobs = 1; // 0: one per online CPU
    // Some of these settings are copied into style at the end of parse_options, so a change made
    // to one after that does not reach the Report.
    Settings settings;
    WalkRules walk;
    VerdictStyle style;
    // Null when the option is not given; probe chooses between the list and the operands by it.
    const char *files0_from = nullptr;
    // Set once the options have been taken, so it stays null when parsing stops early at --help,
    // --version or a refusal.
    char **operands = nullptr;
    size_t operand_count = 0;
};

// What the command line asks for.
enum class Action { probe, help, version, refused };

// A complaint about the command line, said at once, even when quiet.
Action refuse(const char *why, const char *what = nullptr, const char *after = nullptr)
{
    // The run's own Report does not exist yet, as main builds it from the parsed options. This
    // short-lived one has quiet off, so an earlier -q does not hide the complaint.
    Report(false, Report::verdicts_on_stdout).usage_error(why, what, after);
    return Action::refused;
}

// A count of jobs: decimal digits only, at most INT_MAX.
bool parse_jobs(const char *text, unsigned &jobs)
{
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number. Asking
    // for a digit first rules these out, and the empty string too, whose first character is NUL.
    if (*text < '0' || *text > '9')
        return false;
    // strtoul reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    char *end;
    unsigned long value = std::strtoul(text, &end, 10);
    // "4x" stops at the x and fails the first test; a number too big for unsigned long sets errno;
    // one that fits there but not in an int fails the last.
    if (*end != '\0' || errno != 0 || value > INT_MAX)
        return false;
    // Written only on success: a refused value leaves the caller's count as it was.
    jobs = static_cast<unsigned>(value);
    return true;
}

// Takes one option, with its value when it has one. What more than one
// part of the run needs to know is copied once all are taken.
Action apply(int key, const char *value, Options &options)
{
    // Action::probe here means "go on with the next option"; the other actions end the parsing.
    // Where options share a field, the last one given wins.
    switch (key) {
    case 'j':
        if (!parse_jobs(value, options.jobs))
            return refuse("invalid number of jobs", value);
        // Set after the value has parsed, for the test in refuse_combinations.
        options.jobs_given = true;
        break;
    case key_files0_from:
        options.files0_from = value;
        break;
    case 'l':
        // -l and -L write the same field, so "-l -L" selects as -L alone does.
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
        options.settings.check = true;
        // The value is null for a bare --check. Both fields are set anew each time, so
        // "--check=deep --check" ends as a structure check.
        options.settings.deep = value && std::strcmp(value, "deep") == 0;
        if (value && !options.settings.deep && std::strcmp(value, "structure") != 0)
            return refuse("invalid check level", value);
        break;
    case key_trailing:
        options.style.trailing = true;
        break;
    case key_reject_trailing:
        options.settings.reject = true;
        break;
    case key_json:
        options.style.json = true;
        break;
    case key_progress:
        options.style.progress = true;
        break;
    case key_pass:
        options.pass = true;
        break;
    case 'r':
        // -r and -R share this field too; leaving it at no_walk is what marks a run without
        // recursion.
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
        // Both options go through one call, in the order given, with the flag telling an include
        // from an exclude.
        options.walk.filter.add_file_pattern(value, key == key_include);
        break;
    case key_exclude_dir:
        options.walk.filter.add_folder_pattern(value);
        break;
    case key_archives:
        // Refused while parsing, before a FILE is opened, when the build cannot read archives.
        if (!archives_supported())
            return refuse("--archives is not available: this qor-probe was built without "
                          "libarchive");
        options.archives = true;
        break;
    case key_help:
        // Ends the parsing at once: "--help --bogus" shows the help, while "--bogus --help" is
        // refused.
        return Action::help;
    case key_version:
        return Action::version;
    }
    return Action::probe;
}

// A long option's name that begins more than one option's, as "--f".
bool is_ambiguous(const char *word)
{
    // Skips the two dashes. The caller comes here only when optopt is 0, which getopt_long leaves
    // for a long option it cannot place.
    const char *name = word + 2;
    // Compares the name without its value, so "--f=x" is looked up as "f".
    size_t size = std::strcspn(name, "=");
    int matches = 0;
    for (const option *row = long_options; row->name; row++) {
        // A full name is no abbreviation, even when a longer one starts with it, as "exclude" does
        // "exclude-dir".
        if (std::strlen(row->name) == size && std::strncmp(row->name, name, size) == 0)
            return false;
        matches += std::strncmp(row->name, name, size) == 0;
    }
    // "--re" begins recursive and reject-trailing, so two rows match and it is ambiguous; "--foo"
    // matches none and is merely unrecognized.
    return matches > 1;
}

// What getopt_long refused, told in the tool's own words, with the word
// escaped as an error line escapes a name: getopt's messages would not be.
Action refusal(int answer, char **argv)
{
    // getopt_long has already stepped past the refused long option, so the word is the one before
    // optind.
    const char *word = argv[optind - 1];
    if (answer == ':')
        return refuse("option needs a value:", word);
    // Must come before the search below: the table's closing row has 0 as its key and would match
    // an optopt of 0.
    if (optopt == 0)
        return refuse(is_ambiguous(word) ? "ambiguous option" : "unrecognized option", word);
    auto is_key = [](const option &row) { return row.val == optopt; };
    // The letters in short_options all have a row here, so a key found in the table is a known
    // option that was refused for its value, as in "--quiet=yes". A letter not found is unknown.
    if (std::any_of(std::begin(long_options), std::end(long_options), is_key))
        return refuse("option takes no value:", word);
    // Names the letter and not the word, because letters can be bundled: in "-lk" it is k alone
    // that is refused.
    const char letter[] = {static_cast<char>(optopt), '\0'};
    return refuse("invalid option", letter);
}

// The first option given that the others refuse: --pass reads standard
// input alone, --json's records are whole lines that tell every FILE, and
// what tells more of a check needs one.
Action refuse_combinations(const Options &options)
{
    const bool pass = options.pass, json = options.style.json, check = options.settings.check;
    const VerdictStyle::Selection selection = options.style.selection;
    constexpr const char *with_pass = " cannot be combined with --pass";
    constexpr const char *with_json = " cannot be combined with --json";
    // One clash: whether it is present, the option to name, and the words that follow it. The two
    // texts join into a line such as "-l cannot be combined with --json".
    struct Refused {
        bool given;
        const char *option, *after;
    };
    // The rows stand in order of precedence, not in the order of the command line. --pass accepts
    // no operand, or a single one that names standard input; operands[0] is read only once the
    // count is known to be 1.
    const Refused refused[] = {
        {pass && (options.files0_from || options.operand_count > 1 ||
                  (options.operand_count == 1 && !names_standard_input(options.operands[0]))),
         "--pass", " reads standard input only"},
        {pass && check, "--check", with_pass},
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
        {options.style.trailing && !check, "--trailing", " needs --check"},
        {options.settings.reject && !check, "--reject-trailing", " needs --check"},
    };
    // Stops at the first row that holds, so one complaint is printed however many clashes there
    // are: "--pass --json -q" is told about --json with --pass, not about -q.
    for (const Refused &option : refused)
        if (option.given)
            return refuse(option.option, nullptr, option.after);
    return Action::probe;
}

// Options may stand anywhere before "--", as getopt_long takes them, long
// ones abbreviated to any prefix that names one; "-" is standard input.
// The FILE operands are left in order at the end of argv.
Action parse_options(int argc, char **argv, Options &options)
{
    // Keeps getopt_long from printing its own messages, as refusal writes them.
    opterr = 0;
    for (;;) {
        int key = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (key == -1)
            break;
        // '?' and ':' are not keys of the table, so a refusal cannot be mistaken for an option.
        Action action = key == '?' || key == ':' ? refusal(key, argv) : apply(key, optarg, options);
        if (action != Action::probe)
            return action;
    }
    // optind is now the first operand; the count is 0 when it equals argc.
    options.operands = argv + optind;
    options.operand_count = static_cast<size_t>(argc - optind);
    // Copied after the loop, so that the order of the options does not matter and the last --check
    // given is the one the Report sees.
    options.style.check = options.settings.check;
    options.style.deep = options.settings.deep;
    options.style.reject = options.settings.reject;
    // The JSON record is what writes a file's size, so sizes are requested for it alone.
    options.settings.sizes = options.style.json;
    // Tested before the other clashes, so this message wins when several apply.
    if (options.files0_from && options.operand_count > 0)
        return refuse("extra operand", options.operands[0],
                      ": FILE operands cannot be combined with --files0-from");
    return refuse_combinations(options);
}

bool walks(const Options &options)
{
    // A pattern counts even without -r, since walk_names is where the filter is applied to the
    // given names. main uses the same test to decide whether finding no file is a failure.
    return options.walk.links != WalkRules::no_walk || options.walk.filter.any();
}

// The names given, walked under -r or -R, and filtered.
ExitStatus probe_given(Names &given, bool working_folder, const Settings &settings,
                       const Options &options, Report &report)
{
    // sysconf can return -1; the lower bound of 1 below keeps that from becoming an enormous
    // number of workers.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned workers = options.jobs > 0 ? options.jobs : static_cast<unsigned>(std::max(cpus, 1L));
    if (!walks(options))
        return probe_names(given, workers, settings, report);
    // The walk draws on given as it goes to probe_names, and the temporary it returns lives until
    // that call is over.
    return probe_names(*walk_names(options.walk, given, working_folder), workers, settings, report);
}

// The FILE operands; with none, standard input, or under -r the working
// folder.
ExitStatus probe_operands(const Options &options, const Settings &settings, Report &report)
{
    static constexpr const char *standard_input_only[] = {"-"};
    static constexpr const char *working_folder_only[] = {"."};
    // Needs -r or -R, not just a pattern: "qor-probe --include=GLOB" with no operand still reads
    // standard input.
    bool working_folder = options.operand_count == 0 && options.walk.links != WalkRules::no_walk;
    // With no operand, one default name stands in, so the count is 1 and not 0.
    size_t count = std::max<size_t>(options.operand_count, 1);
    // The number of FILEs is known unless a walk finds them.
    if (options.walk.links == WalkRules::no_walk)
        report.expect(count);
    const char *const *names = options.operand_count > 0 ? options.operands
                               : working_folder          ? working_folder_only
                                                         : standard_input_only;
    return probe_given(*operand_names(names, count), working_folder, settings, options, report);
}

// The names of --files0-from's list. Its descriptor is kept off the
// standard ones: with standard input closed, a "-" in the list must not
// read the list. A FILE that opens to a list that is not a regular file
// is not read.
ExitStatus probe_list(const Options &options, Settings settings, Report &report)
{
    const char *list = options.files0_from;
    // Standard input is used as it stands; a list opened by name may land on a low descriptor when
    // a standard one is closed, and is moved up.
    int fd = std::strcmp(list, "-") == 0
                 ? STDIN_FILENO
                 : qor_io::move_above_stderr(open(list, O_RDONLY | O_CLOEXEC));
    // Covers a failed open and a failed move alike; errno still holds the reason, since
    // move_above_stderr keeps it across its close.
    if (fd < 0) {
        report.failure(list, errno);
        return exit_trouble;
    }
    // Reading a pipe or FIFO as a FILE would take names away from the list. A regular file can be
    // opened again with an offset of its own, so it needs no such guard. settings is a copy, so
    // the mark stays within this run.
    settings.has_list = fstat(fd, &settings.list) == 0 && !S_ISREG(settings.list.st_mode);
    ExitStatus status = probe_given(*list_names(fd, list), false, settings, options, report);
    // Closes just what was opened here, after probing is done with it; standard input is left
    // open.
    if (fd != STDIN_FILENO)
        close(fd);
    return status;
}

// Under --archives, the members' records are kept for their turn.
ExitStatus probe(const Options &options, Report &report)
{
    // refuse_combinations has already turned away a list, extra operands and --archives, so
    // nothing below applies to this mode.
    if (options.pass)
        return pass_through(report);
    // A copy, because options is const and the archives pointer has to be filled in.
    Settings settings = options.settings;
    // Declared outside the block below because settings.archives will point into it: it must live
    // until the probing returns.
    std::optional<MemberRecords> records;
    if (options.archives) {
        records.emplace();
        // Without usable storage for the records the run ends before the first FILE, with the
        // reason told as a failure under the option's name.
        if (!records->ready()) {
            report.failure("--archives", records->why());
            return exit_trouble;
        }
        settings.archives = &*records;
    }
    if (options.files0_from)
        return probe_list(options, settings, report);
    return probe_operands(options, settings, report);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    Action action = parse_options(argc, argv, options);
    // Built even when parsing stopped early, from the options taken until then, since help and
    // version are printed through it too. Under --pass, standard output carries the copied data,
    // so verdicts go to standard error.
    Report report(options.quiet,
                  options.pass ? Report::verdicts_on_stderr : Report::verdicts_on_stdout,
                  options.style);
    Outcome outcome;
    switch (action) {
    case Action::refused:
        // The complaint was already printed by refuse; what remains is the exit status.
        outcome.note(exit_trouble);
        break;
    case Action::help:
        report.print(help_text);
        break;
    case Action::version:
        report.print("qor-probe " QOR_VERSION "\n");
        break;
    case Action::probe:
        // The test after this uses told(), which counts errors as well as verdicts, so a walk that
        // met nothing but unreadable files does not count as empty.
        outcome.note(probe(options, report));
        // As grep: a walk that selects no file at all is no success.
        if (walks(options) && report.told() == 0)
            outcome.note(exit_some_not_jpeg);
        // Comes after the probing because it writes the final counts; it writes nothing without
        // --json.
        report.summary();
        break;
    }
    // Buffered output may fail only when it is flushed, on a full disk for example, so even --help
    // can end in trouble here. Nothing may be reported after this, as it closes standard output.
    if (!report.finish())
        outcome.note(exit_trouble);
    return outcome.exit_status();
}
