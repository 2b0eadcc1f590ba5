/* least_relay with an event queue's cost: wait in epoll_wait before each
 * read of at most 4095 bytes from standard input, then write the chunk to
 * standard output, until end of file. The floor for an event-driven relay. */
#include <errno.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#define CHUNK 4095

int main(void)
{
    char buf[CHUNK];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN};

    if (ep == -1 || epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == -1) {
        perror("epoll");
        return 1;
    }
    for (;;) {
        if (epoll_wait(ep, &ev, 1, -1) == -1) {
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
