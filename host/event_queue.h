// A kernel event queue in the manner of kqueue(2), built on epoll, signalfd
// and timerfd.
//
// kqueuex(KQUEUE_CLOEXEC) creates a queue and returns its descriptor (an
// epoll descriptor); every descriptor the queue creates is close-on-exec.
// Release it with close(); a process holds at most KQUEUE_MAX queues.
//
// kevent(kq, changes, nchanges, events, nevents, timeout) applies the changes
// in order, then waits for up to `nevents` events (none when nevents is 0).
// A null timeout waits without limit. Returns the number of events, 0 on
// timeout, or -1 with errno (EINTR when the wait was interrupted). A failed
// change returns -1 with errno, or, when there is room in `events`, is
// reported there with EV_ERROR and the errno in `data`.
//
// Filters:
//   EVFILT_READ   ident is a descriptor (a pipe). data: bytes readable
//                 (FIONREAD). With EV_CLEAR, reported again only on new data
//                 or when the last writer closes; that end of file comes once,
//                 with EV_EOF and data 0. Closing the descriptor drops the
//                 registration, even where a forked copy keeps the file open.
//   EVFILT_SIGNAL ident is a signal number. Each arrival is reported, also
//                 while the signal is ignored or at its default action;
//                 arrivals between waits merge, data counts them. The queue
//                 blocks the signals it watches (they are read from a
//                 signalfd), so a program must give its children back the
//                 mask they should start with.
//   EVFILT_TIMER  ident is the caller's number. With NOTE_SECONDS, data counts
//                 seconds (otherwise milliseconds) on the monotonic clock.
//                 With EV_ONESHOT it fires once and is gone.
// EV_DELETE removes a registration. One event is handed out per slot; a busy
// pipe does not starve signals or timers.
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
constexpr short EVFILT_SIGNAL = -6;
constexpr short EVFILT_TIMER = -7;

constexpr unsigned short EV_ADD = 0x0001;
constexpr unsigned short EV_DELETE = 0x0002;
constexpr unsigned short EV_ONESHOT = 0x0010;
constexpr unsigned short EV_CLEAR = 0x0020;
constexpr unsigned short EV_ERROR = 0x4000;
constexpr unsigned short EV_EOF = 0x8000;

constexpr unsigned int NOTE_SECONDS = 0x00000001;

constexpr int KQUEUE_CLOEXEC = 0x00000001;
constexpr int KQUEUE_MAX = 4;

int kqueuex(int flags);
// The function shares its name with the record, as the kqueue interface has it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int kevent(int kq, const struct kevent *changelist, int nchanges, struct kevent *eventlist, int nevents,
           const struct timespec *timeout);
#pragma GCC diagnostic pop
