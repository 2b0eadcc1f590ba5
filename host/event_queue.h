// A kernel event queue in the manner of kqueue(2), built on epoll, signalfd
// and timerfd, for a single-threaded program.
//
// kqueuex(flags) creates a queue and returns its descriptor (an epoll
// descriptor), close-on-exec with KQUEUE_CLOEXEC; the descriptors the queue
// makes for itself always are. Release it with close(); a process holds at
// most KQUEUE_MAX queues, and a closed queue's own descriptors are released
// by the next kqueuex. A queue number closed and reused fails with EBADF
// (checked on each call with changes, and when a wait proves it foreign).
//
// kevent(kq, changes, nchanges, events, nevents, timeout) applies the changes
// in order, then waits for up to `nevents` events (none when nevents is 0).
// A null timeout waits without limit, and so does one too long for the
// monotonic clock's milliseconds; any other is waited in full, never less.
// Returns the number of events, 0 on timeout, or -1 with errno (EINTR when
// the wait was interrupted; it is not resumed). A failed change returns -1 with errno, or, when there is room in
// `events`, is reported there with EV_ERROR and the errno in `data` and the
// other changes are still applied; kevent then returns without waiting.
//
// Filters:
//   EVFILT_READ   ident is a descriptor (a pipe), at most 16 per queue
//                 (ENOMEM). data: bytes readable (FIONREAD). With EV_CLEAR,
//                 reported again when a write puts bytes into the pipe while
//                 it is empty, or when a write() call ends, or when the last
//                 writer closes; bytes left after the hang-up are offered
//                 until read, and the end of file comes once, with EV_EOF
//                 and data 0. Not reported again: bytes that a writer still
//                 inside one large write() adds while the pipe is not empty.
//                 Such a writer waits for room the reader has to make, so a
//                 reader that leaves bytes behind and waits may wait for
//                 ever: read until the pipe is empty (a read that returns
//                 less than it asked for), then wait. Without EV_CLEAR,
//                 reported while readable. Closing the descriptor
//                 drops the registration, even where a forked copy keeps the
//                 file open and epoll still watches it under the number.
//                 Hazard: until a reused number is registered, a data event of
//                 the closed file may still name it, if it has bytes.
//                 ident may also be a datagram socket: reported (as for a
//                 pipe, edge- or level-triggered) while a datagram waits, data
//                 the size of the next one, which is 0 for an empty datagram:
//                 that is reported all the same. Read until EAGAIN: with
//                 EV_CLEAR only an arrival is reported again.
//   EVFILT_WRITE  ident is a descriptor (a pipe, a FIFO, a socket, a
//                 terminal), at most 4 per queue (ENOMEM); one that the queue
//                 watches for reading cannot also be watched for writing
//                 (EEXIST). Reported while a write would not block: a pipe
//                 has a page free, a socket or a terminal room in its
//                 buffer; data is 0 (the room is not measured). EV_EOF when
//                 no reader is left or the descriptor failed: a write then
//                 fails at once. A file that epoll cannot watch (a regular
//                 file, which a write never waits for) is always writable:
//                 the wait does not block while it is registered. With
//                 EV_CLEAR, reported again only when room is made anew (a
//                 regular file: once). Without it, the registration is one-shot
//                 in epoll and re-armed when handed out, as a level-triggered
//                 read's is. Closing the descriptor drops it, as for a read.
//   EVFILT_SIGNAL ident is a signal number. Each arrival is reported, also
//                 while the signal is ignored or at its default action, and
//                 one pending before the registration; arrivals between waits
//                 merge, data counts them, and fflags tells where they came
//                 from: NOTE_SIGNAL_KERNEL when any had si_code SI_KERNEL
//                 (sent by the kernel itself, such as the SIGINT and SIGQUIT
//                 of a terminal's interrupt and quit characters), and
//                 NOTE_SIGNAL_USER when any was sent by a process (SI_USER,
//                 SI_QUEUE, SI_TKILL: kill(2), sigqueue(3), tgkill(2)); other
//                 codes (a child's end, a timer's expiry) set neither. Linux
//                 itself keeps one arrival of a pending standard signal and
//                 drops the later ones, their origins with them; only
//                 realtime signals queue every arrival. The queue blocks the
//                 signals it watches (they are read from a signalfd),
//                 EV_DELETE leaves them blocked, so a program must give its
//                 children back the mask they should start with. Blocked,
//                 a signal is taken also by the first process of a PID
//                 namespace, which Linux spares a signal at its default
//                 action. Two queues watching a signal share its arrivals.
//   EVFILT_TIMER  ident is the caller's number, at most 8 per queue. With
//                 NOTE_SECONDS, data counts seconds (otherwise milliseconds)
//                 on the monotonic clock, never early; a value past what
//                 the kernel keeps (2^63 - 1 ns, some 292 years) is taken as
//                 that. With EV_ONESHOT it fires once and is gone, otherwise
//                 it repeats and data counts expirations. Adding an existing ident re-arms it.
// EV_DELETE removes a registration (ENOENT if none). One event is handed out
// per slot, signals and timers first, then writes, then reads: a busy pipe
// does not starve them.
#pragma once

#include <cstdint>
#include <ctime>

struct kevent {
    uintptr_t ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    int64_t data;
    void *udata;
    uint64_t ext[4];
};

constexpr short EVFILT_READ = -1;
constexpr short EVFILT_WRITE = -2;
constexpr short EVFILT_SIGNAL = -6;
constexpr short EVFILT_TIMER = -7;

constexpr unsigned short EV_ADD = 0x0001;
constexpr unsigned short EV_DELETE = 0x0002;
constexpr unsigned short EV_ONESHOT = 0x0010;
constexpr unsigned short EV_CLEAR = 0x0020;
constexpr unsigned short EV_ERROR = 0x4000;
constexpr unsigned short EV_EOF = 0x8000;

constexpr unsigned int NOTE_SECONDS = 0x00000001;

constexpr unsigned int NOTE_SIGNAL_KERNEL = 0x00000001;
constexpr unsigned int NOTE_SIGNAL_USER = 0x00000002;

constexpr int KQUEUE_CLOEXEC = 0x00000001;
constexpr int KQUEUE_MAX = 4;

int kqueuex(int flags);
// The function shares its name with the record, as the kqueue interface has it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int kevent(int kq, const struct kevent *changelist, int nchanges, struct kevent *eventlist, int nevents,
           const struct timespec *timeout);
#pragma GCC diagnostic pop
