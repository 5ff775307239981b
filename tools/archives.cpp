// SPDX-License-Identifier: MIT
#include "probe.h"

#include <qor/jpg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef QOR_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#endif

namespace qor_probe {

#ifdef QOR_ARCHIVES
// libarchive's functions that the tool calls, each found by its name in
// the library loaded when --archives asks for it.
#define QOR_LIBARCHIVE_FUNCTIONS(FUNCTION)                                                         \
    FUNCTION(archive_read_new)                                                                     \
    FUNCTION(archive_read_free)                                                                    \
    FUNCTION(archive_read_open1)                                                                   \
    FUNCTION(archive_read_support_filter_all)                                                      \
    FUNCTION(archive_read_support_format_tar)                                                      \
    FUNCTION(archive_read_support_format_gnutar)                                                   \
    FUNCTION(archive_read_support_format_zip)                                                      \
    FUNCTION(archive_read_set_callback_data)                                                       \
    FUNCTION(archive_read_set_read_callback)                                                       \
    FUNCTION(archive_read_set_skip_callback)                                                       \
    FUNCTION(archive_read_set_seek_callback)                                                       \
    FUNCTION(archive_read_next_header)                                                             \
    FUNCTION(archive_read_data_block)                                                              \
    FUNCTION(archive_error_string)                                                                 \
    FUNCTION(archive_set_error)                                                                    \
    FUNCTION(archive_entry_filetype)                                                               \
    FUNCTION(archive_entry_hardlink)                                                               \
    FUNCTION(archive_entry_pathname)                                                               \
    FUNCTION(archive_entry_pathname_utf8)                                                          \
    FUNCTION(archive_entry_size_is_set)                                                            \
    FUNCTION(archive_entry_size)

struct LibarchiveFunctions {
#define QOR_DECLARE(name) decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses)
    QOR_LIBARCHIVE_FUNCTIONS(QOR_DECLARE)
#undef QOR_DECLARE
};

// The library loaded, with its functions.
struct Libarchive : LibarchiveFunctions {
    Libarchive() = default;
    Libarchive(const Libarchive &) = delete;
    Libarchive &operator=(const Libarchive &) = delete;
    ~Libarchive()
    {
        if (handle)
            dlclose(handle);
    }

    // Points function at the symbol name; false when it is missing.
    template <typename Function>
    bool find(Function &function, const char *name) const
    {
        void *symbol = dlsym(handle, name);
        // POSIX has dlsym's object pointers convert to function pointers.
        std::memcpy(&function, &symbol, sizeof function);
        return symbol != nullptr;
    }

    // Loads the library the tool was built against; false, with dlerror's
    // text in why, when it or one of its functions is missing.
    bool load(std::string &why)
    {
        handle = dlopen(QOR_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
        bool found = handle != nullptr;
#define QOR_FIND(name) found = found && find(name, #name);
        QOR_LIBARCHIVE_FUNCTIONS(QOR_FIND)
#undef QOR_FIND
        if (!found) {
            const char *error = dlerror();
            why = error ? error : QOR_LIBARCHIVE_SONAME ": cannot be loaded";
        }
        return found;
    }

  private:
    void *handle = nullptr;
};
#else
struct Libarchive {
    bool load(std::string &why)
    {
        why = "built without libarchive";
        return false;
    }
};
#endif

namespace {

// What a record tells: a member's verdict, why a member could not be read
// to its end, or why the archive could not be read on.
enum RecordKind : uint32_t { member_verdict, member_failure, archive_failure };

// A record: this, then the member's name and the text of why, unended.
struct RecordHead {
    uint32_t kind;
    uint32_t member_size;
    uint32_t why_size;
    Answer answer;
};

// Reads exactly size bytes at offset; false when the file holds fewer.
bool read_at(int fd, char *data, size_t size, uint64_t offset)
{
    while (size > 0) {
        ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The lock of the whole file, held by one process at a time: each worker's
// append finds the end and writes there before another can.
bool lock_whole(int fd, short type)
{
    struct flock whole = {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &whole) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// The number in an octal field of a tar header: digits after spaces, up to
// a space or NUL.
uint64_t octal_field(const unsigned char *field, size_t size)
{
    uint64_t value = 0;
    size_t i = 0;
    while (i < size && field[i] == ' ')
        i++;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; i++)
        value = value * 8 + (field[i] - '0');
    return value;
}

// A tar header block: its checksum field holds the sum of its bytes, taken
// with the field itself as spaces (unsigned, or as old tars made it, signed).
bool is_tar_header(const unsigned char *block, size_t size)
{
    constexpr size_t block_size = 512, sum_at = 148, sum_size = 8;
    if (size < block_size)
        return false;
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < block_size; i++) {
        bool in_field = i >= sum_at && i < sum_at + sum_size;
        unsigned char byte = in_field ? ' ' : block[i];
        unsigned_sum += byte;
        signed_sum += static_cast<signed char>(byte);
    }
    uint64_t stored = octal_field(block + sum_at, sum_size);
    bool all_zeros = std::all_of(block, block + block_size, [](unsigned char b) { return b == 0; });
    return !all_zeros && (stored == unsigned_sum || static_cast<int64_t>(stored) == signed_sum);
}

// The first bytes of a zip file, or of data compressed as a tar shard may
// be: gzip, bzip2, xz, zstd, lz4, lzip and compress.
bool has_archive_magic(const unsigned char *head, size_t size)
{
    struct Magic {
        const char *bytes;
        size_t size;
    };
    constexpr Magic magics[] = {
        {"PK\x03\x04", 4}, {"PK\x05\x06", 4},      {"PK\x07\x08", 4},       {"\x1f\x8b", 2},
        {"BZh", 3},        {"\xfd\x37zXZ\x00", 6}, {"\x28\xb5\x2f\xfd", 4}, {"\x04\x22\x4d\x18", 4},
        {"LZIP", 4},       {"\x1f\x9d", 2}};
    for (const Magic &magic : magics)
        if (size >= magic.size && std::memcmp(head, magic.bytes, magic.size) == 0)
            return true;
    return false;
}

#ifdef QOR_ARCHIVES

void add_record(std::string &records, RecordKind kind, const char *member, const char *why,
                const Answer &answer = {Answer::unreadable})
{
    RecordHead head = {kind, static_cast<uint32_t>(std::strlen(member)),
                       static_cast<uint32_t>(std::strlen(why)), answer};
    records.append(reinterpret_cast<const char *>(&head), sizeof head);
    records.append(member, head.member_size);
    records.append(why, head.why_size);
}

// What libarchive reads: the head already read, then the file in blocks
// of the check's size; a regular file skips and seeks by lseek.
struct Source {
    const Libarchive &lib;
    int fd;
    const std::string &head;
    bool head_given;
    std::vector<unsigned char> block;
};

la_ssize_t read_source(struct archive *archive, void *data, const void **buffer)
{
    auto &source = *static_cast<Source *>(data);
    if (!source.head_given) {
        source.head_given = true;
        *buffer = source.head.data();
        return static_cast<la_ssize_t>(source.head.size());
    }
    ssize_t n = qor_io::read_some(source.fd, source.block.data(), source.block.size());
    if (n < 0)
        source.lib.archive_set_error(archive, errno, "%s", std::strerror(errno));
    *buffer = source.block.data();
    return n;
}

// Never past the file's end, where a seek would succeed: libarchive then
// reads the bytes that are missing, and finds the archive cut short.
la_int64_t skip_source(struct archive *, void *data, la_int64_t request)
{
    auto &source = *static_cast<Source *>(data);
    struct stat status;
    off_t from = lseek(source.fd, 0, SEEK_CUR);
    if (from < 0 || fstat(source.fd, &status) != 0 || status.st_size <= from)
        return 0;
    la_int64_t room = static_cast<la_int64_t>(status.st_size - from);
    la_int64_t skip = std::min(request, room);
    return lseek(source.fd, static_cast<off_t>(skip), SEEK_CUR) < 0 ? 0 : skip;
}

la_int64_t seek_source(struct archive *, void *data, la_int64_t offset, int whence)
{
    auto &source = *static_cast<Source *>(data);
    source.head_given = true;
    off_t at = lseek(source.fd, static_cast<off_t>(offset), whence);
    return at < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(at);
}

const char *error_of(const Libarchive &lib, struct archive *archive)
{
    const char *why = lib.archive_error_string(archive);
    return why ? why : "unreadable archive";
}

// libarchive's answers that leave the reader usable.
bool read_on(int code)
{
    return code == ARCHIVE_OK || code == ARCHIVE_WARN;
}

// The first bytes of the member, for the probe; false, with the reader's
// error, when its data could not be read.
bool probe_member(const Libarchive &lib, struct archive *archive, Answer &answer)
{
    Head head;
    while (!head.complete()) {
        const void *data;
        size_t size;
        la_int64_t offset;
        int code = lib.archive_read_data_block(archive, &data, &size, &offset);
        if (code == ARCHIVE_EOF)
            head.end();
        else if (!read_on(code))
            return false;
        else if (size > 0)
            head.take(static_cast<const unsigned char *>(data), size);
    }
    answer = head.answer();
    return true;
}

// Feeds the checker size zeros: a hole of a sparse member.
int feed_zeros(Checker &checker, uint64_t size)
{
    static constexpr unsigned char zeros[4096] = {};
    int code = JPG_NEED_MORE;
    while (code == JPG_NEED_MORE && size > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(size, sizeof zeros));
        code = checker.feed(zeros, piece);
        size -= piece;
    }
    return code;
}

// The member's data blocks fed to the checker until its answer is final;
// false, with the reader's error, when the data could not be read.
bool check_member(const Libarchive &lib, struct archive *archive, unsigned flags, Answer &answer)
{
    Checker checker(flags);
    int code = JPG_NEED_MORE;
    uint64_t fed = 0;
    while (code == JPG_NEED_MORE) {
        const void *data;
        size_t size;
        la_int64_t offset;
        int read = lib.archive_read_data_block(archive, &data, &size, &offset);
        if (read == ARCHIVE_EOF)
            break;
        if (!read_on(read))
            return false;
        if (offset > 0 && static_cast<uint64_t>(offset) > fed) {
            code = feed_zeros(checker, static_cast<uint64_t>(offset) - fed);
            fed = static_cast<uint64_t>(offset);
        }
        if (code == JPG_NEED_MORE && size > 0)
            code = checker.feed(data, size);
        fed += size;
    }
    if (code == JPG_NEED_MORE)
        code = checker.finish();
    answer = checker.answer(code);
    answer.read = fed;
    return true;
}

// Each member with bytes, probed or checked, as a record; then why the
// archive ended early, if it did.
std::string member_records(const Libarchive &lib, struct archive *archive, const Settings &settings)
{
    std::string records;
    struct archive_entry *entry;
    int code;
    while (read_on(code = lib.archive_read_next_header(archive, &entry))) {
        // Folders, links and the like have no bytes, and a hard link's are
        // its target's, told already.
        if (lib.archive_entry_filetype(entry) != AE_IFREG || lib.archive_entry_hardlink(entry))
            continue;
        // The name as the archive holds it: raw bytes, which a name that
        // cannot be shown in the C locale keeps.
        const char *name = lib.archive_entry_pathname(entry);
        if (!name)
            name = lib.archive_entry_pathname_utf8(entry);
        if (!name)
            name = "";
        Answer answer{Answer::jpeg};
        bool read = settings.check ? check_member(lib, archive, check_flags(settings), answer)
                                   : probe_member(lib, archive, answer);
        if (!read) {
            add_record(records, member_failure, name, error_of(lib, archive));
            return records;
        }
        answer.size = lib.archive_entry_size_is_set(entry) ? lib.archive_entry_size(entry) : -1;
        add_record(records, member_verdict, name, "", answer);
    }
    if (code != ARCHIVE_EOF)
        add_record(records, archive_failure, "", error_of(lib, archive));
    return records;
}

// While it lasts, the thread reads characters as UTF-8: libarchive then
// keeps a zip's or a pax header's UTF-8 names as they are, where the C
// locale would lose them, and other names as their bytes.
class Utf8Names {
  public:
    Utf8Names()
        : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)),
          before_(utf8_ ? uselocale(utf8_) : nullptr)
    {
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;
    ~Utf8Names()
    {
        if (!utf8_)
            return;
        uselocale(before_);
        freelocale(utf8_);
    }

  private:
    locale_t utf8_;
    locale_t before_;
};

// The records of the archive that fd holds, whose head is read.
std::string archive_records(const Libarchive &lib, int fd, bool regular, const std::string &head,
                            const Settings &settings)
{
    Utf8Names names;
    std::unique_ptr<struct archive, int (*)(struct archive *)> archive(lib.archive_read_new(),
                                                                       lib.archive_read_free);
    std::string records;
    if (!archive) {
        add_record(records, archive_failure, "", std::strerror(ENOMEM));
        return records;
    }
    lib.archive_read_support_filter_all(archive.get());
    lib.archive_read_support_format_tar(archive.get());
    lib.archive_read_support_format_gnutar(archive.get());
    lib.archive_read_support_format_zip(archive.get());
    Source source{lib, fd, head, false, std::vector<unsigned char>(check_read_size)};
    lib.archive_read_set_callback_data(archive.get(), &source);
    lib.archive_read_set_read_callback(archive.get(), read_source);
    if (regular) {
        lib.archive_read_set_skip_callback(archive.get(), skip_source);
        lib.archive_read_set_seek_callback(archive.get(), seek_source);
    }
    if (lib.archive_read_open1(archive.get()) != ARCHIVE_OK) {
        add_record(records, archive_failure, "", error_of(lib, archive.get()));
        return records;
    }
    return member_records(lib, archive.get(), settings);
}

#endif

} // namespace

bool archives_supported()
{
#ifdef QOR_ARCHIVES
    return true;
#else
    return false;
#endif
}

MemberRecords::MemberRecords()
    : fd_(memfd_create("qor-probe members", MFD_CLOEXEC)), library_(new Libarchive)
{
    if (fd_ < 0)
        why_ = std::strerror(errno);
    else if (!library_->load(why_))
        library_.reset();
}

MemberRecords::~MemberRecords()
{
    if (fd_ >= 0)
        close(fd_);
}

Answer MemberRecords::append(const std::string &records) const
{
    if (!lock_whole(fd_, F_WRLCK))
        return {Answer::unreadable, errno};
    off_t end = lseek(fd_, 0, SEEK_END);
    bool written = end >= 0 && pwrite(fd_, records.data(), records.size(), end) ==
                                   static_cast<ssize_t>(records.size());
    int error = errno;
    lock_whole(fd_, F_UNLCK);
    if (!written)
        return {Answer::unreadable, error != 0 ? error : ENOSPC};
    Answer answer{Answer::archive};
    answer.end = static_cast<uint64_t>(end);
    answer.read = records.size();
    return answer;
}

ExitStatus MemberRecords::tell(Report &report, const char *name, const Answer &archive) const
{
    std::string records(static_cast<size_t>(archive.read), '\0');
    if (!read_at(fd_, &records[0], records.size(), archive.end)) {
        report.failure(name, EIO);
        return exit_trouble;
    }
    fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(archive.end),
              static_cast<off_t>(archive.read));
    Outcome outcome;
    for (size_t at = 0; at + sizeof(RecordHead) <= records.size();) {
        RecordHead head;
        std::memcpy(&head, &records[at], sizeof head);
        std::string member = records.substr(at + sizeof head, head.member_size);
        std::string why = records.substr(at + sizeof head + head.member_size, head.why_size);
        at += sizeof head + head.member_size + head.why_size;
        report.in_member(head.kind == archive_failure ? nullptr : member.c_str());
        if (head.kind == member_verdict) {
            outcome.note(qor_probe::tell(report, name, head.answer));
        } else {
            report.failure(name, why.c_str());
            outcome.note(exit_trouble);
        }
        report.in_member(nullptr);
    }
    return outcome.exit_status();
}

bool probe_archive(int fd, bool regular, const Settings &settings, Answer &answer)
{
    off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    // The head that tells an archive: a tar header block is the longest.
    constexpr size_t archive_head_size = 512;
    std::string head(archive_head_size, '\0');
    ssize_t got = qor_io::read_full(fd, &head[0], head.size());
    if (got < 0) {
        answer = {Answer::unreadable, errno};
        return true;
    }
    head.resize(static_cast<size_t>(got));
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
    if (has_archive_magic(bytes, head.size()) || is_tar_header(bytes, head.size())) {
#ifdef QOR_ARCHIVES
        answer = settings.archives->append(
            archive_records(settings.archives->library(), fd, regular, head, settings));
#else
        answer = {Answer::unreadable, ENOTSUP};
#endif
        return true;
    }
    if (start >= 0 && lseek(fd, start, SEEK_SET) == start)
        return false;
    if (settings.check) {
        answer = check_after(fd, head, head.size() < archive_head_size, check_flags(settings));
        return true;
    }
    Head first;
    first.take(bytes, head.size());
    first.end();
    answer = first.answer();
    return true;
}

} // namespace qor_probe
