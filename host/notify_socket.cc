#include "host/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Room for the credentials and for as many descriptors as a sender is
// likely to pass; those that do not fit are released by the kernel.
constexpr size_t PASSED_FDS_MAX = 16;

// The error comes in by value because close() may overwrite errno.
int fail_closing(int fd, int error)
{
    close(fd);
    errno = error;
    return -1;
}

} // namespace

int notify_listen(char *name, size_t size)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    int on = 1;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);
    // A bind with the family alone is Linux's autobind: the kernel picks an
    // abstract name no other socket has.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == -1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == -1)
        return fail_closing(fd, errno);
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1 ||
        len <= offsetof(struct sockaddr_un, sun_path) + 1 || addr.sun_path[0] != '\0')
        return fail_closing(fd, errno != 0 ? errno : EINVAL);
    // The length counts the family and the leading NUL too: 8 bytes returned means 2 + 1 + 5, so
    // digits is 5 and name needs 7 bytes with '@' and the final NUL.
    size_t digits = len - offsetof(struct sockaddr_un, sun_path) - 1;
    if (digits + 2 > size)
        return fail_closing(fd, ENAMETOOLONG);
    name[0] = '@';
    memcpy(name + 1, addr.sun_path + 1, digits);
    name[digits + 1] = '\0';
    return fd;
}

ssize_t notify_receive(int fd, char *buf, size_t size, struct notify_sender *sender)
{
    // The cmsghdr member gives the byte array the alignment that the CMSG macros need.
    union {
        char bytes[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * PASSED_FDS_MAX)];
        struct cmsghdr align;
    } control;
    // One byte is held back for the terminating NUL, so a datagram longer than size - 1 is cut to
    // fit.
    struct iovec iov = {buf, size > 0 ? size - 1 : 0};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    *sender = {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};

    ssize_t n;
    // An empty queue gives -1 with EAGAIN at once; only an interrupted call is repeated.
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n == -1 && errno == EINTR);
    if (n == -1)
        return -1;

    // Without a credentials message the sender keeps its -1 values. Received descriptors already
    // belong to this process and would pile up if left open.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the header: with a 16-byte header, 24 means two 4-byte
            // descriptors.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int passed;
                memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                close(passed);
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *sender = {cred.pid, cred.uid, cred.gid};
        }
    }
    if (size > 0)
        buf[n] = '\0';
    return n;
}

int notify_send(const char *address, const char *msg, size_t len)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t name_len = strlen(address);
    if ((address[0] != '/' && address[0] != '@') || name_len < 2 || name_len > sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(addr.sun_path, address, name_len);
    if (address[0] == '@')
        addr.sun_path[0] = '\0';
    // The length bounds the name: a path needs no NUL after it, and an
    // abstract name is exactly its bytes.
    socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_len);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    ssize_t sent;
    // A receiver whose queue is full would hold the sender, deaf to its own
    // signals, until it reads again: the datagram is refused instead.
    do {
        sent = sendto(fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr), addr_len);
    } while (sent == -1 && errno == EINTR);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return sent == -1 ? -1 : 0;
}
