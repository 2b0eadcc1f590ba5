/* The least relay procward can be held to: read at most 4095 bytes from
 * standard input, write each chunk once to standard output, until end of
 * file. No line handling, no event queue. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#define CHUNK 4095

int main(void)
{
    char buf[CHUNK];

    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, CHUNK);
        if (n == 0)
            return 0;
        if (n == -1) {
            if (errno == EINTR)
                continue;
            perror("read");
            return 1;
        }
        /* A short write to a file is possible; the rest must not be lost or
         * the comparison would be against a relay that drops data. */
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(STDOUT_FILENO, buf + done, (size_t)(n - done));
            if (w == -1) {
                if (errno == EINTR)
                    continue;
                perror("write");
                return 1;
            }
            done += w;
        }
    }
}
