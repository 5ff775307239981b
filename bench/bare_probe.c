/* SPDX-License-Identifier: MIT */
/* The floors that qor-probe is measured against on many files: for each
 * FILE, open(2), one read(2) of the first bytes, close(2) and the compare,
 * with no stream layer and no output but the count of files that begin
 * with 0xFF 0xD8. With --floor it is F, the fair floor for a tool that
 * refuses special files: open with O_NONBLOCK, fstat, a read of 256 bytes
 * from a regular file only, close. Serial by default; with --threads N or
 * --processes N the files are cut into N runs of consecutive arguments,
 * one per thread or forked process. Threads share the process's descriptor
 * table, processes each have their own, and the difference shows in how
 * they scale.
 *
 * usage: bare_probe [--floor] [--threads N | --processes N] [--read-size BYTES] FILE...
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { largest_read = 64 * 1024, floor_read = 256 };

/* One worker's share of the files and what it found. */
struct run {
    char **files;
    long count;
    size_t read_size;
    int floor;
    long jpegs;
};

static int begins_jpeg(const char *path, unsigned char *buffer, size_t read_size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n;

    if (fd < 0)
        return 0;
    n = read(fd, buffer, read_size);
    close(fd);
    return n >= 2 && buffer[0] == 0xFF && buffer[1] == 0xD8;
}

/* F: an open that never waits, and no read of what is not a regular file. */
static int floor_begins_jpeg(const char *path, unsigned char *buffer, size_t read_size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    ssize_t n = 0;

    if (fd < 0)
        return 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd, buffer, read_size);
    close(fd);
    return n >= 2 && buffer[0] == 0xFF && buffer[1] == 0xD8;
}

static void probe_run(struct run *run)
{
    unsigned char buffer[largest_read];
    long i;

    run->jpegs = 0;
    for (i = 0; i < run->count; i++)
        run->jpegs += run->floor ? floor_begins_jpeg(run->files[i], buffer, run->read_size)
                                 : begins_jpeg(run->files[i], buffer, run->read_size);
}

static void *probe_run_thread(void *run)
{
    probe_run(run);
    return NULL;
}

/* Cuts files into `workers` runs of nearly equal length. */
static void cut_runs(struct run *runs, long workers, char **files, long count,
                     const struct run *way)
{
    long w;

    for (w = 0; w < workers; w++) {
        long first = count * w / workers;
        runs[w] = *way;
        runs[w].files = files + first;
        runs[w].count = count * (w + 1) / workers - first;
    }
}

static long sum_jpegs(const struct run *runs, long workers)
{
    long total = 0, w;

    for (w = 0; w < workers; w++)
        total += runs[w].jpegs;
    return total;
}

static int probe_in_threads(struct run *runs, long workers)
{
    pthread_t *threads = calloc((size_t)workers, sizeof *threads);
    long w;

    if (threads == NULL)
        return -1;
    for (w = 0; w < workers; w++)
        if (pthread_create(&threads[w], NULL, probe_run_thread, &runs[w]) != 0)
            return -1;
    for (w = 0; w < workers; w++)
        pthread_join(threads[w], NULL);
    free(threads);
    return 0;
}

/* Each child probes its run and writes its count to the pipe. */
static int probe_in_processes(struct run *runs, long workers)
{
    int counts[2];
    long w;

    if (pipe(counts) != 0)
        return -1;
    for (w = 0; w < workers; w++) {
        pid_t pid = fork();
        if (pid < 0)
            return -1;
        if (pid == 0) {
            probe_run(&runs[w]);
            _exit(write(counts[1], &runs[w], sizeof runs[w]) == (ssize_t)sizeof runs[w] ? 0 : 1);
        }
    }
    for (w = 0; w < workers; w++) {
        struct run done;
        if (read(counts[0], &done, sizeof done) != (ssize_t)sizeof done)
            return -1;
        runs[w].jpegs = done.jpegs;
    }
    while (wait(NULL) > 0)
        ;
    return errno == ECHILD ? 0 : -1;
}

static int probe_all(struct run *runs, long workers, int processes)
{
    if (processes)
        return probe_in_processes(runs, workers);
    if (workers > 1)
        return probe_in_threads(runs, workers);
    probe_run(&runs[0]);
    return 0;
}

static int usage(void)
{
    fputs("usage: bare_probe [--floor] [--threads N | --processes N] [--read-size BYTES] FILE...\n",
          stderr);
    return 2;
}

int main(int argc, char **argv)
{
    long workers = 1;
    int processes = 0;
    struct run way = {NULL, 0, 2, 0, 0};
    int i = 1;
    struct run *runs;

    if (i < argc && strcmp(argv[i], "--floor") == 0) {
        way.floor = 1;
        way.read_size = floor_read;
        i++;
    }
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        long value = strtol(argv[i + 1], NULL, 10);
        if (strcmp(argv[i], "--threads") == 0 || strcmp(argv[i], "--processes") == 0) {
            workers = value;
            processes = strcmp(argv[i], "--processes") == 0;
        } else if (strcmp(argv[i], "--read-size") == 0) {
            way.read_size = (size_t)value;
        } else {
            return usage();
        }
    }
    if (workers < 1 || way.read_size < 2 || way.read_size > largest_read)
        return usage();

    runs = calloc((size_t)workers, sizeof *runs);
    if (runs == NULL)
        return 2;
    cut_runs(runs, workers, argv + i, argc - i, &way);
    if (probe_all(runs, workers, processes) != 0) {
        perror("bare_probe");
        return 2;
    }
    printf("%ld\n", sum_jpegs(runs, workers));
    free(runs);
    return 0;
}
