/* SPDX-License-Identifier: MIT */
/* A C caller of the library: the headers compile as C, and the probe, the
 * stream layer and the checker link and work from C, callback streams and
 * qor_stream_read_some included; the checker's state is 2048 bytes, 8-aligned,
 * the deep level's checker and calls work from C, so does a batch of named
 * files, and the library loaded is the version of its headers. */
#include <qor/jpg.h>
#include <qor/jpg_files.h>
#include <qor/qor_stream.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int probe_and_read_back(const unsigned char *data, size_t size, int expected)
{
    unsigned char back[8];
    qor_stream *stream = qor_stream_memory_open(data, size);
    int answer, n;

    if (!stream)
        return -1;
    answer = jpg_validate(stream);
    n = qor_stream_read(stream, back, (int)sizeof back);
    qor_stream_close(stream);
    if (answer != expected || n != (int)size || memcmp(back, data, size) != 0)
        return -1;
    return 0;
}

/* A caller's source: one byte per call, then the end, or from byte
 * fail_at on a failure with errno EPROTO; one that overclaims says it
 * stored a byte more than it was asked for. */
struct trickle {
    const unsigned char *data;
    size_t size, next, fail_at;
    int overclaims;
};

static int trickle_read(void *user, void *buf, int count)
{
    struct trickle *source = (struct trickle *)user;

    if (source->overclaims)
        return count + 1;
    if (source->next == source->fail_at) {
        errno = EPROTO;
        return -1;
    }
    if (count == 0 || source->next == source->size)
        return 0;
    *(unsigned char *)buf = source->data[source->next++];
    return 1;
}

/* Probes a callback stream, then reads it on with qor_stream_read_some.
 * Each call returns at least one byte and no more than the source has
 * given so far; returns 0 when every byte came back in order and the
 * stream ended (or failed with end_error) where the source did. */
static int probe_and_read_some(struct trickle *source, int expected, int end_error)
{
    unsigned char back[8];
    size_t got = 0;
    int n = 0, answer, error;
    qor_stream *stream = qor_stream_callback_open(trickle_read, source);

    if (!stream)
        return -1;
    answer = jpg_validate(stream);
    while (got < sizeof back && (n = qor_stream_read_some(stream, back + got, 4)) > 0) {
        if (n > 4 || got + (size_t)n > source->next)
            break;
        got += (size_t)n;
    }
    error = qor_stream_error(stream);
    qor_stream_close(stream);
    if (answer != expected || n != (end_error ? -1 : 0) || error != end_error)
        return -1;
    if (got != source->next || memcmp(back, source->data, got) != 0)
        return -1;
    return 0;
}

/* The checker from C, fed a piece at a time: start-of-image, then
 * end-of-image with no image between is corrupt; a lone 0xFF not JPEG. */
static int check_pieces(void)
{
    static const unsigned char start[] = {0xFF, 0xD8}, end[] = {0xFF, 0xD9};
    jpg_checker checker;

    jpg_checker_init(&checker);
    if (jpg_checker_feed(&checker, start, sizeof start) != JPG_NEED_MORE ||
        jpg_checker_feed(&checker, end, sizeof end) != JPG_CORRUPT ||
        jpg_checker_finish(&checker) != JPG_CORRUPT || jpg_checker_end(&checker) != 0)
        return -1;
    jpg_checker_init(&checker);
    if (jpg_checker_feed(&checker, start, 1) != JPG_NEED_MORE ||
        jpg_checker_finish(&checker) != JPG_NOT_JPEG)
        return -1;
    return 0;
}

/* The deep level from C: the allocated checker, which an image without a
 * scan ends corrupt, having decoded nothing; a buffer holding 0xFF alone
 * is not JPEG; the default memory limit is 256 MiB. */
static int check_deep(void)
{
    static const unsigned char start[] = {0xFF, 0xD8}, end[] = {0xFF, 0xD9};
    jpg_deep_checker *checker = jpg_deep_checker_new(0);
    jpg_damage damage;
    int ok;

    if (!checker)
        return -1;
    ok = jpg_deep_checker_feed(checker, start, sizeof start) == JPG_NEED_MORE &&
         jpg_deep_checker_feed(checker, end, sizeof end) == JPG_CORRUPT &&
         jpg_deep_checker_finish(checker) == JPG_CORRUPT && jpg_deep_checker_end(checker) == 0;
    jpg_deep_checker_damage(checker, &damage);
    ok = ok && damage.decoded == 0 && damage.mcus == 0;
    jpg_deep_checker_free(checker);
    ok = ok && jpg_check_buffer_deep(start, 1, 0, NULL) == JPG_NOT_JPEG &&
         JPG_DEEP_MEMORY_DEFAULT == (size_t)256 * 1024 * 1024 && JPG_TOO_LARGE == 4;
    return ok ? 0 : -1;
}

/* A batch of files from C: the root folder fails with EISDIR, a missing
 * file with ENOENT, a character device is not read. */
static int check_files(void)
{
    const char *names[] = {"/", "/nonexistent/qor", "/dev/null"};
    jpg_file_result results[3];

    if (jpg_check_files(names, 3, JPG_FILES_CHECK, 0, results) != 0)
        return -1;
    return results[0].answer == JPG_FILE_FAILED && results[0].error == EISDIR &&
                   results[1].answer == JPG_FILE_FAILED && results[1].error == ENOENT &&
                   results[2].answer == JPG_FILE_NOT_READ &&
                   results[2].not_read == JPG_FILE_CHARACTER_DEVICE
               ? 0
               : -1;
}

/* The run-time version is the headers' own, and their macros agree. */
static int version_agrees(void)
{
    char macros[32];

    snprintf(macros, sizeof macros, "%d.%d.%d", QOR_VERSION_MAJOR, QOR_VERSION_MINOR,
             QOR_VERSION_PATCH);
    return strcmp(qor_version(), QOR_VERSION_STRING) == 0 && strcmp(macros, QOR_VERSION_STRING) == 0
               ? 0
               : -1;
}

_Static_assert(sizeof(jpg_checker) == 2048, "the checker's size is fixed for the ABI");
_Static_assert(_Alignof(jpg_checker) == 8, "and its alignment");

int main(void)
{
    static const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
    static const unsigned char text[] = {'t', 'e', 'x', 't'};
    struct trickle whole = {jpeg, sizeof jpeg, 0, (size_t)-1, 0};
    struct trickle failing = {jpeg, sizeof jpeg, 0, 3, 0};
    struct trickle overclaiming = {jpeg, sizeof jpeg, 0, (size_t)-1, 1};

    if (probe_and_read_back(jpeg, sizeof jpeg, 0) != 0 ||
        probe_and_read_back(text, sizeof text, -1) != 0) {
        fputs("c_caller: the probe misbehaved\n", stderr);
        return 1;
    }
    if (probe_and_read_some(&whole, 0, 0) != 0 || probe_and_read_some(&failing, 0, EPROTO) != 0 ||
        probe_and_read_some(&overclaiming, -1, EIO) != 0) {
        fputs("c_caller: a callback stream misbehaved\n", stderr);
        return 1;
    }
    if (check_pieces() != 0) {
        fputs("c_caller: the checker misbehaved\n", stderr);
        return 1;
    }
    if (check_deep() != 0) {
        fputs("c_caller: the deep level misbehaved\n", stderr);
        return 1;
    }
    if (check_files() != 0) {
        fputs("c_caller: the batch of files misbehaved\n", stderr);
        return 1;
    }
    if (version_agrees() != 0) {
        fputs("c_caller: the version misbehaved\n", stderr);
        return 1;
    }
    puts("c_caller: ok");
    return 0;
}
