#include "procward/events.h"

#include "host/event_queue.h"
#include "host/resident.h"
#include "procward/exit_status.h"

#include <err.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int SUPERVISED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};
// With --forward-signals; SIGHUP as well unless it reopens the output file.
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
// Taken by a foreground supervisor: a terminal's interrupt and quit keys.
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGQUIT};

void set_event(struct kevent *event, uintptr_t ident, short filter, unsigned short flags)
{
    *event = {};
    event->ident = ident;
    event->filter = filter;
    event->flags = flags;
}

void register_signal(int kq, int sig)
{
    struct kevent event;
    set_event(&event, static_cast<uintptr_t>(sig), EVFILT_SIGNAL, EV_ADD);
    if (kevent(kq, &event, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register kevent");
}

// A timer of `data` in the unit of fflags (milliseconds by default).
void add_timer(int kq, uintptr_t ident, unsigned short flags, unsigned int fflags, int64_t data)
{
    struct kevent timer;
    set_event(&timer, ident, EVFILT_TIMER, flags);
    timer.fflags = fflags;
    timer.data = data;
    if (kevent(kq, &timer, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register timer");
}

} // namespace

namespace {

// In the foreground the terminal's interrupt and quit are taken: left at
// their default action these would end the supervisor with the child left
// running, or, in the first process of a PID namespace, be dropped. One that
// procward was started with ignored stays so, as a shell leaves them for a
// job it runs in the background.
bool interrupt_taken(const struct supervisor_state *state, int sig)
{
    struct sigaction inherited;
    return state->foreground && !(sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN);
}

// What the queue takes beside SUPERVISED_SIGNALS. The forwarded signals only
// when asked for: the queue blocks what it watches, and a supervisor without
// the option keeps today's dispositions of these.
sigset_t queued_signals(const struct supervisor_state *state)
{
    sigset_t queued;
    sigemptyset(&queued);
    if (state->forward_signals)
        for (int sig : FORWARDED_SIGNALS)
            sigaddset(&queued, sig);
    for (int sig : INTERRUPT_SIGNALS)
        if (interrupt_taken(state, sig))
            sigaddset(&queued, sig);
    return queued;
}

} // namespace

void hold_queued_signals(const struct supervisor_state *state)
{
    sigset_t held = queued_signals(state);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void open_event_queue(struct supervisor_state *state)
{
    int kq = kqueuex(KQUEUE_CLOEXEC);
    if (kq == -1)
        err(STATUS_FAILURE, "kqueue");
    for (int sig : SUPERVISED_SIGNALS)
        register_signal(kq, sig);
    sigset_t queued = queued_signals(state);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&queued, sig) == 1)
            register_signal(kq, sig);
    for (int sig : INTERRUPT_SIGNALS)
        if (interrupt_taken(state, sig))
            state->interrupt_signals |= 1u << sig;
    state->kq_fd = kq;
}

bool signal_forwarded(const struct supervisor_state *state, uintptr_t sig)
{
    if (!state->forward_signals)
        return false;
    if (sig == SIGHUP)
        return !state->reopen_on_sighup;
    for (int each : FORWARDED_SIGNALS)
        if (sig == static_cast<uintptr_t>(each))
            return true;
    return false;
}

bool interrupt_signal(const struct supervisor_state *state, uintptr_t sig)
{
    return sig > 0 && sig < 32 && (state->interrupt_signals & (1u << sig)) != 0;
}

bool take_event(struct supervisor_state *state, struct kevent *event, const struct timespec *timeout)
{
    int n = kevent(state->kq_fd, nullptr, 0, event, 1, timeout);
    if (n == -1 && errno != EINTR)
        err(STATUS_FAILURE, state->run_mode == MODE_RESTART_WAIT ? "kevent" : "kevent wait");
    if (n <= 0)
        return false;
    if (event->flags & EV_ERROR)
        errx(STATUS_FAILURE, "Event error: %s", strerror(static_cast<int>(event->data)));
    return true;
}

void next_event(struct supervisor_state *state, struct kevent *event)
{
    // A wait without end may be a long rest: the pages that start-up or the
    // latest burst of work touched are given back first.
    resident_rest();
    while (!take_event(state, event, nullptr)) {
    }
}

bool event_waiting(struct supervisor_state *state, struct kevent *event)
{
    const struct timespec zero = {0, 0};
    return take_event(state, event, &zero) &&
           (event->filter != EVFILT_READ || event->ident != static_cast<uintptr_t>(state->pipe_rd));
}

void watch_readable(struct supervisor_state *state, int fd, bool watch)
{
    struct kevent change;
    set_event(&change, static_cast<uintptr_t>(fd), EVFILT_READ, watch ? EV_ADD | EV_CLEAR : EV_DELETE);
    // Added again, the registration reports bytes already waiting.
    if (kevent(state->kq_fd, &change, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register kevent");
}

void watch_writable(struct supervisor_state *state, int fd, bool watch)
{
    struct kevent change;
    set_event(&change, static_cast<uintptr_t>(fd), EVFILT_WRITE, watch ? EV_ADD : EV_DELETE);
    if (kevent(state->kq_fd, &change, 1, nullptr, 0, nullptr) == -1 && watch)
        err(STATUS_FAILURE, "failed to register kevent");
}

void arm_timer(struct supervisor_state *state, uintptr_t ident, int64_t secs)
{
    add_timer(state->kq_fd, ident, EV_ADD | EV_ONESHOT, NOTE_SECONDS, secs);
}

void arm_timer_ms(struct supervisor_state *state, uintptr_t ident, int64_t msecs)
{
    add_timer(state->kq_fd, ident, EV_ADD | EV_ONESHOT, 0, msecs);
}

void arm_repeating_timer(struct supervisor_state *state, uintptr_t ident, int64_t msecs)
{
    add_timer(state->kq_fd, ident, EV_ADD, 0, msecs);
}

void disarm_timer(struct supervisor_state *state, uintptr_t ident)
{
    struct kevent timer;
    set_event(&timer, ident, EVFILT_TIMER, EV_DELETE);
    (void)kevent(state->kq_fd, &timer, 1, nullptr, 0, nullptr);
}
