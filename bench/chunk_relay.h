/* The loop of the least relays: read at most 4095 bytes from standard input,
 * write each chunk once to standard output, until end of file; with an epoll
 * descriptor, wait in epoll_wait before each read. Returns the exit status. */
#include <errno.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#define CHUNK 4095

static int chunk_relay(int epoll_fd)
{
    char buf[CHUNK];
    struct epoll_event ev;

    for (;;) {
        if (epoll_fd >= 0 && epoll_wait(epoll_fd, &ev, 1, -1) == -1) {
            if (errno == EINTR)
                continue;
            perror("epoll_wait");
            return 1;
        }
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
