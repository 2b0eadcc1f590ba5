/*
 * Exercises notify_listen, notify_send and notify_receive against real AF_UNIX datagram sockets,
 * so the kernel itself supplies the names, queues and credentials being checked. Most tests open a
 * listener, send to the name it reported and read the datagrams back in order. As sender and
 * receiver often share one process and thread, everything is queued first and received afterwards,
 * and an empty queue has to show up as EAGAIN rather than as a wait. Children are forked where the
 * sender needs another identity or might block.
 */
#include "host/notify_socket.h"

#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

// F_GETFD fails on a number that is not open, so each successful call adds one. Descriptors from
// 1024 up are not seen; the result is meant for comparing two counts, not as a total.
size_t open_descriptors()
{
    size_t n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// Sends `text` to the socket named `name` with `fd` passed along, as
// systemd-notify sends its barrier.
void send_with_descriptor(const std::string &name, const std::string &text, int fd)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    // The copy above brought the leading '@' along; a zero byte in its place is what marks the
    // address as abstract.
    addr.sun_path[0] = '\0';
    // An abstract name is delimited by the address length, not by a terminator. Passing sizeof
    // addr would make the trailing zeros part of the name and address a different socket.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    // The header member gives the byte array the alignment that CMSG_FIRSTHDR's result needs.
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control = {};
    struct iovec iov = {const_cast<char *>(text.data()), text.size()};
    struct msghdr msg = {};
    msg.msg_name = &addr;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    // Has to be set before CMSG_FIRSTHDR, which yields null when the length cannot hold a header.
    msg.msg_controllen = sizeof control.bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ASSERT_EQ(sendmsg(s, &msg, 0), static_cast<ssize_t>(text.size())) << strerror(errno);
    close(s);
}

TEST(NotifySocket, ListensOnAnAbstractAddressOfItsOwn)
{
    char first[NOTIFY_NAME_MAX], second[NOTIFY_NAME_MAX];
    int a = notify_listen(first, sizeof first);
    int b = notify_listen(second, sizeof second);
    ASSERT_GE(a, 0) << strerror(errno);
    ASSERT_GE(b, 0) << strerror(errno);
    EXPECT_TRUE(std::regex_match(first, std::regex("@[0-9a-f]{5}"))) << first;
    EXPECT_STRNE(first, second);
    EXPECT_EQ(fcntl(a, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);

    // 17 is 7 for READY=1, 1 for the newline and 9 for STATUS=up. No terminator is sent, so the
    // string comparison below also shows that notify_receive adds one.
    ASSERT_EQ(notify_send(first, "READY=1\nSTATUS=up", 17), 0) << strerror(errno);
    char buf[64];
    struct notify_sender sender;
    ASSERT_EQ(notify_receive(a, buf, sizeof buf, &sender), 17) << strerror(errno);
    EXPECT_STREQ(buf, "READY=1\nSTATUS=up");
    EXPECT_EQ(sender.pid, getpid());
    EXPECT_EQ(sender.uid, getuid());
    EXPECT_EQ(sender.gid, getgid());
    EXPECT_EQ(notify_receive(b, buf, sizeof buf, &sender), -1) << "nothing went to the other socket";
    EXPECT_EQ(errno, EAGAIN);

    // Gone with the socket: nothing left that a send could reach.
    close(a);
    EXPECT_EQ(notify_send(first, "READY=1", 7), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(b);
}

TEST(NotifySocket, DatagramsAreTakenOneAtATimeAndCutToTheBuffer)
{
    char name[NOTIFY_NAME_MAX];
    int fd = notify_listen(name, sizeof name);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(notify_send(name, "", 0), 0);
    ASSERT_EQ(notify_send(name, "STATUS=0123456789", 17), 0);
    ASSERT_EQ(notify_send(name, "READY=1", 7), 0);
    // Room for 10 characters and the terminator: of the 17 sent, "STATUS=" and "012" fit.
    char buf[11];
    struct notify_sender sender;
    EXPECT_EQ(notify_receive(fd, buf, sizeof buf, &sender), 0) << "an empty datagram is one";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sender.pid, getpid());
    EXPECT_EQ(notify_receive(fd, buf, sizeof buf, &sender), 10);
    EXPECT_STREQ(buf, "STATUS=012") << "the rest of a long one is dropped";
    EXPECT_EQ(notify_receive(fd, buf, sizeof buf, &sender), 7);
    EXPECT_STREQ(buf, "READY=1");
    EXPECT_EQ(notify_receive(fd, buf, sizeof buf, &sender), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

TEST(NotifySocket, PassedDescriptorsAreClosedAtOnce)
{
    char name[NOTIFY_NAME_MAX];
    int fd = notify_listen(name, sizeof name);
    ASSERT_GE(fd, 0) << strerror(errno);
    int barrier[2];
    ASSERT_EQ(pipe2(barrier, O_CLOEXEC), 0);
    send_with_descriptor(name, "BARRIER=1", barrier[1]);
    // From here the queued message holds the only reference to the pipe's write end.
    close(barrier[1]);
    // Counted while the descriptor is still in flight and belongs to no process table, so one left
    // open by the receive would raise the count by one.
    size_t before = open_descriptors();

    char buf[64];
    struct notify_sender sender;
    ASSERT_EQ(notify_receive(fd, buf, sizeof buf, &sender), 9);
    EXPECT_STREQ(buf, "BARRIER=1");
    EXPECT_EQ(open_descriptors(), before) << "the passed descriptor is not kept";
    // The sender's wait ends: its pipe has no writer left.
    struct pollfd p = {barrier[0], POLLIN, 0};
    // POLLHUP is reported without being asked for. The zero timeout demands that the hangup has
    // already happened when notify_receive returns.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    close(barrier[0]);
    close(fd);
}

TEST(NotifySocket, CredentialsAreTheSendersAsTheKernelSaysThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a sender of another user needs root";
    char name[NOTIFY_NAME_MAX];
    int fd = notify_listen(name, sizeof name);
    ASSERT_GE(fd, 0) << strerror(errno);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the child no longer has the privilege to
        // change it. Exit status 2 means the switch failed, 1 that the send did.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(notify_send(name, "READY=1", 7) == 0 ? 0 : 1);
    }
    int status;
    // The child is gone before its datagram is read, so the credentials must be those attached at
    // the time of sending.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[16];
    struct notify_sender sender;
    ASSERT_EQ(notify_receive(fd, buf, sizeof buf, &sender), 7);
    EXPECT_EQ(sender.pid, child);
    EXPECT_EQ(sender.uid, 65534u);
    EXPECT_EQ(sender.gid, 65534u);
    close(fd);
}

// A manager that stops reading its socket: once its queue is full, a send
// is refused at once, and the sender stays free to answer its signals.
TEST(NotifySocket, AFullReceiverRefusesTheDatagramWithoutWaiting)
{
    char name[NOTIFY_NAME_MAX];
    int receiver = notify_listen(name, sizeof name);
    ASSERT_GE(receiver, 0) << strerror(errno);
    EXPECT_TRUE(in_child([&] {
        // Without the fix the send waits for good: the alarm ends the child.
        alarm(5);
        int sent = 0;
        // Ends at the first refused send, whose errno is checked before anything else can
        // overwrite it.
        while (notify_send(name, "STATUS=x", 8) == 0)
            sent++;
        EXPECT_EQ(errno, EAGAIN) << strerror(errno);
        EXPECT_GT(sent, 0);
    }));
    char buf[16];
    struct notify_sender sender;
    EXPECT_EQ(notify_receive(receiver, buf, sizeof buf, &sender), 8);
    EXPECT_STREQ(buf, "STATUS=x");
    close(receiver);
}

TEST(NotifySocket, SendsToAPathOrAnAbstractNameOnly)
{
    char dir_template[] = "/tmp/procward-notify.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/notify";
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);

    ASSERT_EQ(notify_send(path.c_str(), "STOPPING=1", 10), 0) << strerror(errno);
    // Zeroed because plain recv adds no terminator for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(recv(listener, buf, sizeof buf, MSG_DONTWAIT), 10);
    EXPECT_STREQ(buf, "STOPPING=1");

    // One character longer than sun_path even before a terminator.
    std::string too_long = "/" + std::string(sizeof addr.sun_path, 'x');
    for (const std::string &bad : {std::string("relative/notify"), std::string(""), std::string("@"),
                                   std::string("/"), too_long}) {
        SCOPED_TRACE(bad);
        // Cleared so that an EINVAL left by the previous round cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(notify_send(bad.c_str(), "READY=1", 7), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    close(listener);
    // Closing a socket bound to a path leaves its file behind, and rmdir only removes an empty
    // directory.
    unlink(path.c_str());
    rmdir(dir_template);
}

} // namespace
