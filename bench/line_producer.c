/* Writes MIB mebibytes' worth of whole LEN-byte lines to standard output, in
 * writes of WRITE bytes from one prepared buffer, as fast as it can or, with
 * RATE, RATE writes a second paced on the monotonic clock:
 * line_producer [MIB [LEN [WRITE [RATE]]]], default 256 100 65536 0. Writes
 * floor(MIB * 2^20 / LEN) lines. With PRODUCER_RUSAGE set, appends its own
 * CPU seconds and the times it waited ("user system waits") to that file at the end, so that a relay which
 * reaps it can have the producer's share taken off exactly. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static void report_rusage(void)
{
    const char *path = getenv("PRODUCER_RUSAGE");
    struct rusage ru;
    if (path == NULL || getrusage(RUSAGE_SELF, &ru) != 0)
        return;
    FILE *f = fopen(path, "a");
    if (f == NULL)
        return;
    fprintf(f, "%ld.%06ld %ld.%06ld %ld\n", (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
            (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec, ru.ru_nvcsw);
    fclose(f);
}

static void pace(struct timespec *next, long interval_ns)
{
    next->tv_nsec += interval_ns;
    while (next->tv_nsec >= 1000000000L) {
        next->tv_nsec -= 1000000000L;
        next->tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, NULL) == EINTR) {
    }
}

static long arg_or(int argc, char **argv, int i, long fallback)
{
    return argc > i ? strtol(argv[i], NULL, 10) : fallback;
}

int main(int argc, char **argv)
{
    long mib = arg_or(argc, argv, 1, 256);
    long len = arg_or(argc, argv, 2, 100);
    long chunk = arg_or(argc, argv, 3, 65536);
    long rate = arg_or(argc, argv, 4, 0);
    if (mib <= 0 || len < 2 || chunk <= 0 || rate < 0 || rate > 1000000000L) {
        fprintf(stderr, "usage: line_producer [MIB [LEN [WRITE [RATE]]]]\n");
        return 2;
    }

    /* The stream is periodic with period len, so a write of any size can
     * start at offset (written % len) of a buffer one chunk plus one line
     * long and still see the stream's next bytes. */
    size_t buf_len = (size_t)(chunk / len + 2) * (size_t)len;
    char *buf = malloc(buf_len);
    if (buf == NULL)
        return 1;
    for (size_t i = 0; i < buf_len; i++)
        buf[i] = (i % (size_t)len == (size_t)len - 1) ? '\n' : (char)('a' + i % (size_t)len % 26);

    long long total = (mib << 20) / len * len;
    long long written = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (written < total) {
        if (rate > 0)
            pace(&next, 1000000000L / rate);
        long long want = total - written < chunk ? total - written : chunk;
        ssize_t n = write(STDOUT_FILENO, buf + written % len, (size_t)want);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            perror("write");
            return 1;
        }
        written += n;
    }
    report_rusage();
    return 0;
}
