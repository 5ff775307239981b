// SPDX-License-Identifier: MIT
// jpg_check_files and jpg_check_files_joined: a batch of named files, in an
// array or in one buffer, each probed or checked at either level with the
// answer that jpg_validate and jpg_check_file give on its bytes through a
// stream, its size and end; the files that are not read (a FIFO, a device,
// a socket by name, a descriptor open for writing only) and those that
// fail (missing, a folder), none waited for; the descriptors named that
// are read; the deep checker's memory; the levels that do not exist.
#include <qor/jpg_files.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qor_test;

Bytes corpus_file(const std::string &name)
{
    return file_bytes(std::string(QOR_JPEG_CORPUS_DIR) + "/" + name);
}

bool same_result(const jpg_file_result &a, const jpg_file_result &b)
{
    return a.answer == b.answer && a.error == b.error && a.not_read == b.not_read &&
           a.regular == b.regular && a.size == b.size && a.end == b.end &&
           a.damage.mcus == b.damage.mcus && a.damage.decoded == b.damage.decoded &&
           a.damage.row == b.damage.row && a.damage.rows == b.damage.rows &&
           a.damage.scan == b.damage.scan && a.trailing.size == b.trailing.size &&
           a.trailing.kind == b.trailing.kind && a.trailing.after == b.trailing.after &&
           a.trailing.images == b.trailing.images;
}

// The two ways in: an array of names, and the names in one buffer.
enum class Entry { pointers, joined };
const Entry entries[] = {Entry::pointers, Entry::joined};

std::vector<jpg_file_result> check_files_by(Entry entry, const std::vector<std::string> &names,
                                            int level, size_t memory_limit = 0)
{
    std::vector<const char *> pointers;
    std::string joined;
    for (const auto &name : names) {
        pointers.push_back(name.c_str());
        joined += name;
        joined += '\0';
    }
    std::vector<jpg_file_result> results(names.size());
    int status =
        entry == Entry::pointers
            ? jpg_check_files(pointers.data(), pointers.size(), level, memory_limit, results.data())
            : jpg_check_files_joined(joined.c_str(), names.size(), level, memory_limit,
                                     results.data());
    EXPECT_EQ(status, 0);
    return results;
}

// The results of jpg_check_files, which jpg_check_files_joined must give
// alike, for files that read alike twice.
std::vector<jpg_file_result> check_files(const std::vector<std::string> &names, int level,
                                         size_t memory_limit = 0)
{
    std::vector<jpg_file_result> results =
        check_files_by(Entry::pointers, names, level, memory_limit);
    std::vector<jpg_file_result> from_joined =
        check_files_by(Entry::joined, names, level, memory_limit);
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_TRUE(same_result(results[i], from_joined[i])) << names[i];
    return results;
}

jpg_file_result check_file(const std::string &name, int level, size_t memory_limit = 0)
{
    return check_files({name}, level, memory_limit).at(0);
}

// The answer of the function that the level stands for, on the bytes
// through a stream in memory.
int stream_answer(const Bytes &bytes, int level, size_t memory_limit, jpg_damage *damage)
{
    Stream stream(qor_stream_memory_open(bytes.data(), bytes.size()));
    if (level == JPG_FILES_PROBE)
        return jpg_validate(stream.get()) == 0 ? JPG_FILE_JPEG : JPG_NOT_JPEG;
    if (level == JPG_FILES_CHECK)
        return jpg_check_file(stream.get(), 0, 0, nullptr, nullptr);
    return jpg_check_file(stream.get(), JPG_DEEP, memory_limit, nullptr, damage);
}

// The image with comments after its start-of-image marker that take it
// past the pieces that a file is read in.
Bytes with_comments(const Bytes &image)
{
    Bytes bytes(image.begin(), image.begin() + 2);
    for (int i = 0; i < 2; i++) {
        Bytes comment = {0xFF, 0xFE, 0xFF, 0xFF};
        comment.resize(2 + 0xFFFF, 'c');
        bytes.insert(bytes.end(), comment.begin(), comment.end());
    }
    bytes.insert(bytes.end(), image.begin() + 2, image.end());
    return bytes;
}

struct Case {
    const char *name;
    Bytes bytes;
    uint64_t end; // of a whole image
};

std::vector<Case> cases()
{
    Bytes whole = corpus_file("greyscale.jpg");
    Bytes trailing = corpus_file("trailing_bytes.jpg");
    Bytes damaged = whole;
    // Most of its coded data gone, its end-of-image marker kept: too few MCUs.
    damaged.erase(damaged.end() - 200, damaged.end() - 2);
    Bytes reserved = {0xFF, 0xD8, 0xFF, 0x02, 0x00, 0x04, 0x00, 0x00};
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    Bytes progressive = corpus_file("progressive.jpg"), long_one = with_comments(whole);
    return {
        {"empty", {}, 0},
        {"one byte FF", {0xFF}, 0},
        {"start-of-image alone", {0xFF, 0xD8}, 0},
        {"whole", whole, whole.size()},
        {"trailing bytes", trailing, trailing.size() - 8},
        {"cut in its data", cut, 0},
        {"damaged data", damaged, damaged.size()},
        {"reserved marker", reserved, 0},
        {"not JPEG", pattern(5000), 0},
        {"progressive", progressive, progressive.size()},
        {"longer than two pieces", long_one, long_one.size()},
        {"cut after two pieces", Bytes(long_one.begin(), long_one.end() - 100), 0},
    };
}

TEST(CheckFiles, EachFileGetsTheAnswerOfItsLevelWithItsSizeAndEnd)
{
    TempFolder folder;
    std::vector<Case> all = cases();
    std::vector<std::string> names;
    for (const auto &c : all)
        names.push_back(folder.file(c.name, c.bytes));
    for (int level : {JPG_FILES_PROBE, JPG_FILES_CHECK, JPG_FILES_CHECK_DEEP}) {
        std::vector<jpg_file_result> results = check_files(names, level);
        for (size_t i = 0; i < all.size(); i++) {
            SCOPED_TRACE(std::string(all[i].name) + " at level " + std::to_string(level));
            jpg_damage damage{};
            int answer = stream_answer(all[i].bytes, level, 0, &damage);
            const jpg_file_result &result = results[i];
            EXPECT_EQ(result.answer, answer);
            EXPECT_EQ(result.error, 0);
            EXPECT_EQ(result.not_read, 0);
            EXPECT_EQ(result.regular, 1);
            EXPECT_EQ(result.size, all[i].bytes.size());
            EXPECT_EQ(result.end, answer == JPG_WHOLE && level != JPG_FILES_PROBE ? all[i].end : 0);
            if (level == JPG_FILES_CHECK_DEEP) {
                EXPECT_EQ(result.damage.mcus, damage.mcus);
                EXPECT_EQ(result.damage.decoded, damage.decoded);
                EXPECT_EQ(result.damage.row, damage.row);
                EXPECT_EQ(result.damage.rows, damage.rows);
                EXPECT_EQ(result.damage.scan, damage.scan);
            } else {
                EXPECT_EQ(result.damage.mcus, 0u);
            }
        }
    }
    // The levels differ where they should: damage in the data is the deep
    // level's business alone.
    EXPECT_EQ(check_file(names[6], JPG_FILES_CHECK).answer, JPG_WHOLE);
    EXPECT_EQ(check_file(names[6], JPG_FILES_CHECK_DEEP).answer, JPG_CORRUPT);
    EXPECT_GT(check_file(names[6], JPG_FILES_CHECK_DEEP).damage.decoded, 0u);
    EXPECT_EQ(check_file(names[5], JPG_FILES_CHECK).answer, JPG_TRUNCATED);
    EXPECT_EQ(check_file(names[2], JPG_FILES_PROBE).answer, JPG_FILE_JPEG);
    EXPECT_EQ(check_file(names[1], JPG_FILES_CHECK).answer, JPG_NOT_JPEG);
}

TEST(CheckFiles, FilesThatCannotBeReadFailWithTheirErrno)
{
    TempFolder folder;
    std::string sub = folder.name("folder");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (int level : {JPG_FILES_PROBE, JPG_FILES_CHECK, JPG_FILES_CHECK_DEEP}) {
        std::vector<jpg_file_result> results =
            check_files({folder.path() + "/missing", sub, sub + "/missing/deeper"}, level);
        EXPECT_EQ(results[0].answer, JPG_FILE_FAILED);
        EXPECT_EQ(results[0].error, ENOENT);
        EXPECT_EQ(results[1].answer, JPG_FILE_FAILED);
        EXPECT_EQ(results[1].error, EISDIR);
        EXPECT_EQ(results[1].regular, 0);
        EXPECT_EQ(results[2].error, ENOENT);
    }
}

TEST(CheckFiles, FifosDevicesAndSocketsByNameAreNotReadNorWaitedFor)
{
    TempFolder folder;
    std::string fifo = folder.name("fifo"), socket_name = folder.name("socket");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Fd listener(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_name.size(), sizeof address.sun_path);
    socket_name.copy(address.sun_path, socket_name.size());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string whole = folder.file("whole", corpus_file("greyscale.jpg"));
    for (int level : {JPG_FILES_PROBE, JPG_FILES_CHECK, JPG_FILES_CHECK_DEEP}) {
        std::vector<jpg_file_result> results =
            check_files({fifo, "/dev/null", socket_name, whole}, level);
        EXPECT_EQ(results[0].answer, JPG_FILE_NOT_READ);
        EXPECT_EQ(results[0].not_read, JPG_FILE_FIFO);
        EXPECT_EQ(results[1].not_read, JPG_FILE_CHARACTER_DEVICE);
        // A socket cannot be opened at all.
        EXPECT_EQ(results[2].answer, JPG_FILE_FAILED);
        EXPECT_EQ(results[2].error, ENXIO);
        EXPECT_EQ(results[3].answer, level == JPG_FILES_PROBE ? JPG_FILE_JPEG : JPG_WHOLE);
        for (const auto &result : results)
            EXPECT_EQ(result.regular, result.answer >= 0 ? 1 : 0);
    }
}

TEST(CheckFiles, ADescriptorNamedIsReadUnlessOpenForWritingOnly)
{
    Bytes whole = corpus_file("greyscale.jpg");
    // A pipe is read once: each way in reads a pipe of its own.
    for (Entry entry : entries) {
        for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            PipeFeed feed(whole, 3);
            std::string name = prefix + std::to_string(feed.fd());
            jpg_file_result result = check_files_by(entry, {name}, JPG_FILES_CHECK).at(0);
            EXPECT_EQ(result.answer, JPG_WHOLE) << name;
            EXPECT_EQ(result.end, whole.size());
            EXPECT_EQ(result.regular, 0);
            EXPECT_EQ(result.size, 0u);
        }
    }
    Pipe pipe = make_pipe();
    for (std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        jpg_file_result result =
            check_file(prefix + std::to_string(pipe.write_end.get()), JPG_FILES_PROBE);
        EXPECT_EQ(result.answer, JPG_FILE_NOT_READ);
        EXPECT_EQ(result.not_read, JPG_FILE_WRITE_ONLY);
    }
    // Names that only look like a descriptor's are names in a folder.
    for (std::string name : {"/dev/fd/", "/dev/fd/1x", "/dev/stdin/"}) {
        jpg_file_result result = check_file(name, JPG_FILES_PROBE);
        EXPECT_EQ(result.answer, JPG_FILE_FAILED) << name;
    }
}

TEST(CheckFiles, StandardInputIsReadByItsName)
{
    Bytes whole = corpus_file("greyscale.jpg");
    for (Entry entry : entries) {
        PipeFeed feed(whole);
        Fd saved(dup(0));
        ASSERT_EQ(dup2(feed.fd(), 0), 0);
        jpg_file_result result = check_files_by(entry, {"/dev/stdin"}, JPG_FILES_CHECK_DEEP).at(0);
        dup2(saved.get(), 0);
        EXPECT_EQ(result.answer, JPG_WHOLE);
        EXPECT_EQ(result.end, whole.size());
    }
}

TEST(CheckFiles, TheDeepLevelKeepsToItsMemoryLimit)
{
    TempFolder folder;
    std::string progressive = folder.file("progressive", corpus_file("progressive.jpg"));
    std::string baseline = folder.file("baseline", corpus_file("greyscale.jpg"));
    std::vector<jpg_file_result> results =
        check_files({progressive, baseline, progressive}, JPG_FILES_CHECK_DEEP, 1);
    EXPECT_EQ(results[0].answer, JPG_TOO_LARGE);
    EXPECT_EQ(results[1].answer, JPG_WHOLE);
    EXPECT_EQ(results[2].answer, JPG_TOO_LARGE);
    EXPECT_EQ(check_file(progressive, JPG_FILES_CHECK_DEEP).answer, JPG_WHOLE);
}

TEST(CheckFiles, AnotherLevelIsRefusedAndNoFilesAreNothing)
{
    const char *names[] = {"/dev/null"};
    jpg_file_result result{};
    result.answer = 99;
    for (int level : {-1, 3}) {
        errno = 0;
        EXPECT_EQ(jpg_check_files(names, 1, level, 0, &result), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(jpg_check_files_joined(names[0], 1, level, 0, &result), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(result.answer, 99);
    }
    for (int level : {JPG_FILES_PROBE, JPG_FILES_CHECK, JPG_FILES_CHECK_DEEP}) {
        EXPECT_EQ(jpg_check_files(nullptr, 0, level, 0, nullptr), 0);
        EXPECT_EQ(jpg_check_files_joined("", 0, level, 0, nullptr), 0);
    }
}

} // namespace
