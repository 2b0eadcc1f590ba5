/*
 * Drives a kqueue-style event queue on Linux with real pipes, sockets, signals, timers and child
 * processes. A typical test opens the queue into the fixture's kq, registers interest with add and
 * a record from change, makes something happen and takes one event at a time with wait_one. A
 * short wait that must return 0 checks for silence, while a long one just bounds how long a
 * failure can take. Dispositions and the signal mask belong to the whole process, so the fixture
 * saves them before each test and restores them after it.
 */
#include "host/event_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kev = struct kevent;

// The fixture saves and restores these dispositions and drains these signals. A test that uses
// another signal has to leave none of it pending, since TearDown puts the old mask back.
constexpr int TOUCHED_SIGNALS[] = {SIGHUP, SIGUSR1, SIGCHLD, SIGALRM};

kev change(uintptr_t ident, short filter, unsigned short flags, unsigned int fflags = 0, int64_t data = 0,
           void *udata = nullptr)
{
    kev c = {};
    c.ident = ident;
    c.filter = filter;
    c.flags = flags;
    c.fflags = fflags;
    c.data = data;
    c.udata = udata;
    return c;
}

// The monotonic clock is not moved by changes to the time of day. Both readings of an interval are
// cut down to whole milliseconds, so after a delay of at least 150 ms their difference is at least
// 150, and lower bounds need no slack.
int64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Listing the directory takes a descriptor of its own, which is left out so that two snapshots
// compare equal. With inheritable_only, those marked close-on-exec are skipped, which leaves what
// an exec would pass on.
std::set<int> open_fds(bool inheritable_only = false)
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::stoi(entry->d_name);
        if (fd == dirfd(dir))
            continue;
        if (inheritable_only && (fcntl(fd, F_GETFD) & FD_CLOEXEC))
            continue;
        fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// Reads one byte, or gives up after `ms`; keeps a stuck child from hanging the test.
bool read_byte(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    char c;
    // End of file wakes poll as well, but the read then returns 0 and the result is false.
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

// Owns both ends of a pipe, with -1 for an end already closed, so closing early and the destructor
// do not close a number twice. That matters here because tests reuse closed numbers on purpose.
// After a fork each process has its own copy of the object, and a child that leaves through _exit
// runs no destructor.
struct Pipe {
    int r = -1;
    int w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (r >= 0)
            close(r);
        r = -1;
    }
    void close_write()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

class EventQueue : public ::testing::Test {
protected:
    // Negative while no queue is open. A test that closes the queue itself sets this to -1, or
    // TearDown would close a number that may belong to something else by then.
    int kq = -1;
    sigset_t saved_mask;
    struct sigaction saved_actions[std::size(TOUCHED_SIGNALS)];

    void SetUp() override
    {
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
        for (size_t i = 0; i < std::size(TOUCHED_SIGNALS); i++)
            sigaction(TOUCHED_SIGNALS[i], nullptr, &saved_actions[i]);
    }

    void TearDown() override
    {
        if (kq >= 0)
            close(kq);
        // A zero value disarms the timer. This comes before the drain below, or one more SIGALRM
        // could arrive after it and meet the default action, which ends the process.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Arrivals the queue left pending must not be delivered once unblocked.
        sigset_t touched;
        sigemptyset(&touched);
        for (int sig : TOUCHED_SIGNALS)
            sigaddset(&touched, sig);
        struct timespec zero = {};
        // The zero timeout turns this into a poll: each turn takes one pending signal, and the
        // call fails once none is left.
        while (sigtimedwait(&touched, nullptr, &zero) > 0) {
        }
        for (size_t i = 0; i < std::size(TOUCHED_SIGNALS); i++)
            sigaction(TOUCHED_SIGNALS[i], &saved_actions[i], nullptr);
        // The mask goes back last, so a signal it lets through meets the restored disposition and
        // not the test's.
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    }

    void open_queue()
    {
        kq = kqueuex(KQUEUE_CLOEXEC);
        // A failed ASSERT returns from this helper but not from the test, which then goes on with
        // a negative kq.
        ASSERT_GE(kq, 0) << strerror(errno);
    }

    int add(const kev &c)
    {
        // There is no room for events, so the call does not wait, and a change that fails shows as
        // -1 with errno instead of as an EV_ERROR event.
        return kevent(kq, &c, 1, nullptr, 0, nullptr);
    }

    // One event, or none within `ms`; -1 waits without limit.
    int wait_one(kev *ev, int ms)
    {
        // 1500 ms becomes 1 s and 500000000 ns. What a negative ms yields here is not a valid
        // time, but a null timeout is passed in its place.
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        return kevent(kq, nullptr, 0, ev, 1, ms < 0 ? nullptr : &ts);
    }
};

TEST_F(EventQueue, ReadReportsBytesAndUdata)
{
    open_queue();
    Pipe p;
    // Just its address is used, to see that udata comes back unchanged.
    int marker;
    ASSERT_EQ(add(change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, &marker)), 0);
    ASSERT_EQ(write(p.w, "hello", 5), 5);

    kev ev;
    ASSERT_EQ(wait_one(&ev, 5000), 1);
    EXPECT_EQ(ev.ident, static_cast<uintptr_t>(p.r));
    EXPECT_EQ(ev.filter, EVFILT_READ);
    EXPECT_EQ(ev.data, 5);
    EXPECT_EQ(ev.udata, &marker);
    EXPECT_EQ(ev.flags & (EV_EOF | EV_ERROR), 0);
}

// A read registration edge- or level-triggered: level reports again while
// data is left unread.
struct ReadMode {
    const char *name;
    unsigned short flags;
    bool again_without_new_data;
};
const ReadMode READ_MODES[] = {{"edge", EV_ADD | EV_CLEAR, false}, {"level", EV_ADD, true}};

TEST_F(EventQueue, ReadReportsAgainOnlyAsItsModeSays)
{
    for (const ReadMode &c : READ_MODES) {
        SCOPED_TRACE(c.name);
        open_queue();
        Pipe p;
        ASSERT_EQ(add(change(p.r, EVFILT_READ, c.flags)), 0);
        ASSERT_EQ(write(p.w, "abc", 3), 3);
        kev ev;
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.data, 3);

        // Nothing was written or read since the last event: the edge registration stays silent,
        // the level one reports the same 3 bytes again.
        ASSERT_EQ(wait_one(&ev, 100), c.again_without_new_data ? 1 : 0);
        if (c.again_without_new_data)
            EXPECT_EQ(ev.data, 3);

        ASSERT_EQ(write(p.w, "de", 2), 2);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        // data counts all unread bytes and not just the new ones: the 3 left over and the 2 just
        // written give 5 in both modes.
        EXPECT_EQ(ev.data, 5);

        char buf[8];
        ASSERT_EQ(read(p.r, buf, sizeof buf), 5);
        EXPECT_EQ(wait_one(&ev, 100), 0);
        // open_queue overwrites kq without closing it, so each case closes its own queue.
        close(kq);
        kq = -1;
    }
}

// A datagram socket: each datagram is a read, an empty one too, which
// FIONREAD alone would count as nothing to read.
TEST_F(EventQueue, DatagramSocketReportsEveryDatagramEvenAnEmptyOne)
{
    for (const ReadMode &c : READ_MODES) {
        SCOPED_TRACE(c.name);
        open_queue();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(add(change(sv[0], EVFILT_READ, c.flags)), 0);
        kev ev;
        // With no datagram waiting there must be no event. This makes the later event with data 0
        // mean an empty datagram and not an empty socket.
        EXPECT_EQ(wait_one(&ev, 0), 0);

        ASSERT_EQ(send(sv[1], "", 0, 0), 0);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(sv[0]));
        EXPECT_EQ(ev.filter, EVFILT_READ);
        EXPECT_EQ(ev.data, 0);
        EXPECT_EQ(ev.flags & (EV_EOF | EV_ERROR), 0);
        // The empty datagram is still unread, so level mode has to report it again although data
        // is 0.
        ASSERT_EQ(wait_one(&ev, 100), c.again_without_new_data ? 1 : 0);

        ASSERT_EQ(send(sv[1], "READY=1", 7, 0), 7);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.data, 0) << "the size of the next datagram, the empty one";
        char buf[16];
        // Here 0 is the length of the datagram taken, not an end of file. MSG_DONTWAIT turns a
        // lost datagram into a failure instead of a hang.
        ASSERT_EQ(recv(sv[0], buf, sizeof buf, MSG_DONTWAIT), 0);
        // Edge mode has already given its event for the second send, so just level mode is asked
        // again. With the empty datagram gone, data is now the 7 bytes of the next one.
        if (c.again_without_new_data) {
            ASSERT_EQ(wait_one(&ev, 5000), 1);
            EXPECT_EQ(ev.data, 7);
        }
        ASSERT_EQ(recv(sv[0], buf, sizeof buf, MSG_DONTWAIT), 7);
        EXPECT_EQ(wait_one(&ev, 100), 0) << "nothing left to read";
        close(sv[0]);
        close(sv[1]);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, EdgeIsSilentWhileALargeWriteRefillsThePipe)
{
    open_queue();
    Pipe p;
    ASSERT_EQ(add(change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
    // A megabyte is far more than a pipe holds by default, so the child's single write blocks and
    // goes on piecemeal as the reader makes room.
    constexpr size_t TOTAL = 1 << 20;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        static char block[TOTAL];
        memset(block, 'x', sizeof block);
        _exit(write(p.w, block, sizeof block) == static_cast<ssize_t>(sizeof block) ? 0 : 1);
    }
    // With this end open in the reader, the read loop below would never see end of file once the
    // child is done.
    p.close_write();
    // The loop below tells an empty pipe by EAGAIN, which a blocking read would not give.
    ASSERT_EQ(fcntl(p.r, F_SETFL, O_NONBLOCK), 0);

    kev ev;
    ASSERT_EQ(wait_one(&ev, 5000), 1);
    static char buf[TOTAL];
    // Leaves the pipe partly full, so it does not pass through the empty state before the writer
    // tops it up.
    ASSERT_EQ(read(p.r, buf, 4096), 4096);
    // The writer fills the room again, inside the same write(): no edge.
    EXPECT_EQ(wait_one(&ev, 200), 0);
    int held = 0;
    ASSERT_EQ(ioctl(p.r, FIONREAD, &held), 0);
    EXPECT_GT(held, 0) << "bytes wait that no event reports";

    // Once the reader empties the pipe, the writer's next bytes make an edge.
    size_t got = 4096;
    // Reads until EAGAIN before each wait, the order an edge registration calls for: waiting while
    // bytes remain could use up the whole 5 s. A read of 0 is the writer's exit.
    for (;;) {
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(wait_one(&ev, 5000), 1) << "an empty pipe refilled is reported";
    }
    // The sum includes the 4096 bytes read before the loop, so no byte was lost while events were
    // silent.
    EXPECT_EQ(got, TOTAL);
    int status;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
}

TEST_F(EventQueue, EndOfFileComesOnceAfterTheData)
{
    // chunk caps the bytes read per event, and data_seen lists the data expected from each event
    // before the end of file.
    struct Case {
        const char *name;
        std::string payload;
        size_t chunk;
        bool close_before_wait;
        std::vector<int64_t> data_seen;
    };
    // In the last case 10 bytes are read 4 at a time: the events say 10, then 6, then 2, then end
    // of file. With the writer closed, what is left is reported again even under EV_CLEAR, so a
    // reader that takes less than data does not get stuck. The empty case goes straight to end of
    // file.
    const Case cases[] = {
        {"empty", "", 64, true, {}},
        {"closed with data", "abc", 64, true, {3}},
        {"closed after data", "abc", 64, false, {3}},
        {"read in pieces after close", "abcdefghij", 4, true, {10, 6, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_queue();
        Pipe p;
        ASSERT_EQ(add(change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
        // For the empty payload this writes 0 bytes, which puts nothing into the pipe and returns
        // 0.
        ASSERT_EQ(write(p.w, c.payload.data(), c.payload.size()), static_cast<ssize_t>(c.payload.size()));
        if (c.close_before_wait)
            p.close_write();

        std::vector<int64_t> data_seen;
        kev ev;
        for (;;) {
            ASSERT_EQ(wait_one(&ev, 5000), 1);
            if (ev.flags & EV_EOF)
                break;
            ASSERT_GT(ev.data, 0);
            data_seen.push_back(ev.data);
            char buf[64];
            // The last piece can be shorter than chunk: with 2 bytes left and chunk 4 it reads 2.
            size_t want = std::min(c.chunk, static_cast<size_t>(ev.data));
            ASSERT_EQ(read(p.r, buf, want), static_cast<ssize_t>(want));
            // Brings on the end of file in the case that did not close beforehand. In the others
            // the end is already -1 and nothing happens.
            p.close_write();
            // Stops the loop should events keep coming without an end of file.
            ASSERT_LT(data_seen.size(), 10u);
        }
        EXPECT_EQ(data_seen, c.data_seen);
        EXPECT_EQ(ev.data, 0);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(p.r));
        // The end of file must not be repeated, although the closed state of the pipe lasts.
        EXPECT_EQ(wait_one(&ev, 200), 0);
        close(kq);
        kq = -1;
    }
}

// Writes into the non-blocking write end until the pipe takes no more.
void fill_pipe(int w)
{
    // The flag belongs to the open file, not to the number, so it stays set afterwards and holds
    // for duplicates of w as well.
    ASSERT_EQ(fcntl(w, F_SETFL, O_NONBLOCK), 0);
    static char block[4096];
    // Linux takes a non-blocking pipe write of 4096 bytes whole or not at all, so the loop ends
    // with EAGAIN when no full block fits.
    while (write(w, block, sizeof block) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

TEST_F(EventQueue, WriteReportsRoomAsItsModeSays)
{
    struct Case {
        const char *name;
        unsigned short flags;
        bool again_without_new_room;
    };
    for (const Case &c : {Case{"edge", EV_ADD | EV_CLEAR, false}, Case{"level", EV_ADD, true}}) {
        SCOPED_TRACE(c.name);
        open_queue();
        Pipe p;
        int marker;
        ASSERT_EQ(add(change(p.w, EVFILT_WRITE, c.flags, 0, 0, &marker)), 0);
        kev ev;
        // Room that exists at registration counts as news, so the edge case reports too, without
        // any read before it.
        ASSERT_EQ(wait_one(&ev, 5000), 1) << "an empty pipe has room";
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(p.w));
        EXPECT_EQ(ev.filter, EVFILT_WRITE);
        EXPECT_EQ(ev.udata, &marker);
        EXPECT_EQ(ev.flags & (EV_EOF | EV_ERROR), 0);
        EXPECT_EQ(wait_one(&ev, 100), c.again_without_new_room ? 1 : 0);

        fill_pipe(p.w);
        // A level registration handed out before the pipe filled may report
        // once more; then the full pipe is silent.
        while (c.again_without_new_room && wait_one(&ev, 0) == 1) {
        }
        EXPECT_EQ(wait_one(&ev, 100), 0) << "a full pipe has no room";

        static char buf[1 << 16];
        // Takes a large piece, because Linux calls a pipe writable when a whole buffer in it is
        // free. Reading a few bytes might not bring an event.
        ASSERT_GT(read(p.r, buf, sizeof buf), 0);
        ASSERT_EQ(wait_one(&ev, 5000), 1) << "a read makes room";
        EXPECT_EQ(ev.filter, EVFILT_WRITE);
        EXPECT_EQ(wait_one(&ev, 100), c.again_without_new_room ? 1 : 0);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, WriteReportsTheReadersEnd)
{
    open_queue();
    Pipe p;
    // Filled before it is registered, so the event below can come from the reader's end and not
    // from free room.
    fill_pipe(p.w);
    ASSERT_EQ(add(change(p.w, EVFILT_WRITE, EV_ADD)), 0);
    kev ev;
    EXPECT_EQ(wait_one(&ev, 100), 0);
    p.close_read();
    ASSERT_EQ(wait_one(&ev, 5000), 1);
    EXPECT_EQ(ev.filter, EVFILT_WRITE);
    EXPECT_TRUE(ev.flags & EV_EOF);
    // The reader stays gone, and a level registration would go on saying so. Silence after this
    // call shows that the deletion took effect.
    ASSERT_EQ(add(change(p.w, EVFILT_WRITE, EV_DELETE)), 0);
    EXPECT_EQ(wait_one(&ev, 100), 0);
}

// epoll refuses a regular file; a write to one never waits.
TEST_F(EventQueue, RegularFileIsAlwaysWritable)
{
    struct Case {
        const char *name;
        unsigned short flags;
        // How many of the three waits below return an event: 1, 0, 0 adds up to 1 for edge, and 1,
        // 1, 1 to 3 for level.
        int reports;
    };
    for (const Case &c : {Case{"edge: once", EV_ADD | EV_CLEAR, 1}, Case{"level: at every wait", EV_ADD, 3}}) {
        SCOPED_TRACE(c.name);
        open_queue();
        FILE *file = tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(add(change(fileno(file), EVFILT_WRITE, c.flags)), 0);
        int reports = 0;
        kev ev;
        for (int i = 0; i < 3; i++) {
            int64_t start = monotonic_ms();
            int n = wait_one(&ev, 100);
            if (n == 1) {
                EXPECT_EQ(ev.ident, static_cast<uintptr_t>(fileno(file)));
                EXPECT_LT(monotonic_ms() - start, 100) << "no wait for a file always writable";
            }
            reports += n;
        }
        EXPECT_EQ(reports, c.reports);
        // A level registration on a file would otherwise report at the next wait too, so the wait
        // after this one checks that deleting works where epoll is not involved.
        ASSERT_EQ(add(change(fileno(file), EVFILT_WRITE, EV_DELETE)), 0);
        EXPECT_EQ(wait_one(&ev, 100), 0);
        fclose(file);
        close(kq);
        kq = -1;
    }
}

// A copy keeps the pipe open, so epoll still watches it under the closed
// number; the registration must go with the number all the same, and room
// made in the old pipe is not reported under the number reused.
TEST_F(EventQueue, WriteRegistrationEndsWithItsDescriptor)
{
    // The | operator yields an int, and the cast brings it back so that both elements of the list
    // have one type, as its deduction needs.
    for (unsigned short flags : {EV_ADD, static_cast<unsigned short>(EV_ADD | EV_CLEAR)}) {
        SCOPED_TRACE(flags & EV_CLEAR ? "edge" : "level");
        open_queue();
        Pipe old_pipe, new_pipe;
        fill_pipe(old_pipe.w);
        int copy = dup(old_pipe.w);
        ASSERT_GE(copy, 0);
        int number = old_pipe.w;
        // Registered while the pipe is full, so no event is due yet and one seen later must come
        // from the reads below.
        ASSERT_EQ(add(change(number, EVFILT_WRITE, flags)), 0);
        old_pipe.close_write();
        static char buf[1 << 16];
        // Makes room in the old pipe after its registered number was closed. The duplicate still
        // holds that pipe open, so the kernel can see the change.
        ASSERT_GT(read(old_pipe.r, buf, sizeof buf), 0);
        kev ev;
        EXPECT_EQ(wait_one(&ev, 100), 0) << "room in a pipe no registered number holds";

        // Puts the new pipe under the old number, which then has to be registered afresh.
        ASSERT_EQ(dup2(new_pipe.w, number), number);
        ASSERT_EQ(add(change(number, EVFILT_WRITE, flags)), 0);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(number));
        fill_pipe(number);
        // Takes what a level registration may still hand out from before the pipe filled, so that
        // the next wait starts from silence.
        while (wait_one(&ev, 0) == 1) {
        }
        // The old pipe was read from above. Filling it again through the duplicate makes the next
        // read create fresh room.
        fill_pipe(copy);
        ASSERT_GT(read(old_pipe.r, buf, sizeof buf), 0);
        EXPECT_EQ(wait_one(&ev, 100), 0) << "the old pipe's room under the reused number";
        ASSERT_GT(read(new_pipe.r, buf, sizeof buf), 0);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(number));
        // No Pipe object closes this number: old_pipe holds -1 since close_write, and new_pipe
        // still owns its original write end.
        close(number);
        close(copy);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, OneDescriptorIsWatchedForReadingOrForWriting)
{
    open_queue();
    int s[2];
    // A stream socket can be both read and written, unlike one end of a pipe, so both filters
    // would make sense on the same descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    ASSERT_EQ(add(change(s[0], EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
    errno = 0;
    // The second filter is refused with EEXIST instead of replacing the first.
    EXPECT_EQ(add(change(s[0], EVFILT_WRITE, EV_ADD)), -1);
    EXPECT_EQ(errno, EEXIST);
    // The limit is per descriptor: the same queue takes the other end for writing.
    ASSERT_EQ(add(change(s[1], EVFILT_WRITE, EV_ADD)), 0);
    kev ev;
    ASSERT_EQ(wait_one(&ev, 5000), 1);
    EXPECT_EQ(ev.filter, EVFILT_WRITE);
    EXPECT_EQ(ev.ident, static_cast<uintptr_t>(s[1]));
    close(s[0]);
    close(s[1]);
}

// The queue relies on an edge-triggered hang-up being reported once.
TEST_F(EventQueue, KernelReportsEdgeTriggeredHangUpOnce)
{
    Pipe p;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    struct epoll_event ev = {};
    // The hang-up need not be asked for, as epoll reports EPOLLHUP regardless of the requested
    // events.
    ev.events = EPOLLIN | EPOLLET;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p.r, &ev), 0);
    p.close_write();
    ASSERT_EQ(epoll_wait(ep, &ev, 1, 5000), 1);
    EXPECT_TRUE(ev.events & EPOLLHUP);
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 100), 0);
    close(ep);
}

// The queue relies on Linux keeping a blocked signal pending although ignored.
TEST_F(EventQueue, KernelKeepsIgnoredBlockedSignalForSignalfd)
{
    // An ignored signal is dropped on arrival unless it is blocked. So it is blocked before the
    // kill, and the descriptor made afterwards can still read it.
    signal(SIGUSR1, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    // Non-blocking, so a signal the kernel had dropped would fail the read instead of hanging the
    // test.
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    ASSERT_GE(sfd, 0);
    struct signalfd_siginfo info;
    ASSERT_EQ(read(sfd, &info, sizeof info), static_cast<ssize_t>(sizeof info));
    EXPECT_EQ(info.ssi_signo, static_cast<uint32_t>(SIGUSR1));
    close(sfd);
}

TEST_F(EventQueue, SignalsAreReportedMergedWhateverTheirDisposition)
{
    enum Sent { BEFORE_REGISTRATION, AFTER_REGISTRATION, BY_CHILD_EXIT };
    struct Case {
        const char *name;
        int sig;
        void (*disposition)(int);
        Sent sent;
        int times;
    };
    const Case cases[] = {
        {"ignored, sent three times", SIGHUP, SIG_IGN, AFTER_REGISTRATION, 3},
        {"pending before registration", SIGUSR1, SIG_IGN, BEFORE_REGISTRATION, 1},
        {"default, from a child's exit", SIGCHLD, SIG_DFL, BY_CHILD_EXIT, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_queue();
        signal(c.sig, c.disposition);
        // Blocked by hand before it is sent, since nothing else holds it yet and an ignored signal
        // would be lost. The registration that follows has to pick up what is already pending.
        if (c.sent == BEFORE_REGISTRATION) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, c.sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            ASSERT_EQ(kill(getpid(), c.sig), 0);
        }
        int marker;
        ASSERT_EQ(add(change(c.sig, EVFILT_SIGNAL, EV_ADD, 0, 0, &marker)), 0);
        pid_t child = -1;
        // Sends nothing in the other two cases, whose arrival comes before the registration or
        // from the child.
        for (int i = 0; i < c.times; i++) {
            if (c.sent == AFTER_REGISTRATION)
                ASSERT_EQ(kill(getpid(), c.sig), 0);
        }
        if (c.sent == BY_CHILD_EXIT) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(0);
        }

        kev ev;
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(c.sig));
        EXPECT_EQ(ev.filter, EVFILT_SIGNAL);
        // Standard signals do not queue while pending, so three kills may count as one. The lower
        // bound catches a lost signal and the upper one an invented arrival.
        EXPECT_GE(ev.data, 1);
        EXPECT_LE(ev.data, c.times);
        EXPECT_EQ(ev.udata, &marker);
        EXPECT_EQ(wait_one(&ev, 100), 0);
        // The event tells of SIGCHLD but the child remains a zombie until it is waited for here.
        if (child > 0)
            waitpid(child, nullptr, 0);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, SignalsTellWhetherAProcessSentThem)
{
    enum Sent { BY_KILL, BY_SIGQUEUE, BY_CHILD_EXIT };
    struct Case {
        const char *name;
        int sig;
        Sent sent;
        // The exact fflags expected. 0 stands for an arrival that is neither marked as a process's
        // nor as NOTE_SIGNAL_KERNEL.
        unsigned int origins;
    };
    const Case cases[] = {
        {"kill(2)", SIGUSR1, BY_KILL, NOTE_SIGNAL_USER},
        {"sigqueue(3)", SIGHUP, BY_SIGQUEUE, NOTE_SIGNAL_USER},
        {"a child's end", SIGCHLD, BY_CHILD_EXIT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_queue();
        ASSERT_EQ(add(change(c.sig, EVFILT_SIGNAL, EV_ADD)), 0);
        pid_t child = -1;
        if (c.sent == BY_KILL)
            ASSERT_EQ(kill(getpid(), c.sig), 0);
        if (c.sent == BY_SIGQUEUE)
            ASSERT_EQ(sigqueue(getpid(), c.sig, sigval{}), 0);
        if (c.sent == BY_CHILD_EXIT) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(0);
        }
        kev ev;
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(c.sig));
        // kill and sigqueue set different codes in the signal's information, yet both must come
        // out as NOTE_SIGNAL_USER. A child's exit carries a code of its own kind and sets no bit.
        EXPECT_EQ(ev.fflags, c.origins);
        if (child > 0)
            waitpid(child, nullptr, 0);
        close(kq);
        kq = -1;
    }
}

// Merged arrivals keep every origin, not the last one's: a process's
// arrival, then a timer's, queued as realtime signals are.
TEST_F(EventQueue, MergedSignalKeepsEveryOrigin)
{
    // Realtime signals queue one by one. A standard signal would merge inside the kernel, and the
    // second origin would not reach the queue.
    const int sig = SIGRTMIN;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Blocked before anything is sent, since the default action of a realtime signal ends the
    // process. TearDown restores the mask.
    sigprocmask(SIG_BLOCK, &one, nullptr);
    open_queue();
    ASSERT_EQ(add(change(sig, EVFILT_SIGNAL, EV_ADD)), 0);
    ASSERT_EQ(sigqueue(getpid(), sig, sigval{}), 0);
    struct sigevent notify = {};
    notify.sigev_notify = SIGEV_SIGNAL;
    notify.sigev_signo = sig;
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &notify, &timer), 0);
    // One nanosecond is the shortest delay that still arms the timer; zero would disarm it.
    struct itimerspec soon = {{0, 0}, {0, 1}};
    ASSERT_EQ(timer_settime(timer, 0, &soon, nullptr), 0);
    // Expired, the one-shot timer is disarmed and its arrival queued behind
    // the first; the wait takes both.
    struct itimerspec left = soon;
    // Polls until the remaining time reads 0, for 5 s at most. Waiting on the queue before that
    // could return with the first arrival alone and data 1.
    for (int64_t deadline = monotonic_ms() + 5000; left.it_value.tv_nsec != 0 && monotonic_ms() < deadline;)
        ASSERT_EQ(timer_gettime(timer, &left), 0);
    kev ev;
    ASSERT_EQ(wait_one(&ev, 5000), 1);
    EXPECT_EQ(ev.ident, static_cast<uintptr_t>(sig));
    EXPECT_EQ(ev.data, 2);
    // The timer adds no bit, so this one can only come from the sigqueue call. It would be missing
    // if the last arrival overwrote the first.
    EXPECT_EQ(ev.fflags, NOTE_SIGNAL_USER);
    EXPECT_EQ(wait_one(&ev, 100), 0);
    timer_delete(timer);
}

// A terminal's interrupt character reaches its foreground group from the
// kernel: the queue says so, and forgets it once handed out.
TEST_F(EventQueue, TerminalInterruptComesFromTheKernel)
{
    // O_NOCTTY keeps the test process itself from taking this terminal as its own.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    Pipe ready;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes name the check that failed: gtest's run in the parent.
        close(ready.r);
        // A freshly forked child does not lead a process group, so it may start a session, and
        // only a session leader can acquire the terminal.
        if (setsid() == -1)
            _exit(10);
        // The first terminal a session leader opens becomes its own.
        int slave = open(slave_name.c_str(), O_RDWR);
        // The interrupt goes to the terminal's foreground group, so the child has to be that group
        // before the parent types.
        if (slave < 0 || tcgetpgrp(slave) != getpid())
            _exit(11);
        int queue = kqueuex(KQUEUE_CLOEXEC);
        kev c = change(SIGINT, EVFILT_SIGNAL, EV_ADD);
        if (queue < 0 || kevent(queue, &c, 1, nullptr, 0, nullptr) != 0)
            _exit(12);
        // Sent after the registration: an interrupt that came earlier would meet SIGINT's default
        // action and end the child.
        if (write(ready.w, "r", 1) != 1)
            _exit(13);
        struct timespec limit = {5, 0};
        kev ev;
        if (kevent(queue, nullptr, 0, &ev, 1, &limit) != 1 || ev.ident != SIGINT)
            _exit(14);
        if (ev.fflags != NOTE_SIGNAL_KERNEL)
            _exit(15);
        // The second arrival is from a process. Equality with NOTE_SIGNAL_USER alone shows that
        // the kernel's bit did not carry over from the first event.
        kill(getpid(), SIGINT);
        if (kevent(queue, nullptr, 0, &ev, 1, &limit) != 1 || ev.ident != SIGINT)
            _exit(16);
        if (ev.fflags != NOTE_SIGNAL_USER)
            _exit(17);
        _exit(0);
    }
    ready.close_write();
    // If the child is not ready, nothing is typed and the test still goes on to reap it. Its exit
    // code then tells how far it got.
    if (read_byte(ready.r, 5000))
        EXPECT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed check";
    close(master);
}

TEST_F(EventQueue, OneShotTimerFiresOnceNeverEarly)
{
    struct Case {
        const char *name;
        // Gives the unit of data: seconds with NOTE_SECONDS, milliseconds when 0.
        unsigned int fflags;
        int64_t data;
        int64_t delay_ms;
    };
    for (const Case &c : {Case{"seconds", NOTE_SECONDS, 1, 1000}, Case{"milliseconds", 0, 150, 150}}) {
        SCOPED_TRACE(c.name);
        open_queue();
        int64_t start = monotonic_ms();
        ASSERT_EQ(add(change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, c.fflags, c.data)), 0);
        kev ev;
        ASSERT_EQ(wait_one(&ev, static_cast<int>(c.delay_ms) + 5000), 1);
        int64_t elapsed = monotonic_ms() - start;
        EXPECT_EQ(ev.ident, 0u);
        EXPECT_EQ(ev.filter, EVFILT_TIMER);
        EXPECT_GE(elapsed, c.delay_ms);
        // The upper bound is loose on purpose for a busy machine; the lower one is exact.
        EXPECT_LE(elapsed, c.delay_ms + 2000);
        // Waits 200 ms longer than the delay itself, so a timer that wrongly repeated would show
        // up: after the 150 ms timer this lasts 350 ms.
        EXPECT_EQ(wait_one(&ev, static_cast<int>(c.delay_ms) + 200), 0);
        close(kq);
        kq = -1;
    }
}

// Past 2^32 s a 32-bit time_t wraps (2^32 + 1 s fires after 1 s); past what
// the kernel keeps, the longest it keeps stands in.
TEST_F(EventQueue, TimersTooLongToCountAreNeverEarly)
{
    open_queue();
    // The first is the value whose seconds would wrap to 1. The others take the largest count in
    // each unit, once in seconds and once, repeating, in milliseconds.
    const kev timers[] = {
        change(1, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, (int64_t{1} << 32) + 1),
        change(2, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, INT64_MAX),
        change(3, EVFILT_TIMER, EV_ADD, 0, INT64_MAX),
    };
    for (const kev &t : timers)
        ASSERT_EQ(add(t), 0) << "timer " << t.ident << ": " << strerror(errno);
    kev ev;
    // 1500 ms outlasts the 1 s that a wrapped first timer would take.
    EXPECT_EQ(wait_one(&ev, 1500), 0) << "timer " << ev.ident << " fired";
}

// A timeout whose milliseconds overflow an int, or an int64_t, must not end
// the wait at once: the timer ends it.
TEST_F(EventQueue, LongTimeoutsAreWaitedNotCutShort)
{
    // INT_MAX / 1000 + 1 is 2147484 s, or 2147484000 ms, just past the int limit of 2147483647.
    // The other two overflow 64 bits when multiplied by 1000.
    constexpr time_t LONG_TIMEOUTS[] = {INT_MAX / 1000 + 1, time_t{1} << 62, std::numeric_limits<time_t>::max()};
    open_queue();
    for (time_t seconds : LONG_TIMEOUTS) {
        SCOPED_TRACE("timeout " + std::to_string(seconds) + " s");
        // Each round can use ident 0 again, because the one-shot timer of the round before has
        // fired.
        ASSERT_EQ(add(change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 200)), 0);
        int64_t start = monotonic_ms();
        // The largest valid nanosecond part, so that rounding it up on top of the seconds is
        // exercised too.
        struct timespec ts = {seconds, 999999999};
        kev ev = {};
        EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &ts), 1);
        EXPECT_EQ(ev.filter, EVFILT_TIMER);
        EXPECT_GE(monotonic_ms() - start, 200);
    }
}

TEST_F(EventQueue, TimerAddedAgainIsRearmed)
{
    open_queue();
    // Far longer than the 10 s wait below, so an event within that wait shows that the second add
    // replaced this delay.
    ASSERT_EQ(add(change(7, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 60)), 0);
    int64_t start = monotonic_ms();
    ASSERT_EQ(add(change(7, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 100)), 0);
    kev ev;
    ASSERT_EQ(wait_one(&ev, 10000), 1);
    EXPECT_EQ(ev.ident, 7u);
    EXPECT_GE(monotonic_ms() - start, 100);
    // Both adds share ident 7 and make one timer, so a single event is due.
    EXPECT_EQ(wait_one(&ev, 300), 0);
}

// Does nothing, but has to exist: an ignored signal does not interrupt a wait, and SIGALRM's
// default action ends the process.
void on_alarm(int) {}

TEST_F(EventQueue, InterruptedWaitFailsWithEintr)
{
    open_queue();
    ASSERT_EQ(add(change(SIGHUP, EVFILT_SIGNAL, EV_ADD)), 0);
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    // A blocked SIGALRM would stay pending and leave the wait undisturbed. It is not registered
    // with the queue, so it must go to the handler.
    sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
    // Repeats, so a signal landing before the wait starts still leaves one for it.
    struct itimerval every = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    kev ev;
    int64_t start = monotonic_ms();
    errno = 0;
    EXPECT_EQ(wait_one(&ev, 30000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(monotonic_ms() - start, 30000);
}

// A forked child keeps the old pipe open, so epoll still watches it under the
// number the parent closed and reuses.
TEST_F(EventQueue, ClosedNumberDoesNotReportTheFileAChildStillHolds)
{
    // Whether the number already names the new registered pipe, or is closed, when the old pipe is
    // first written. Both orders have to stay silent.
    enum Reuse { REGISTERED_BEFORE_OLD_WRITE, LEFT_CLOSED_DURING_OLD_WRITE };
    for (Reuse reuse : {REGISTERED_BEFORE_OLD_WRITE, LEFT_CLOSED_DURING_OLD_WRITE}) {
        SCOPED_TRACE(reuse == REGISTERED_BEFORE_OLD_WRITE ? "registered again" : "left closed");
        open_queue();
        Pipe go, done;
        // Held by pointer so that the parent can close both ends at a chosen moment, while the
        // child's copies stay open.
        auto old_pipe = std::make_unique<Pipe>();
        int number = old_pipe->r;
        ASSERT_EQ(add(change(number, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's own copy of the write end would keep its read loop from ever seeing the
            // parent's close.
            close(go.w);
            char c;
            while (read(go.r, &c, 1) == 1) {
                if (write(old_pipe->w, "old", 3) != 3 || write(done.w, "x", 1) != 1)
                    _exit(1);
            }
            _exit(0);
        }
        // Frees both numbers in the parent. A new pipe takes the lowest free ones, which is how
        // the number comes back; the check in open_new_pipe confirms it.
        old_pipe.reset();

        // Returns after the child has confirmed its write, so the zero waits that follow do not
        // race with it.
        auto old_write = [&] {
            ASSERT_EQ(write(go.w, "g", 1), 1);
            ASSERT_TRUE(read_byte(done.r, 10000));
        };
        // The new pipe holds unread bytes when the old one is written, so a
        // misattributed event would have something to report.
        kev ev;
        std::unique_ptr<Pipe> new_pipe;
        auto open_new_pipe = [&] {
            new_pipe = std::make_unique<Pipe>();
            ASSERT_EQ(new_pipe->r, number);
            // The number is added again without a delete before it. The entry of the closed file
            // must not stand in the way.
            ASSERT_EQ(add(change(number, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
            ASSERT_EQ(write(new_pipe->w, "new!", 4), 4);
            ASSERT_EQ(wait_one(&ev, 5000), 1);
            EXPECT_EQ(ev.ident, static_cast<uintptr_t>(number));
            EXPECT_EQ(ev.data, 4);
        };
        if (reuse == REGISTERED_BEFORE_OLD_WRITE)
            open_new_pipe();
        old_write();
        EXPECT_EQ(wait_one(&ev, 0), 0);
        if (reuse == LEFT_CLOSED_DURING_OLD_WRITE)
            open_new_pipe();
        // By now the new pipe is registered in both cases, with its 4 bytes reported but unread.
        old_write();
        EXPECT_EQ(wait_one(&ev, 0), 0);

        ASSERT_EQ(write(new_pipe->w, "more", 4), 4);
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.ident, static_cast<uintptr_t>(number));
        // The unread 4 bytes and the 4 just written. The old pipe's bytes must not be counted.
        EXPECT_EQ(ev.data, 8);
        EXPECT_EQ(wait_one(&ev, 100), 0);

        // Ends the child's read loop, so that it exits with 0.
        go.close_write();
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(kq);
        kq = -1;
    }
}

// The child keeps the old read end, so the old file's hang-up still comes out
// of epoll under the number, which now holds an unregistered pipe with bytes.
TEST_F(EventQueue, HangUpOfAClosedFileIsNotReportedUnderItsReusedNumber)
{
    open_queue();
    Pipe go, done;
    auto old_pipe = std::make_unique<Pipe>();
    int number = old_pipe->r;
    ASSERT_EQ(add(change(number, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go.w);
        char c;
        if (read(go.r, &c, 1) != 1)
            _exit(1);
        // The parent has closed its copies, so this closes the last write end and causes the
        // hang-up.
        old_pipe->close_write();
        if (write(done.w, "x", 1) != 1)
            _exit(1);
        // Stays alive with the old read end open until the parent closes go. If that end were
        // gone, epoll would have dropped the old file and there would be nothing to mistake.
        _exit(read(go.r, &c, 1) == 0 ? 0 : 1);
    }
    old_pipe.reset();
    // Gets the freed number back but is not added to the queue, so no event for it is right,
    // whatever it holds.
    Pipe unregistered;
    ASSERT_EQ(unregistered.r, number);
    ASSERT_EQ(write(unregistered.w, "new!", 4), 4);

    ASSERT_EQ(write(go.w, "g", 1), 1);
    ASSERT_TRUE(read_byte(done.r, 10000));
    kev ev;
    EXPECT_EQ(wait_one(&ev, 0), 0);

    go.close_write();
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(EventQueue, SignalIsNotStarvedByAFloodingPipe)
{
    open_queue();
    signal(SIGHUP, SIG_IGN);
    Pipe p;
    ASSERT_EQ(add(change(SIGHUP, EVFILT_SIGNAL, EV_ADD)), 0);
    ASSERT_EQ(add(change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(p.r);
        static char block[4096];
        // Refills the pipe for as long as it lives; the parent ends it with a kill.
        while (write(p.w, block, sizeof block) > 0) {
        }
        _exit(0);
    }
    p.close_write();

    int reads = 0;
    // Stays -1 until the signal is sent, then counts the events from there on, the signal's own
    // included.
    int events_since_signal = -1;
    bool signalled = false;
    char buf[4096];
    // The bound ends the test should the signal be put off again and again.
    for (int i = 0; i < 10000 && !signalled; i++) {
        kev ev;
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        if (events_since_signal >= 0)
            events_since_signal++;
        if (ev.filter == EVFILT_SIGNAL) {
            signalled = true;
            break;
        }
        ASSERT_EQ(ev.filter, EVFILT_READ);
        ASSERT_GT(read(p.r, buf, sizeof buf), 0);
        // Sent between two waits, so the signal is pending when the next one starts, with the pipe
        // being refilled all the while.
        if (++reads == 20) {
            ASSERT_EQ(kill(getpid(), SIGHUP), 0);
            events_since_signal = 0;
        }
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(signalled) << "the signal never came";
    // Still 20 means that no pipe event came between the kill and the signal's event.
    EXPECT_EQ(reads, 20) << "the pipe was served before the pending signal";
    EXPECT_LE(events_since_signal, 2);
}

TEST_F(EventQueue, SignalTimerOrWriteComesBeforeAReadyPipe)
{
    struct Case {
        const char *name;
        kev registration;
        short filter;
    };
    // Full until the read is ready.
    Pipe room;
    fill_pipe(room.w);
    const Case cases[] = {
        {"signal", change(SIGUSR1, EVFILT_SIGNAL, EV_ADD), EVFILT_SIGNAL},
        {"timer", change(3, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 1), EVFILT_TIMER},
        {"write", change(room.w, EVFILT_WRITE, EV_ADD | EV_CLEAR), EVFILT_WRITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_queue();
        signal(SIGUSR1, SIG_IGN);
        Pipe p;
        ASSERT_EQ(add(c.registration), 0);
        if (c.filter == EVFILT_TIMER) {
            // The queue's descriptor polls readable once one of its own is:
            // here only the timer's, once it has expired.
            struct pollfd expired = {kq, POLLIN, 0};
            ASSERT_EQ(poll(&expired, 1, 5000), 1);
        }
        ASSERT_EQ(add(change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
        // Ready before the signal: an order of readiness would hand it out first.
        ASSERT_EQ(write(p.w, "data", 4), 4);
        if (c.filter == EVFILT_SIGNAL)
            ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
        // Makes room after the data has arrived in the other pipe, so here as well the read was
        // ready first.
        if (c.filter == EVFILT_WRITE) {
            static char buf[1 << 16];
            ASSERT_GT(read(room.r, buf, sizeof buf), 0);
        }

        kev ev;
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.filter, c.filter);
        EXPECT_EQ(ev.ident, c.registration.ident);
        // Coming second must not mean lost: the pipe's event is still there, with all 4 bytes.
        ASSERT_EQ(wait_one(&ev, 5000), 1);
        EXPECT_EQ(ev.filter, EVFILT_READ);
        EXPECT_EQ(ev.data, 4);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, ThousandPipeCyclesLeaveNothingBehind)
{
    open_queue();
    ASSERT_EQ(add(change(SIGHUP, EVFILT_SIGNAL, EV_ADD)), 0);
    auto cycle = [&](int spacers) {
        // Descriptors held open for the cycle move the pipe to another number,
        // more numbers than a queue holds registrations.
        std::vector<int> held;
        for (int i = 0; i < spacers; i++)
            held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        Pipe p;
        // Closed once the pipe has its numbers, which leaves it higher up by as many places as
        // there were spacers.
        for (int fd : held)
            close(fd);
        const kev changes[] = {change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR),
                               change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 0)};
        ASSERT_EQ(kevent(kq, changes, 2, nullptr, 0, nullptr), 0);
        ASSERT_EQ(write(p.w, "x", 1), 1);
        p.close_write();
        bool eof = false, timer = false;
        // Data, end of file and timer may come in any order, so the loop runs until the last two
        // are seen, in at most 10 events.
        for (int i = 0; i < 10 && !(eof && timer); i++) {
            kev ev;
            ASSERT_EQ(wait_one(&ev, 5000), 1);
            if (ev.filter == EVFILT_TIMER) {
                timer = true;
            } else if (ev.flags & EV_EOF) {
                eof = true;
            } else {
                char c;
                ASSERT_EQ(read(p.r, &c, 1), 1);
            }
        }
        ASSERT_TRUE(eof && timer);
    };
    // One cycle goes first, so that what the queue opens once and keeps is already part of the
    // baseline.
    cycle(0);
    std::set<int> before = open_fds();
    for (int i = 0; i < 1000; i++) {
        // The spacers run from 0 to 19 over and over, so the registered number keeps changing.
        cycle(i % 20);
        // An ASSERT inside the lambda leaves just the lambda. This check keeps one failure from
        // being repeated for the remaining cycles.
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(open_fds(), before);
}

TEST_F(EventQueue, NothingIsInheritedAcrossExec)
{
    // Taken before the queue exists: what the test process would pass on anyway is not held
    // against the queue.
    std::set<int> inheritable = open_fds(true);
    open_queue();
    Pipe out;
    ASSERT_EQ(add(change(SIGHUP, EVFILT_SIGNAL, EV_ADD)), 0);
    ASSERT_EQ(add(change(1, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 60)), 0);
    ASSERT_EQ(add(change(out.r, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);

    const char *path = PROCWARD_FIXTURES "/evq_showfds";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The program's standard output becomes the pipe. The two original ends are closed by
        // hand, since Pipe does not mark them close-on-exec.
        dup2(out.w, 1);
        close(out.w);
        close(out.r);
        // The signal mask survives an exec, and so would a signal blocked by this test. The child
        // puts back the saved one, which the SigBlk line is compared with further down.
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        execl(path, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    out.close_write();
    std::string output;
    char buf[512];
    ssize_t n;
    while ((n = read(out.r, buf, sizeof buf)) > 0)
        output.append(buf, n);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    // Builds the mask as the SigBlk line shows it, a bitmap in hexadecimal in which signal n is
    // bit n - 1. SIGHUP, number 1, is 0x1.
    uint64_t expected_mask = 0;
    for (int sig = 1; sig <= 64; sig++) {
        if (sigismember(&saved_mask, sig) == 1)
            expected_mask |= 1ull << (sig - 1);
    }
    bool saw_mask = false;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        std::string line = output.substr(pos, end - pos);
        // For a last line without a newline, find gives npos: substr then takes the rest, and pos
        // moves to the end.
        pos = end == std::string::npos ? output.size() : end + 1;
        if (line.rfind("fd ", 0) == 0) {
            size_t after_number;
            int fd = std::stoi(line.substr(3), &after_number);
            // In "fd 7 /dev/null" the number takes 1 character, so the target starts at 3 + 1 + 1
            // = 5, after the space.
            std::string target = line.substr(3 + after_number + 1);
            EXPECT_TRUE(fd == 1 || inheritable.count(fd)) << "inherited " << line;
            // The queue's own descriptors are all anonymous inodes.
            EXPECT_NE(target.rfind("anon_inode:", 0), 0u) << "inherited " << line;
        } else if (line.rfind("SigBlk:", 0) == 0) {
            saw_mask = true;
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), expected_mask);
        }
    }
    EXPECT_TRUE(saw_mask) << output;
}

TEST_F(EventQueue, FailedChangesAreReportedAndTheRestApplied)
{
    // Far above the numbers the queue and the pipes below are given.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Takes the lowest free number from 500 up and is closed at once, which leaves a number known
    // to be unused.
    int closed = fcntl(null_fd, F_DUPFD_CLOEXEC, 500);
    ASSERT_GE(closed, 500);
    close(closed);
    close(null_fd);
    struct Case {
        const char *name;
        kev bad;
        int error;
    };
    const Case cases[] = {
        {"read on a closed descriptor", change(closed, EVFILT_READ, EV_ADD), EBADF},
        {"unknown filter", change(0, 99, EV_ADD), EINVAL},
        {"signal zero", change(0, EVFILT_SIGNAL, EV_ADD), EINVAL},
        {"delete of nothing", change(closed, EVFILT_READ, EV_DELETE), ENOENT},
        {"write on a closed descriptor", change(closed, EVFILT_WRITE, EV_ADD), EBADF},
        {"delete of no write", change(closed, EVFILT_WRITE, EV_DELETE), ENOENT},
        {"negative timer", change(0, EVFILT_TIMER, EV_ADD, 0, -1), EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_queue();
        errno = 0;
        // Without room for events the error is the result of the call itself.
        EXPECT_EQ(kevent(kq, &c.bad, 1, nullptr, 0, nullptr), -1);
        EXPECT_EQ(errno, c.error);

        Pipe p;
        ASSERT_EQ(write(p.w, "ab", 2), 2);
        const kev changes[] = {c.bad, change(p.r, EVFILT_READ, EV_ADD | EV_CLEAR)};
        kev events[2];
        // With room for events, the same failure comes back as one event and the good change after
        // it is still made. The null timeout does not block, as there is an error to hand out. The
        // readable pipe is not part of this result.
        ASSERT_EQ(kevent(kq, changes, 2, events, 2, nullptr), 1);
        EXPECT_EQ(events[0].flags, EV_ERROR);
        // data carries the errno value, and ident tells which change it belongs to.
        EXPECT_EQ(events[0].data, c.error);
        EXPECT_EQ(events[0].ident, c.bad.ident);
        // Shows that the second change took effect although the first one failed.
        ASSERT_EQ(wait_one(&events[0], 5000), 1);
        EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(p.r));
        EXPECT_EQ(events[0].data, 2);
        close(kq);
        kq = -1;
    }
}

TEST_F(EventQueue, ClosedQueueNumberIsRefusedAndItsSlotReused)
{
    for (bool with_change : {true, false}) {
        SCOPED_TRACE(with_change ? "change" : "wait");
        int stale = kqueuex(KQUEUE_CLOEXEC);
        ASSERT_GE(stale, 0);
        close(stale);
        int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The lowest free number is handed out again, so the closed queue's number now names
        // /dev/null. The calls below must notice this and not act on the old queue.
        ASSERT_EQ(other, stale);
        kev c = change(SIGHUP, EVFILT_SIGNAL, EV_ADD);
        kev ev;
        // Lets a wait that was wrongly accepted return at once instead of hanging.
        struct timespec zero = {};
        errno = 0;
        if (with_change)
            EXPECT_EQ(kevent(stale, &c, 1, nullptr, 0, nullptr), -1);
        else
            EXPECT_EQ(kevent(stale, nullptr, 0, &ev, 1, &zero), -1);
        EXPECT_EQ(errno, EBADF);
        close(other);
    }

    // A closed queue's own descriptors stay until the next kqueuex, so one
    // such queue is left in place before counting.
    auto open_and_close = [&] {
        kq = kqueuex(KQUEUE_CLOEXEC);
        ASSERT_GE(kq, 0) << strerror(errno);
        // The timer is still armed when the queue is closed, so the queue has a descriptor of its
        // own to give back.
        ASSERT_EQ(add(change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 60)), 0);
        close(kq);
        kq = -1;
    };
    open_and_close();
    std::set<int> before = open_fds();
    // Many more rounds than KQUEUE_MAX, so closed queues that kept their place would sooner or
    // later leave none for the next. A failure inside the lambda ends the loop.
    for (int i = 0; i < 3 * KQUEUE_MAX && !HasFatalFailure(); i++)
        open_and_close();
    EXPECT_EQ(open_fds(), before);
}

} // namespace
