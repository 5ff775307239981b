/* SPDX-License-Identifier: MIT */
/* Times whole commands on the mix that make_mix writes, the way a user
 * runs them: each one is spawned with its arguments, and the wall time from
 * spawn to exit is what counts. An argument @FILES stands for the names 0
 * to FILES-1. The argument vectors are built once, so a run pays only for
 * what the command itself does, and its exec; a shell that expands a
 * hundred thousand names would add more than the work being measured.
 *
 * Each command runs once untimed, to warm the caches, then the commands run
 * in turn, REPETITIONS rounds, so that a change in the machine's load falls
 * on all of them alike. One line per timed run, on standard output:
 *     LABEL <tab> MICROSECONDS <tab> EXIT-STATUS <tab> CPU-MICROSECONDS <tab> SWITCHES
 * CPU time (user and system) and context switches (voluntary and not) are
 * the command's own and those of the processes it waited for, as wait4
 * reports them. The commands' standard output goes to /dev/null.
 *
 * usage: time_runs REPETITIONS FILES -- LABEL ARG... [-- LABEL ARG...]... */
#define _DEFAULT_SOURCE /* wait4 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

struct command {
    const char *label;
    char **argv;
};

/* "0" to "count-1", the names that make_mix gives the files. */
static char **file_names(long count)
{
    char **names = calloc((size_t)count, sizeof *names);
    long i;

    if (names == NULL)
        return NULL;
    for (i = 0; i < count; i++) {
        char name[24];
        snprintf(name, sizeof name, "%ld", i);
        names[i] = strdup(name);
        if (names[i] == NULL)
            return NULL;
    }
    return names;
}

/* The argument vector of args[0..count), with @FILES expanded. */
static char **command_argv(char **args, int count, char **names, long files)
{
    size_t size = (size_t)count + 1;
    char **argv, **out;
    int i;

    for (i = 0; i < count; i++)
        if (strcmp(args[i], "@FILES") == 0)
            size += (size_t)files - 1;
    argv = calloc(size, sizeof *argv);
    if (argv == NULL)
        return NULL;
    out = argv;
    for (i = 0; i < count; i++) {
        if (strcmp(args[i], "@FILES") == 0) {
            memcpy(out, names, (size_t)files * sizeof *names);
            out += files;
        } else {
            *out++ = args[i];
        }
    }
    *out = NULL;
    return argv;
}

static double now_us(void)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double cpu_us(const struct rusage *usage)
{
    return (double)(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1e6 +
           (double)(usage->ru_utime.tv_usec + usage->ru_stime.tv_usec);
}

/* Runs the command to its end, its usage in *usage; returns its exit
 * status, or -1 when it could not be started or did not exit. */
static int run(const struct command *command, const posix_spawn_file_actions_t *actions,
               struct rusage *usage)
{
    pid_t pid;
    int status;

    memset(usage, 0, sizeof *usage);
    if (posix_spawnp(&pid, command->argv[0], actions, NULL, command->argv, environ) != 0)
        return -1;
    if (wait4(pid, &status, 0, usage) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

static int usage(void)
{
    fputs("usage: time_runs REPETITIONS FILES -- LABEL ARG... [-- LABEL ARG...]...\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    long repetitions, files, round;
    char **names;
    struct command *commands;
    int count = 0, i, c;
    posix_spawn_file_actions_t actions;
    struct rusage spent;

    if (argc < 6 || strcmp(argv[3], "--") != 0)
        return usage();
    repetitions = strtol(argv[1], NULL, 10);
    files = strtol(argv[2], NULL, 10);
    names = file_names(files);
    commands = calloc((size_t)argc, sizeof *commands);
    if (names == NULL || commands == NULL)
        return 2;
    for (i = 4; i < argc; count++) {
        int end = i;
        while (end < argc && strcmp(argv[end], "--") != 0)
            end++;
        if (end - i < 2)
            return usage();
        commands[count].label = argv[i];
        commands[count].argv = command_argv(argv + i + 1, end - i - 1, names, files);
        if (commands[count].argv == NULL)
            return 2;
        i = end + 1;
    }

    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (c = 0; c < count; c++)
        run(&commands[c], &actions, &spent);
    for (round = 0; round < repetitions; round++) {
        for (c = 0; c < count; c++) {
            double start = now_us();
            int status = run(&commands[c], &actions, &spent);
            printf("%s\t%.0f\t%d\t%.0f\t%ld\n", commands[c].label, now_us() - start, status,
                   cpu_us(&spent), spent.ru_nvcsw + spent.ru_nivcsw);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
