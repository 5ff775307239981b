// SPDX-License-Identifier: MIT
#include <qor/jpg_files.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The piece of a file read at a time, on the stack.
enum { piece_size = 32 * 1024 };
enum : unsigned char { soi_first = 0xFF, soi_second = 0xD8 };

// The descriptor that name names, /dev/stdin, /dev/fd/N or
// /proc/self/fd/N; -1 for any other name.
int named_descriptor(const char *name)
{
    if (std::strcmp(name, "/dev/stdin") == 0)
        return 0;
    const char *digits = nullptr;
    if (std::strncmp(name, "/dev/fd/", 8) == 0)
        digits = name + 8;
    else if (std::strncmp(name, "/proc/self/fd/", 14) == 0)
        digits = name + 14;
    if (!digits || !*digits)
        return -1;
    long descriptor = 0;
    for (; *digits; digits++) {
        if (*digits < '0' || *digits > '9')
            return -1;
        descriptor = descriptor * 10 + (*digits - '0');
        // No descriptor is that large: the open fails as for any name.
        if (descriptor > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(descriptor);
}

bool write_only(int descriptor)
{
    if (descriptor < 0)
        return false;
    int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

// Why a file of this mode is not read by a name in a folder; 0 when it is.
int not_read_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return JPG_FILE_FIFO;
    case S_IFCHR:
        return JPG_FILE_CHARACTER_DEVICE;
    case S_IFBLK:
        return JPG_FILE_BLOCK_DEVICE;
    case S_IFSOCK:
        return JPG_FILE_SOCKET;
    default:
        return 0;
    }
}

void fail(jpg_file_result *result, int error)
{
    result->answer = JPG_FILE_FAILED;
    result->error = error;
}

void refuse(jpg_file_result *result, int why)
{
    result->answer = JPG_FILE_NOT_READ;
    result->not_read = why;
}

int open_file(const char *name)
{
    int fd = 0;
    do
        fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_piece(int fd, unsigned char *piece, size_t size)
{
    ssize_t count = 0;
    do
        count = read(fd, piece, size);
    while (count < 0 && errno == EINTR);
    return count;
}

bool set_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void probe(int fd, jpg_file_result *result)
{
    unsigned char signature[2];
    size_t got = 0;
    while (got < sizeof signature) {
        ssize_t count = read_piece(fd, signature + got, sizeof signature - got);
        if (count < 0)
            return fail(result, errno);
        if (count == 0)
            break;
        got += static_cast<size_t>(count);
    }
    bool jpeg = got == sizeof signature && signature[0] == soi_first && signature[1] == soi_second;
    result->answer = jpeg ? JPG_FILE_JPEG : JPG_NOT_JPEG;
}

// Feeds the file's bytes to the file checker, a piece at a time, to the
// end: for a regular file, no further than its size, and not past a final
// answer, where the trailing is counted to its size; another file is read
// to its end once its first image is whole.
void check(int fd, jpg_file_checker *checker, jpg_file_result *result)
{
    unsigned char piece[piece_size];
    jpg_file_checker_reset(checker);
    // A size of 0 is also what procfs gives of files that hold bytes.
    bool sized = result->regular && result->size > 0;
    uint64_t left = sized ? result->size : UINT64_MAX;
    int answer = JPG_NEED_MORE;
    while (left > 0 && (answer == JPG_NEED_MORE || !sized)) {
        size_t want = left < sizeof piece ? static_cast<size_t>(left) : sizeof piece;
        ssize_t count = read_piece(fd, piece, want);
        if (count < 0)
            return fail(result, errno);
        if (count == 0) {
            left = 0; // it is shorter than its size was
            break;
        }
        answer = jpg_file_checker_feed(checker, piece, static_cast<size_t>(count));
        left -= static_cast<uint64_t>(count);
        if (answer != JPG_NEED_MORE && jpg_file_checker_end(checker) == 0)
            break;
    }
    answer = jpg_file_checker_finish(checker);
    if (answer < 0)
        return fail(result, errno);
    result->answer = answer;
    result->end = jpg_file_checker_end(checker);
    jpg_file_checker_damage(checker, &result->damage);
    jpg_file_checker_trailing(checker, &result->trailing);
    if (result->end != 0 && sized)
        result->trailing.size += left; // those not read past a final answer
}

// A probe when there is no checker, else a check.
void read_file(int fd, bool named, jpg_file_checker *checker, jpg_file_result *result)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return fail(result, errno);
    int why = not_read_of(status.st_mode);
    if (why && !named)
        return refuse(result, why);
    bool regular = S_ISREG(status.st_mode);
    // A descriptor handed over is read as its writer gives the bytes.
    if (!regular && !set_blocking(fd))
        return fail(result, errno);
    if (regular) {
        result->regular = 1;
        result->size = static_cast<uint64_t>(status.st_size);
    }
    if (!checker)
        probe(fd, result);
    else
        check(fd, checker, result);
}

void check_file(const char *name, jpg_file_checker *checker, jpg_file_result *result)
{
    *result = jpg_file_result{};
    int descriptor = named_descriptor(name);
    if (write_only(descriptor))
        return refuse(result, JPG_FILE_WRITE_ONLY);
    int fd = open_file(name);
    if (fd < 0)
        return fail(result, errno);
    read_file(fd, descriptor >= 0, checker, result);
    close(fd);
}

// The file checker's flags for a check's level; false for no level.
bool check_flags(int level, unsigned *flags)
{
    int check = level & ~JPG_FILES_REJECT_TRAILING;
    if (check != JPG_FILES_CHECK && check != JPG_FILES_CHECK_DEEP)
        return false;
    *flags = check == JPG_FILES_CHECK_DEEP ? JPG_DEEP : 0;
    if (level & JPG_FILES_REJECT_TRAILING)
        *flags |= JPG_REJECT_TRAILING;
    return true;
}

// The checker that a level's files are checked with, in *checker: none
// for a probe or for no files. False, with errno, for another level or
// when the checker cannot be had.
bool checker_for(int level, size_t count, size_t memory_limit, jpg_file_checker **checker)
{
    *checker = nullptr;
    unsigned flags = 0;
    if (level != JPG_FILES_PROBE && !check_flags(level, &flags)) {
        errno = EINVAL;
        return false;
    }
    if (level == JPG_FILES_PROBE || count == 0)
        return true;
    *checker = jpg_file_checker_new(flags, memory_limit);
    return *checker != nullptr;
}

} // namespace

int jpg_check_files(const char *const *names, size_t count, int level, size_t memory_limit,
                    jpg_file_result *results)
{
    jpg_file_checker *checker = nullptr;
    if (!checker_for(level, count, memory_limit, &checker))
        return -1;
    for (size_t i = 0; i < count; i++)
        check_file(names[i], checker, &results[i]);
    jpg_file_checker_free(checker);
    return 0;
}

int jpg_check_files_joined(const char *names, size_t count, int level, size_t memory_limit,
                           jpg_file_result *results)
{
    jpg_file_checker *checker = nullptr;
    if (!checker_for(level, count, memory_limit, &checker))
        return -1;
    for (size_t i = 0; i < count; i++, names += std::strlen(names) + 1)
        check_file(names, checker, &results[i]);
    jpg_file_checker_free(checker);
    return 0;
}
