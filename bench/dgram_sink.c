/* Counts the datagrams that arrive on the socket it gets as standard input
 * (a datagram socket bound at /dev/log, say) until an empty one comes, then
 * prints "RECORDS BYTES" and exits. A C loop, so that the sink keeps up with
 * any sender and the figures are the sender's. */
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
    static char buf[1 << 16];
    long long records = 0, bytes = 0;
    for (;;) {
        ssize_t n = recv(STDIN_FILENO, buf, sizeof buf, 0);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            perror("recv");
            return 1;
        }
        if (n == 0)
            break;
        records++;
        bytes += n;
    }
    printf("%lld %lld\n", records, bytes);
    return 0;
}
