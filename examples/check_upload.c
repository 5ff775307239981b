/* SPDX-License-Identifier: MIT */
/* Checks a JPEG image as it arrives on standard input, a pipe or a socket
 * read without blocking, as a server checks an upload: each chunk goes to
 * a jpg_checker as it comes, and the verdict is told as soon as it is
 * known, before the sender is done, with no copy of the whole body. A
 * whole image is told with the offset where it ends; the bytes that come
 * after it are counted, not checked. Exits 0 for a whole JPEG, 1 for any
 * other verdict, 2 when the input cannot be read. */
#define _POSIX_C_SOURCE 200809L
#include <qor/jpg.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The verdicts by answer: JPG_WHOLE (0) to JPG_NOT_JPEG (3). */
static const char *const verdicts[] = {"whole JPEG", "truncated JPEG", "corrupt JPEG", "not JPEG"};

/* The next chunk of the descriptor, waiting in poll(2) while none is
 * there: its size, 0 at the end, -1 on failure. */
static ssize_t next_chunk(int fd, unsigned char *chunk, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, chunk, size);
        struct pollfd ready = {fd, POLLIN, 0};

        if (n >= 0)
            return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

/* Tells the verdict as soon as it is known: the sender may not be done. */
static void tell(int answer, const jpg_checker *checker)
{
    if (answer == JPG_WHOLE)
        printf("whole JPEG, %llu bytes\n", (unsigned long long)jpg_checker_end(checker));
    else
        printf("%s\n", verdicts[answer]);
    fflush(stdout);
}

/* Feeds the descriptor's chunks to the checker until the end; the answer,
 * or -1 when a read fails. Counts every byte received in *received. */
static int check_input(int fd, jpg_checker *checker, unsigned long long *received)
{
    unsigned char chunk[4096];
    int answer = JPG_NEED_MORE;
    ssize_t n;

    while ((n = next_chunk(fd, chunk, sizeof chunk)) > 0) {
        *received += (unsigned long long)n;
        if (answer != JPG_NEED_MORE)
            continue; /* told already: the rest is only counted */
        answer = jpg_checker_feed(checker, chunk, (size_t)n);
        if (answer != JPG_NEED_MORE)
            tell(answer, checker);
    }
    if (n < 0)
        return -1;
    if (answer == JPG_NEED_MORE) {
        answer = jpg_checker_finish(checker);
        tell(answer, checker);
    }
    return answer;
}

int main(void)
{
    jpg_checker checker;
    unsigned long long received = 0, end;
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    int answer;

    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "check_upload: -: %s\n", strerror(errno));
        return 2;
    }
    jpg_checker_init(&checker);
    answer = check_input(STDIN_FILENO, &checker, &received);
    if (answer < 0)
        fprintf(stderr, "check_upload: -: %s\n", strerror(errno));
    /* The descriptor is shared with whoever started us: as it was. */
    fcntl(STDIN_FILENO, F_SETFL, flags);
    if (answer < 0)
        return 2;
    end = jpg_checker_end(&checker);
    if (answer == JPG_WHOLE && received > end)
        printf("%llu bytes follow the image\n", received - end);
    return answer == JPG_WHOLE ? 0 : 1;
}
