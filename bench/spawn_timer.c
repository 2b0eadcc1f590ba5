/* Times how long a command takes to return to its invoker:
 * spawn_timer RUNS command args..., one figure in nanoseconds per line.
 * The timer is a child subreaper: what the command detaches is reparented to
 * it and collected between runs, outside the timed span, so no run competes
 * with the leftovers of the one before and nothing is left behind. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void collect_descendants(void)
{
    while (waitpid(-1, NULL, 0) != -1 || errno == EINTR) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: spawn_timer RUNS command args...\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) {
        perror("prctl");
        return 1;
    }

    int failures = 0;
    for (long i = 0; i < runs; i++) {
        pid_t pid;
        int status;
        long long start = now_ns();
        int rc = posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ);
        if (rc != 0) {
            fprintf(stderr, "spawn: %d\n", rc);
            return 1;
        }
        while (waitpid(pid, &status, 0) == -1) {
            if (errno != EINTR) {
                perror("waitpid");
                return 1;
            }
        }
        long long elapsed = now_ns() - start;
        collect_descendants();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures++;
        printf("%lld\n", elapsed);
    }
    if (failures > 0)
        fprintf(stderr, "spawn_timer: %d runs failed\n", failures);
    return failures > 0;
}
