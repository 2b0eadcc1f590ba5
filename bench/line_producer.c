/* Writes MIB mebibytes' worth of whole LEN-byte lines to standard output as
 * fast as it can, in writes of WRITE bytes from one prepared buffer:
 * line_producer [MIB [LEN [WRITE]]], default 256 100 65536. Writes
 * floor(MIB * 2^20 / LEN) lines. With LINE_PRODUCER_RUSAGE set, writes its
 * own CPU seconds (user + system) and context switches there at the end, so
 * that a parent that reaped it can take them off its own figures. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static void report_usage(void)
{
    const char *path = getenv("LINE_PRODUCER_RUSAGE");
    struct rusage ru;
    if (path == NULL || getrusage(RUSAGE_SELF, &ru) == -1)
        return;
    FILE *f = fopen(path, "w");
    if (f == NULL)
        return;
    fprintf(f, "%.6f %ld\n", ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            ru.ru_nvcsw + ru.ru_nivcsw);
    fclose(f);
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
    if (mib <= 0 || len < 2 || chunk <= 0) {
        fprintf(stderr, "usage: line_producer [MIB [LEN [WRITE]]]\n");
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
    while (written < total) {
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
    report_usage();
    return 0;
}
