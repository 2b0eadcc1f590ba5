/* least_relay with an event queue's cost: wait in epoll_wait before each
 * read. The floor for an event-driven relay. */
#include "chunk_relay.h"

int main(void)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN};

    if (ep == -1 || epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == -1) {
        perror("epoll");
        return 1;
    }
    return chunk_relay(ep);
}
