// Datagram sockets of the kind a service manager listens on for its
// services' state ("READY=1", "STATUS=..."; see sd_notify(3)), both sides.
//
// notify_listen(name, size) makes a datagram socket (close-on-exec,
// non-blocking) that the kernel binds to an abstract address of its choice
// (autobind: a NUL and five hex digits, unique in the network namespace, and
// gone with the socket: nothing is left on disk), with SO_PASSCRED set so
// that every datagram comes with its sender's credentials. Its address as
// NOTIFY_SOCKET names it ("@" and the digits) goes to `name`, which holds
// `size` bytes (NOTIFY_NAME_MAX is enough). Returns the descriptor, or -1
// with errno.
//
// notify_receive(fd, buf, size, sender) takes one datagram without waiting:
// at most size - 1 of its bytes go to buf, followed by a NUL (the rest of a
// longer one is dropped), and the length kept is returned; an empty datagram
// returns 0. *sender gets the credentials the kernel checked (SCM_CREDENTIALS:
// a process may name only its own pid and ids unless it has the rights to
// name others), pid, uid and gid -1 when none came. Descriptors passed with
// the datagram (SCM_RIGHTS) are closed at once, whoever sent them: a sender
// such as systemd-notify waits for its descriptor to be closed as a
// barrier. Returns -1 with errno EAGAIN when no datagram waits, or another
// errno.
//
// notify_send(address, msg, len) sends one datagram to the socket that
// `address` names as NOTIFY_SOCKET does: a path ("/run/..."), or an abstract
// address after "@". Each call uses a socket of its own, closed before it
// returns; the kernel adds the caller's credentials. It never waits: a
// receiver whose queue is full refuses the datagram (EAGAIN). Returns 0, or
// -1 with errno (EINVAL for an address that is neither, or too long).
// SIGPIPE is never raised.
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr size_t NOTIFY_NAME_MAX = 16;

struct notify_sender {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

int notify_listen(char *name, size_t size);
ssize_t notify_receive(int fd, char *buf, size_t size, struct notify_sender *sender);
int notify_send(const char *address, const char *msg, size_t len);
