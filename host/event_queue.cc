#include "host/event_queue.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int READ_MAX = 16;
constexpr int WRITE_MAX = 4;
constexpr int TIMER_MAX = 8;
constexpr int EPOLL_BATCH = READ_MAX + WRITE_MAX + TIMER_MAX + 1;
constexpr int SIGINFO_BATCH = 8;

// Every epoll tag carries a magic, so an event from a foreign epoll set (the
// queue's number closed and reused) is recognised instead of decoded.
constexpr uint64_t TAG_MAGIC = 0x6b71ull << 48;
constexpr uint64_t TAG_MAGIC_MASK = 0xffffull << 48;
constexpr uint64_t KIND_SIGNAL = 1;
constexpr uint64_t KIND_TIMER = 2;
constexpr uint64_t KIND_READ = 3;
constexpr uint64_t KIND_WRITE = 4;

constexpr unsigned short REPORTED_FLAGS = EV_ONESHOT | EV_CLEAR;

// With a 32-bit time_t a timer of 2^32 + 1 s would fire after 1 s.
static_assert(sizeof(time_t) >= sizeof(int64_t), "a 64-bit time_t is needed: build with _TIME_BITS=64");
// The kernel keeps a timer in signed 64-bit nanoseconds and takes a longer
// one as this long (some 292 years).
constexpr int64_t TIMER_SECONDS_MAX = INT64_MAX / 1000000000;
// A wait longer than this (some 146 million years) is a wait without limit:
// its deadline would not fit the clock's milliseconds.
constexpr int64_t WAIT_SECONDS_MAX = INT64_MAX / 2000;

struct read_reg {
    bool active;
    bool queued;
    // EPOLLHUP seen on the latest edge: the last writer is gone.
    bool hup;
    bool eof_reported;
    // The descriptor was found to still hold the registered file after the
    // hang-up; checked once, not on every event.
    bool checked;
    // A socket: an empty datagram is something to read, which FIONREAD
    // cannot tell from nothing.
    bool socket;
    int fd;
    uint32_t gen;
    unsigned short flags;
    void *udata;
    dev_t dev;
    ino_t ino;
};

struct write_reg {
    bool active;
    // To be handed out: epoll reported room, or the file is always writable.
    bool queued;
    // epoll refuses the file (a regular file): a write never waits for it.
    bool always;
    // EPOLLERR or EPOLLHUP on the latest report: no reader, or a failure.
    bool eof;
    int fd;
    uint32_t gen;
    unsigned short flags;
    void *udata;
    dev_t dev;
    ino_t ino;
};

struct timer_reg {
    bool active;
    // The timerfd outlives its registration, ready for the next one: procward
    // arms a timer per cycle.
    int fd;
    uintptr_t ident;
    unsigned short flags;
    unsigned int fflags;
    int64_t data;
    void *udata;
    uint64_t fired;
};

// Widest first: a queue holds one of these per signal number.
struct signal_reg {
    int64_t count;
    void *udata;
    // The NOTE_SIGNAL_* origins of the arrivals counted.
    unsigned int origins;
    unsigned short flags;
    bool active;
};

struct queue {
    bool used;
    int epfd;
    int sigfd;
    sigset_t watched;
    uint32_t next_gen;
    int signals_pending;
    int timers_pending;
    read_reg reads[READ_MAX];
    write_reg writes[WRITE_MAX];
    int writes_queued;
    // Where the next hand-out of writes starts, so none starves the others.
    int write_next;
    timer_reg timers[TIMER_MAX];
    signal_reg signals[_NSIG];
    uint8_t ring[READ_MAX];
    int ring_head;
    int ring_len;
};

queue queues[KQUEUE_MAX];

uint64_t make_tag(uint64_t kind, int index, uint32_t gen)
{
    return TAG_MAGIC | kind << 40 | static_cast<uint64_t>(index) << 32 | gen;
}

uint64_t tag_kind(uint64_t tag)
{
    return (tag >> 40) & 0xff;
}

int tag_index(uint64_t tag)
{
    return static_cast<int>((tag >> 32) & 0xff);
}

uint32_t tag_gen(uint64_t tag)
{
    return static_cast<uint32_t>(tag);
}

// The epoll descriptor's inode is shared by every epoll set, so identity is
// proven by the queue's own signalfd being a member of the set.
bool queue_alive(queue *q)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = make_tag(KIND_SIGNAL, 0, 0);
    return epoll_ctl(q->epfd, EPOLL_CTL_MOD, q->sigfd, &ev) == 0;
}

// Only the queue's own descriptors are closed: its epoll number is already
// gone or belongs to someone else.
void release_queue(queue *q)
{
    close(q->sigfd);
    for (auto &t : q->timers) {
        if (t.fd >= 0)
            close(t.fd);
    }
    q->used = false;
}

queue *find_queue(int kq)
{
    if (kq < 0)
        return nullptr;
    for (auto &q : queues) {
        if (q.used && q.epfd == kq)
            return &q;
    }
    return nullptr;
}

template <typename Reg>
bool same_file(const Reg &r, const struct stat &st)
{
    return r.dev == st.st_dev && r.ino == st.st_ino;
}

// epoll_ctl, 0 or the errno. The same file under the same number can still
// be in the set when it was closed and brought back while a copy elsewhere
// kept it open: an add then modifies.
int epoll_watch(int epfd, int op, int fd, struct epoll_event *ev)
{
    int rc = epoll_ctl(epfd, op, fd, ev);
    if (rc < 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        rc = epoll_ctl(epfd, EPOLL_CTL_MOD, fd, ev);
    return rc < 0 ? errno : 0;
}

// The slot of regs that holds descriptor ident, or -1.
template <typename Reg, int N>
int registered(const Reg (&regs)[N], uintptr_t ident)
{
    for (int i = 0; i < N; i++) {
        if (regs[i].active && static_cast<uintptr_t>(regs[i].fd) == ident)
            return i;
    }
    return -1;
}

// The descriptor still holds the file it was registered with.
template <typename Reg>
bool still_holds(const Reg &r)
{
    struct stat st;
    return fstat(r.fd, &st) == 0 && same_file(r, st);
}

// A free slot of regs, or -1 when all are taken even after those whose
// descriptor no longer holds its file have been forgotten.
template <typename Reg, int N>
int free_slot(queue *q, Reg (&regs)[N], void (*forget)(queue *, int))
{
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; pass == 1 && i < N; i++) {
            if (regs[i].active && !still_holds(regs[i]))
                forget(q, i);
        }
        for (int i = 0; i < N; i++) {
            if (!regs[i].active)
                return i;
        }
    }
    return -1;
}

// Slot r made a fresh registration of fd for change c, under a generation of
// its own so that events of what the slot held before are told apart.
template <typename Reg>
Reg &claim(queue *q, Reg &r, int fd, const struct kevent &c, const struct stat &st)
{
    if (++q->next_gen == 0)
        q->next_gen = 1;
    r = Reg{};
    r.fd = fd;
    r.gen = q->next_gen;
    r.flags = c.flags & REPORTED_FLAGS;
    r.udata = c.udata;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    return r;
}


void ring_push(queue *q, int index)
{
    q->ring[(q->ring_head + q->ring_len) % READ_MAX] = static_cast<uint8_t>(index);
    q->ring_len++;
    q->reads[index].queued = true;
}

int ring_pop(queue *q)
{
    int index = q->ring[q->ring_head];
    q->ring_head = (q->ring_head + 1) % READ_MAX;
    q->ring_len--;
    q->reads[index].queued = false;
    return index;
}

void ring_remove(queue *q, int index)
{
    int len = q->ring_len;
    int kept = 0;
    for (int i = 0; i < len; i++) {
        uint8_t at = q->ring[(q->ring_head + i) % READ_MAX];
        if (at != index)
            q->ring[(q->ring_head + kept++) % READ_MAX] = at;
    }
    q->ring_len = kept;
    q->reads[index].queued = false;
}

// The epoll item may outlive this if another process holds the file: its
// events then carry a generation no registration has, and are dropped.
void forget_read(queue *q, int index)
{
    if (q->reads[index].queued)
        ring_remove(q, index);
    q->reads[index].active = false;
}

void drop_read(queue *q, int index)
{
    epoll_ctl(q->epfd, EPOLL_CTL_DEL, q->reads[index].fd, nullptr);
    forget_read(q, index);
}

// The epoll item of a registration in slot index, added or modified: 0 or
// the errno. Level-triggered registrations are one-shot in epoll and re-armed
// when handed out; the re-arm also proves the number still holds the file,
// and an item left behind by a closed number falls silent after one event.
template <typename Reg>
int watch(queue *q, const Reg &r, uint32_t ready, uint64_t kind, int index, int op)
{
    struct epoll_event ev = {};
    if (r.flags & EV_CLEAR)
        ev.events = ready | EPOLLET | ((r.flags & EV_ONESHOT) ? uint32_t{EPOLLONESHOT} : 0u);
    else
        ev.events = ready | EPOLLONESHOT;
    ev.data.u64 = make_tag(kind, index, r.gen);
    return epoll_watch(q->epfd, op, r.fd, &ev);
}

int watch_read(queue *q, int index, int op)
{
    return watch(q, q->reads[index], EPOLLIN, KIND_READ, index, op);
}

int add_read(queue *q, const struct kevent &c)
{
    if (c.ident > INT_MAX)
        return EBADF;
    int fd = static_cast<int>(c.ident);
    struct stat st;
    if (fstat(fd, &st) < 0)
        return errno;
    int index = registered(q->reads, c.ident);
    if (index >= 0 && same_file(q->reads[index], st)) {
        read_reg &r = q->reads[index];
        r.flags = c.flags & REPORTED_FLAGS;
        r.udata = c.udata;
        return watch_read(q, index, EPOLL_CTL_MOD);
    }
    if (index >= 0)
        drop_read(q, index);
    index = free_slot(q, q->reads, forget_read);
    if (index < 0)
        return ENOMEM;
    read_reg &r = claim(q, q->reads[index], fd, c, st);
    r.socket = S_ISSOCK(st.st_mode);
    int err = watch_read(q, index, EPOLL_CTL_ADD);
    if (err)
        return err;
    r.active = true;
    return 0;
}

// EV_DELETE of the registration of c.ident in regs.
template <typename Reg, int N>
int delete_registered(queue *q, Reg (&regs)[N], const struct kevent &c, void (*drop)(queue *, int))
{
    int index = registered(regs, c.ident);
    if (index < 0)
        return ENOENT;
    drop(q, index);
    return 0;
}

unsigned int signal_origin(int32_t code)
{
    if (code == SI_KERNEL)
        return NOTE_SIGNAL_KERNEL;
    if (code == SI_USER || code == SI_QUEUE || code == SI_TKILL)
        return NOTE_SIGNAL_USER;
    return 0;
}

void queue_write(queue *q, write_reg &w)
{
    if (!w.queued)
        q->writes_queued++;
    w.queued = true;
}

void unqueue_write(queue *q, write_reg &w)
{
    if (w.queued)
        q->writes_queued--;
    w.queued = false;
}

void forget_write(queue *q, int index)
{
    unqueue_write(q, q->writes[index]);
    q->writes[index].active = false;
}

void drop_write(queue *q, int index)
{
    if (!q->writes[index].always)
        epoll_ctl(q->epfd, EPOLL_CTL_DEL, q->writes[index].fd, nullptr);
    forget_write(q, index);
}

int watch_write(queue *q, int index, int op)
{
    return watch(q, q->writes[index], EPOLLOUT, KIND_WRITE, index, op);
}

int add_write(queue *q, const struct kevent &c)
{
    if (c.ident > INT_MAX)
        return EBADF;
    int fd = static_cast<int>(c.ident);
    struct stat st;
    if (fstat(fd, &st) < 0)
        return errno;
    // epoll holds one item per descriptor and file.
    for (const read_reg &r : q->reads) {
        if (r.active && r.fd == fd && same_file(r, st))
            return EEXIST;
    }
    int index = registered(q->writes, c.ident);
    if (index >= 0 && same_file(q->writes[index], st)) {
        write_reg &w = q->writes[index];
        w.flags = c.flags & REPORTED_FLAGS;
        w.udata = c.udata;
        if (w.always) {
            queue_write(q, w);
            return 0;
        }
        return watch_write(q, index, EPOLL_CTL_MOD);
    }
    if (index >= 0)
        drop_write(q, index);
    index = free_slot(q, q->writes, forget_write);
    if (index < 0)
        return ENOMEM;
    write_reg &w = claim(q, q->writes[index], fd, c, st);
    int err = watch_write(q, index, EPOLL_CTL_ADD);
    if (err == EPERM) {
        w.always = true;
        queue_write(q, w);
    } else if (err) {
        return err;
    }
    w.active = true;
    return 0;
}

void drain_signals(queue *q)
{
    struct signalfd_siginfo info[SIGINFO_BATCH];
    for (;;) {
        ssize_t n = read(q->sigfd, info, sizeof info);
        if (n <= 0)
            return;
        int count = static_cast<int>(n / sizeof info[0]);
        for (int i = 0; i < count; i++) {
            unsigned sig = info[i].ssi_signo;
            if (sig >= _NSIG || !q->signals[sig].active)
                continue;
            if (q->signals[sig].count++ == 0)
                q->signals_pending++;
            q->signals[sig].origins |= signal_origin(info[i].ssi_code);
        }
        if (count < SIGINFO_BATCH)
            return;
    }
}

int set_signal_mask(queue *q)
{
    return signalfd(q->sigfd, &q->watched, 0) < 0 ? errno : 0;
}

int add_signal(queue *q, const struct kevent &c)
{
    if (c.ident == 0 || c.ident >= _NSIG || c.ident == SIGKILL || c.ident == SIGSTOP)
        return EINVAL;
    int sig = static_cast<int>(c.ident);
    signal_reg &s = q->signals[sig];
    s.flags = c.flags & REPORTED_FLAGS;
    s.udata = c.udata;
    if (s.active)
        return 0;
    // Blocked before the signalfd watches it: Linux discards an ignored
    // signal that is not blocked, and a blocked one waits for the signalfd.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    if (sigprocmask(SIG_BLOCK, &one, nullptr) < 0)
        return errno;
    sigaddset(&q->watched, sig);
    int err = set_signal_mask(q);
    if (err) {
        sigdelset(&q->watched, sig);
        return err;
    }
    s.active = true;
    s.count = 0;
    s.origins = 0;
    // Picks up an arrival pending from before the registration.
    drain_signals(q);
    return 0;
}

int delete_signal(queue *q, int sig)
{
    signal_reg &s = q->signals[sig];
    if (!s.active)
        return ENOENT;
    s.active = false;
    if (s.count > 0)
        q->signals_pending--;
    s.count = 0;
    s.origins = 0;
    sigdelset(&q->watched, sig);
    return set_signal_mask(q);
}

int timer_value(const struct kevent &c, struct itimerspec *its)
{
    if (c.data < 0 || (c.fflags & ~NOTE_SECONDS))
        return EINVAL;
    struct timespec v = {};
    int64_t seconds = (c.fflags & NOTE_SECONDS) ? c.data : c.data / 1000;
    if (!(c.fflags & NOTE_SECONDS))
        v.tv_nsec = static_cast<long>(c.data % 1000) * 1000000;
    v.tv_sec = static_cast<time_t>(seconds < TIMER_SECONDS_MAX ? seconds : TIMER_SECONDS_MAX);
    // A zero value would disarm the timerfd instead of firing at once.
    if (v.tv_sec == 0 && v.tv_nsec == 0)
        v.tv_nsec = 1;
    its->it_value = v;
    its->it_interval = (c.flags & EV_ONESHOT) ? timespec{} : v;
    return 0;
}

void clear_fired(queue *q, timer_reg &t)
{
    if (t.fired > 0)
        q->timers_pending--;
    t.fired = 0;
}

int add_timer(queue *q, const struct kevent &c)
{
    struct itimerspec its = {};
    int err = timer_value(c, &its);
    if (err)
        return err;
    int index = -1;
    for (int i = 0; i < TIMER_MAX; i++) {
        if (q->timers[i].active && q->timers[i].ident == c.ident)
            index = i;
    }
    for (int i = 0; i < TIMER_MAX && index < 0; i++) {
        if (!q->timers[i].active && q->timers[i].fd >= 0)
            index = i;
    }
    for (int i = 0; i < TIMER_MAX && index < 0; i++) {
        if (!q->timers[i].active)
            index = i;
    }
    if (index < 0)
        return ENOMEM;
    timer_reg &t = q->timers[index];
    if (t.fd < 0) {
        t.fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (t.fd < 0)
            return errno;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = make_tag(KIND_TIMER, index, 0);
        if (epoll_ctl(q->epfd, EPOLL_CTL_ADD, t.fd, &ev) < 0) {
            err = errno;
            close(t.fd);
            t.fd = -1;
            return err;
        }
    }
    // Setting the time also discards expirations of the previous arming.
    if (timerfd_settime(t.fd, 0, &its, nullptr) < 0)
        return errno;
    clear_fired(q, t);
    t.active = true;
    t.ident = c.ident;
    t.flags = c.flags & REPORTED_FLAGS;
    t.fflags = c.fflags;
    t.data = c.data;
    t.udata = c.udata;
    return 0;
}

int delete_timer(queue *q, const struct kevent &c)
{
    for (auto &t : q->timers) {
        if (t.active && t.ident == c.ident) {
            struct itimerspec off = {};
            timerfd_settime(t.fd, 0, &off, nullptr);
            clear_fired(q, t);
            t.active = false;
            return 0;
        }
    }
    return ENOENT;
}

int apply_change(queue *q, const struct kevent &c)
{
    bool add = c.flags & EV_ADD;
    bool del = c.flags & EV_DELETE;
    if (add == del)
        return EINVAL;
    switch (c.filter) {
    case EVFILT_READ:
        return add ? add_read(q, c) : delete_registered(q, q->reads, c, drop_read);
    case EVFILT_WRITE:
        return add ? add_write(q, c) : delete_registered(q, q->writes, c, drop_write);
    case EVFILT_SIGNAL:
        if (!add && (c.ident == 0 || c.ident >= _NSIG))
            return EINVAL;
        return add ? add_signal(q, c) : delete_signal(q, static_cast<int>(c.ident));
    case EVFILT_TIMER:
        return add ? add_timer(q, c) : delete_timer(q, c);
    default:
        return EINVAL;
    }
}

void absorb_timer(queue *q, int index)
{
    if (index >= TIMER_MAX)
        return;
    timer_reg &t = q->timers[index];
    uint64_t expirations;
    if (read(t.fd, &expirations, sizeof expirations) != sizeof expirations || !t.active)
        return;
    if (t.fired == 0)
        q->timers_pending++;
    t.fired += expirations;
}

void absorb_read(queue *q, int index, uint32_t gen, uint32_t events)
{
    if (index >= READ_MAX)
        return;
    read_reg &r = q->reads[index];
    if (!r.active || r.gen != gen)
        return;
    r.hup = events & (EPOLLHUP | EPOLLERR);
    if (!r.hup) {
        // A FIFO can gain a writer again; its next hang-up is a new end.
        r.eof_reported = false;
        r.checked = false;
    }
    if (!r.queued)
        ring_push(q, index);
}

void absorb_write(queue *q, int index, uint32_t gen, uint32_t events)
{
    if (index >= WRITE_MAX)
        return;
    write_reg &w = q->writes[index];
    if (!w.active || w.gen != gen)
        return;
    w.eof = events & (EPOLLERR | EPOLLHUP);
    queue_write(q, w);
}

// Returns false when an event cannot belong to this queue's epoll set.
bool absorb(queue *q, const struct epoll_event *evs, int n)
{
    bool ours = true;
    for (int i = 0; i < n; i++) {
        uint64_t tag = evs[i].data.u64;
        if ((tag & TAG_MAGIC_MASK) != TAG_MAGIC) {
            ours = false;
            continue;
        }
        switch (tag_kind(tag)) {
        case KIND_SIGNAL:
            drain_signals(q);
            break;
        case KIND_TIMER:
            absorb_timer(q, tag_index(tag));
            break;
        case KIND_READ:
            absorb_read(q, tag_index(tag), tag_gen(tag), evs[i].events);
            break;
        case KIND_WRITE:
            absorb_write(q, tag_index(tag), tag_gen(tag), evs[i].events);
            break;
        default:
            ours = false;
        }
    }
    return ours;
}

void fill(struct kevent *ev, uintptr_t ident, short filter, unsigned short flags, unsigned int fflags,
          int64_t data, void *udata)
{
    *ev = {};
    ev->ident = ident;
    ev->filter = filter;
    ev->flags = flags;
    ev->fflags = fflags;
    ev->data = data;
    ev->udata = udata;
}

int hand_out_signals(queue *q, struct kevent *events, int room)
{
    int k = 0;
    for (int sig = 1; sig < _NSIG && k < room && q->signals_pending > 0; sig++) {
        signal_reg &s = q->signals[sig];
        if (!s.active || s.count == 0)
            continue;
        fill(&events[k++], sig, EVFILT_SIGNAL, s.flags, s.origins, s.count, s.udata);
        s.count = 0;
        s.origins = 0;
        q->signals_pending--;
        if (s.flags & EV_ONESHOT)
            delete_signal(q, sig);
    }
    return k;
}

int hand_out_timers(queue *q, struct kevent *events, int room)
{
    int k = 0;
    for (int i = 0; i < TIMER_MAX && k < room && q->timers_pending > 0; i++) {
        timer_reg &t = q->timers[i];
        if (!t.active || t.fired == 0)
            continue;
        fill(&events[k++], t.ident, EVFILT_TIMER, t.flags, 0, static_cast<int64_t>(t.fired), t.udata);
        clear_fired(q, t);
        // A one-shot timerfd has disarmed itself; it stays for the next timer.
        if (t.flags & EV_ONESHOT)
            t.active = false;
    }
    return k;
}

// Returns whether an event was written; a registration whose descriptor was
// closed or now holds another file is forgotten instead.
bool hand_out_read(queue *q, int index, struct kevent *ev)
{
    read_reg &r = q->reads[index];
    int bytes = 0;
    if (ioctl(r.fd, FIONREAD, &bytes) < 0) {
        forget_read(q, index);
        return false;
    }
    bool clear = r.flags & EV_CLEAR;
    if (!clear) {
        if (watch_read(q, index, EPOLL_CTL_MOD) != 0) {
            forget_read(q, index);
            return false;
        }
    } else if (r.hup && !r.checked) {
        if (!still_holds(r)) {
            forget_read(q, index);
            return false;
        }
        r.checked = true;
    }
    bool readable = bytes > 0;
    if (!readable && r.socket) {
        struct pollfd p = {r.fd, POLLIN, 0};
        readable = poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    if (readable) {
        fill(ev, r.fd, EVFILT_READ, r.flags, 0, bytes, r.udata);
        // No edge follows the hang-up, so the rest is offered again until
        // read, and the end of file after it.
        if (clear && r.hup && !(r.flags & EV_ONESHOT))
            ring_push(q, index);
    } else if (r.hup && !(clear && r.eof_reported)) {
        fill(ev, r.fd, EVFILT_READ, r.flags | EV_EOF, 0, 0, r.udata);
        r.eof_reported = true;
    } else {
        return false;
    }
    if (r.flags & EV_ONESHOT)
        drop_read(q, index);
    return true;
}

// Returns whether an event was written; a registration whose descriptor was
// closed or now holds another file is forgotten instead.
bool hand_out_write(queue *q, int index, struct kevent *ev)
{
    write_reg &w = q->writes[index];
    bool level = !(w.flags & EV_CLEAR);
    // Re-arming proves the number still holds the file; without a re-arm it
    // is looked at.
    bool held = level && !w.always ? watch_write(q, index, EPOLL_CTL_MOD) == 0 : still_holds(w);
    if (!held) {
        forget_write(q, index);
        return false;
    }
    fill(ev, w.fd, EVFILT_WRITE, w.flags | (w.eof ? EV_EOF : 0), 0, 0, w.udata);
    // A file that is always writable stays queued while level-triggered.
    if (!(w.always && level))
        unqueue_write(q, w);
    if (w.flags & EV_ONESHOT)
        drop_write(q, index);
    return true;
}

int hand_out_writes(queue *q, struct kevent *events, int room)
{
    int k = 0;
    int start = q->write_next;
    for (int n = 0; n < WRITE_MAX && k < room && q->writes_queued > 0; n++) {
        int i = (start + n) % WRITE_MAX;
        if (q->writes[i].active && q->writes[i].queued && hand_out_write(q, i, &events[k])) {
            k++;
            q->write_next = (i + 1) % WRITE_MAX;
        }
    }
    return k;
}

int hand_out(queue *q, struct kevent *events, int nevents)
{
    int k = hand_out_signals(q, events, nevents);
    k += hand_out_timers(q, events + k, nevents - k);
    k += hand_out_writes(q, events + k, nevents - k);
    // Only what was queued on entry: a registration offered again after its
    // hang-up waits for the next call.
    for (int left = q->ring_len; left > 0 && k < nevents; left--) {
        if (hand_out_read(q, ring_pop(q), &events[k]))
            k++;
    }
    return k;
}

// Milliseconds, rounded up so as never to be early; -1 without limit.
int64_t timeout_ms(const struct timespec *ts)
{
    if (!ts || ts->tv_sec > WAIT_SECONDS_MAX)
        return -1;
    return static_cast<int64_t>(ts->tv_sec) * 1000 + (ts->tv_nsec + 999999) / 1000000;
}

// epoll_wait takes an int: a longer wait is waited in turns.
int epoll_wait_ms(int64_t ms)
{
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int64_t now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int stale_queue(queue *q)
{
    release_queue(q);
    errno = EBADF;
    return -1;
}

int wait_events(queue *q, struct kevent *events, int nevents, const struct timespec *timeout)
{
    int64_t ms = timeout_ms(timeout);
    int64_t deadline = ms > 0 ? now_ms() + ms : 0;
    int wait = epoll_wait_ms(ms);
    for (;;) {
        if (q->signals_pending == 0 && q->timers_pending == 0) {
            // A non-empty ring still polls, so a signal is never queued
            // behind pipes that keep being ready.
            struct epoll_event evs[EPOLL_BATCH];
            bool ready = q->ring_len > 0 || q->writes_queued > 0;
            int n = epoll_wait(q->epfd, evs, EPOLL_BATCH, ready ? 0 : wait);
            if (n < 0) {
                if (errno != EINTR && !queue_alive(q))
                    return stale_queue(q);
                return -1;
            }
            if (!absorb(q, evs, n) && !queue_alive(q))
                return stale_queue(q);
        }
        int k = hand_out(q, events, nevents);
        if (k > 0 || ms == 0)
            return k;
        if (ms > 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return 0;
            wait = epoll_wait_ms(left);
        }
    }
}

} // namespace

int kqueuex(int flags)
{
    if (flags & ~KQUEUE_CLOEXEC) {
        errno = EINVAL;
        return -1;
    }
    int epfd = epoll_create1((flags & KQUEUE_CLOEXEC) ? EPOLL_CLOEXEC : 0);
    if (epfd < 0)
        return -1;
    // A queue whose number was closed is noticed here at the latest, so its
    // own descriptors do not pile up.
    queue *q = nullptr;
    for (auto &slot : queues) {
        if (slot.used && (slot.epfd == epfd || !queue_alive(&slot)))
            release_queue(&slot);
        if (!slot.used && !q)
            q = &slot;
    }
    if (!q) {
        close(epfd);
        errno = EMFILE;
        return -1;
    }
    *q = queue{};
    sigemptyset(&q->watched);
    q->sigfd = signalfd(-1, &q->watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (q->sigfd < 0) {
        int err = errno;
        close(epfd);
        errno = err;
        return -1;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = make_tag(KIND_SIGNAL, 0, 0);
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, q->sigfd, &ev) < 0) {
        int err = errno;
        close(q->sigfd);
        close(epfd);
        errno = err;
        return -1;
    }
    for (auto &t : q->timers)
        t.fd = -1;
    q->epfd = epfd;
    q->used = true;
    return epfd;
}

int kevent(int kq, const struct kevent *changelist, int nchanges, struct kevent *eventlist, int nevents,
           const struct timespec *timeout)
{
    if (nchanges < 0 || nevents < 0 || (nchanges > 0 && !changelist) || (nevents > 0 && !eventlist) ||
        (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000))) {
        errno = EINVAL;
        return -1;
    }
    queue *q = find_queue(kq);
    if (!q) {
        errno = EBADF;
        return -1;
    }
    if (nchanges > 0 && !queue_alive(q))
        return stale_queue(q);
    int errors = 0;
    for (int i = 0; i < nchanges; i++) {
        int err = apply_change(q, changelist[i]);
        if (err == 0)
            continue;
        if (errors == nevents) {
            errno = err;
            return -1;
        }
        eventlist[errors] = changelist[i];
        eventlist[errors].flags = EV_ERROR;
        eventlist[errors].data = err;
        errors++;
    }
    // As on BSD, reported errors are returned at once, without waiting.
    if (errors > 0 || nevents == 0)
        return errors;
    return wait_events(q, eventlist, nevents, timeout);
}
