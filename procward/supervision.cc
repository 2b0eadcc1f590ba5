#include "procward/supervision.h"

#include "host/event_queue.h"
#include "host/oom_protect.h"
#include "host/pidfile.h"
#include "host/proctitle.h"
#include "host/reaper.h"
#include "procward/command_launch.h"
#include "procward/exit_status.h"
#include "procward/output_relay.h"
#include "procward/restart_wait.h"
#include "procward/start_up.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int SUPERVISED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};
// With --forward-signals; SIGHUP as well unless it reopens the output file.
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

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

// One event of the queue, waiting at most *timeout (without limit when it
// is null); false when none came. Fatal failures end the process.
bool take_event(struct supervisor_state *state, struct kevent *event, const struct timespec *timeout)
{
    int n = kevent(state->kq_fd, nullptr, 0, event, 1, timeout);
    if (n == -1 && errno != EINTR)
        err(STATUS_FAILURE, "kevent wait");
    if (n <= 0)
        return false;
    if (event->flags & EV_ERROR)
        errx(STATUS_FAILURE, "Event error: %s", strerror(static_cast<int>(event->data)));
    return true;
}

void next_event(struct supervisor_state *state, struct kevent *event)
{
    while (!take_event(state, event, nullptr)) {
    }
}

// Reads between two looks at the queue while the pipe stays full: often
// enough that a stop or a reopen is taken within a blink during a flood, rare
// enough to cost nothing beside the reads.
constexpr int ROUNDS_PER_LOOK = 16;

// A writer that floods the pipe line by line makes a relay that reads each
// few lines as they come pay two system calls for them, and each of its
// writes pay for the queue's watch of the pipe. So after a read that empties
// the pipe, the relay pauses this long and reads again: while that read
// finds bytes (many lines per pause), the writer floods, and the queue's
// watch is lifted until a read after a pause finds none. A line waits at
// most this long (and the timer's slack) more than it would without.
constexpr long FLOOD_PAUSE_NS = 100000;

// Room for what a flooding writer adds while the relay pauses, so that the
// writer is not held up, yet little enough that the pipe's pages stay in the
// cache (four times the default measured best; a mebibyte costs CPU).
constexpr int PIPE_SIZE = 256 << 10;

// A read after a pause that finds nothing means a burst has ended; the next
// emptying reads then go straight to the queue, their number doubling up to
// this while such reads keep finding nothing, so a steady trickle of lines
// is not paused for.
constexpr int PROBE_SKIP_MAX = 64;

// How a relay of the pipe ended.
constexpr int PIPE_EMPTY = 0;  // the next write makes a new read event
constexpr int PIPE_END = 1;    // end of file, or a read error
constexpr int PIPE_EVENT = 2;  // an event waits to be handled; bytes may too

// An event other than a read taken from the queue without waiting, if one is
// there. Signals and timers are handed out before reads, so a read event
// means none is; it is dropped, the relay is reading anyway.
bool event_waiting(struct supervisor_state *state, struct kevent *event)
{
    const struct timespec zero = {0, 0};
    return take_event(state, event, &zero) && event->filter != EVFILT_READ;
}

void watch_pipe(struct supervisor_state *state, bool watch)
{
    if (state->pipe_watched == watch)
        return;
    struct kevent change;
    set_event(&change, static_cast<uintptr_t>(state->pipe_rd), EVFILT_READ,
              watch ? EV_ADD | EV_CLEAR : EV_DELETE);
    // Added again, the registration reports bytes already waiting.
    if (kevent(state->kq_fd, &change, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register kevent");
    state->pipe_watched = watch;
}

// Nothing waits in the pipe: the queue must see the next write.
int pipe_idle(struct supervisor_state *state)
{
    watch_pipe(state, true);
    return PIPE_EMPTY;
}

// The read registration is edge-triggered, and a writer inside one long
// write() that refills the pipe as it is read makes no new edge while the
// pipe never empties: so read until it is empty, and only then wait. One
// listen_child per read; the queue is looked at between rounds.
int relay_pipe(struct supervisor_state *state, struct kevent *event)
{
    bool after_pause = false;
    for (int round = 1;; round++) {
        if (!listen_child(state))
            return PIPE_END;
        if (after_pause) {
            if (state->pipe_found_empty) {
                state->probe_skip = state->probe_skip == 0 ? 1 : std::min(2 * state->probe_skip, PROBE_SKIP_MAX);
                return pipe_idle(state);
            }
            state->probe_skip = 0;
            watch_pipe(state, false);
            after_pause = false;
        }
        if (state->pipe_empty) {
            if (state->pipe_found_empty)
                return pipe_idle(state);
            if (state->probes_skipped < state->probe_skip) {
                state->probes_skipped++;
                return pipe_idle(state);
            }
            state->probes_skipped = 0;
            const struct timespec pause = {0, FLOOD_PAUSE_NS};
            nanosleep(&pause, nullptr);
            after_pause = true;
        }
        if (round % ROUNDS_PER_LOOK == 0 && event_waiting(state, event))
            return PIPE_EVENT;
    }
}

// The next event of the queue other than a read, relaying the pipe while it
// may hold bytes: *pipe_busy says so, and a read event sets it (with
// take_eof, also one that reports the end of file). False at the pipe's end,
// without an event.
bool next_event_relaying(struct supervisor_state *state, struct kevent *event, bool *pipe_busy, bool take_eof)
{
    for (;;) {
        if (*pipe_busy) {
            int relayed = relay_pipe(state, event);
            if (relayed == PIPE_EVENT)
                return true;
            *pipe_busy = false;
            if (relayed == PIPE_END)
                return false;
        }
        next_event(state, event);
        if (event->filter != EVFILT_READ)
            return true;
        *pipe_busy = event->data > 0 || (take_eof && (event->flags & EV_EOF));
    }
}

int64_t bytes_held(const struct supervisor_state *state)
{
    int held = 0;
    return ioctl(state->pipe_rd, FIONREAD, &held) == 0 ? held : 0;
}

// A stop does not wait for writers that outlive the child: relay what the
// pipe holds now and emit a partial line as at end of file. Each read asks
// for the free space of line_buf and gets all of it while more is held.
void relay_remaining(struct supervisor_state *state)
{
    for (int64_t held = bytes_held(state); held > 0;) {
        held -= static_cast<int64_t>(LBUF_SIZE - 1 - state->pos);
        if (!listen_child(state) || state->pipe_empty)
            break;
    }
    if (state->pos > 0) {
        do_output(state->line_buf, state->pos, state);
        state->pos = 0;
    }
}

bool forwarded(const struct supervisor_state *state, uintptr_t sig)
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

// Every signal procward sends its child goes through here. A group is
// signalled only while a process of it is known to be there: its id may be
// reused once the last one has been reaped.
void signal_child(struct supervisor_state *state, int sig)
{
    if (state->kill_group) {
        if (state->group_left)
            kill(-state->child_group, sig);
    } else if (state->child_pid > 0) {
        kill(state->child_pid, sig);
    }
}

bool stop_target_left(const struct supervisor_state *state)
{
    return state->child_pid > 0 || state->group_left;
}

void stop_child(struct supervisor_state *state)
{
    signal_child(state, SIGTERM);
    if (state->stop_timeout_secs == 0)
        return;
    struct kevent timer;
    set_event(&timer, STOP_TIMER, EVFILT_TIMER, EV_ADD | EV_ONESHOT);
    timer.fflags = NOTE_SECONDS;
    timer.data = state->stop_timeout_secs;
    if (kevent(state->kq_fd, &timer, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register timer");
    state->stop_timer_armed = true;
}

// A timer left on the queue would fire into the restart wait or the next
// cycle, at a child it was never meant for.
void settle_stop_timer(struct supervisor_state *state)
{
    if (!state->stop_timer_armed || stop_target_left(state))
        return;
    struct kevent timer;
    set_event(&timer, STOP_TIMER, EVFILT_TIMER, EV_DELETE);
    kevent(state->kq_fd, &timer, 1, nullptr, 0, nullptr);
    state->stop_timer_armed = false;
}

// Reaps first, so that only what still runs is killed and reported.
// True when the child itself was reaped now.
bool stop_timer_expired(struct supervisor_state *state)
{
    state->stop_timer_armed = false;
    bool ended = reap_child(state);
    if (stop_target_left(state)) {
        signal_child(state, SIGKILL);
        warnx("child %d did not stop within %d s, sent SIGKILL", state->child_group, state->stop_timeout_secs);
    }
    return ended;
}

// After the child's end, relays the rest of the pipe until its last writer
// has closed it. A process the child left behind may hold the write end for
// long, so the queue is still answered: SIGHUP reopens, and SIGTERM (now or
// before the child ended) ends the drain with what is already there. With
// --kill-group the drain lasts until the child's group is gone as well.
void drain_pipe(struct supervisor_state *state, struct kevent *event, bool stopping)
{
    bool pipe_busy = true;
    bool pipe_open = true;
    for (;;) {
        if (!state->group_left && (stopping || !pipe_open)) {
            if (pipe_open)
                relay_remaining(state);
            return;
        }
        if (pipe_open) {
            pipe_open = next_event_relaying(state, event, &pipe_busy, true);
            if (!pipe_open)
                continue;
        } else {
            // Only the group is waited for now; the pipe has nothing more.
            next_event(state, event);
        }
        switch (event->filter) {
        case EVFILT_READ:
            break;
        case EVFILT_TIMER:
            if (event->ident == STOP_TIMER)
                stop_timer_expired(state);
            break;
        case EVFILT_SIGNAL:
            // Forwarded signals are dropped: the child has been reaped.
            if (event->ident == SIGHUP) {
                reopen_output_file(state);
            } else if (event->ident == SIGCHLD) {
                reap_orphans(state);
                settle_stop_timer(state);
            } else if (event->ident == SIGTERM) {
                state->restart_enabled = false;
                stopping = true;
            }
            break;
        default:
            assert(0 && "Unexpected kevent filter type");
        }
    }
}

void child_ended(struct supervisor_state *state, struct kevent *event)
{
    bool stopping = state->run_mode == MODE_STOPPING;
    state->run_mode = MODE_CHILD_GONE;
    settle_stop_timer(state);
    // What the child left of its group is stopped now: a restart must never
    // run beside it.
    if (!stopping && state->group_left)
        stop_child(state);
    drain_pipe(state, event, stopping);
}

void handle_signal(struct supervisor_state *state, struct kevent *event)
{
    if (forwarded(state, event->ident)) {
        if (state->child_pid > 0)
            signal_child(state, static_cast<int>(event->ident));
        return;
    }
    switch (event->ident) {
    case SIGHUP:
        reopen_output_file(state);
        break;
    case SIGTERM:
        if (state->run_mode == MODE_SUPERVISING) {
            state->run_mode = MODE_STOPPING;
            state->restart_enabled = false;
            stop_child(state);
        }
        break;
    case SIGCHLD:
        if (reap_child(state))
            child_ended(state, event);
        break;
    default:
        break;
    }
}

} // namespace

void supervise(struct supervisor_state *state)
{
    // Inherited as ignored, SIGCHLD would make Linux reap the children
    // itself and report nothing: no cycle would ever end.
    signal(SIGCHLD, SIG_DFL);
    // A reader of standard output that goes away must not end the
    // supervisor and leave the child unsupervised.
    signal(SIGPIPE, SIG_IGN);

    // What the child leaves behind of its group is reparented here, not to
    // init, so that it stays ours to stop and to wait for.
    if (state->kill_group && reaper_acquire() == -1)
        warn("prctl");

    int kq = kqueuex(KQUEUE_CLOEXEC);
    if (kq == -1)
        err(STATUS_FAILURE, "kqueue");
    for (int sig : SUPERVISED_SIGNALS)
        register_signal(kq, sig);
    // Only asked for: the queue blocks what it watches, and a supervisor
    // without the option keeps today's dispositions of these.
    if (state->forward_signals) {
        for (int sig : FORWARDED_SIGNALS)
            register_signal(kq, sig);
    }
    state->kq_fd = kq;

    for (;;) {
        procward_eventloop(state);
        procward_sleep(state);
    }
}

void procward_eventloop(struct supervisor_state *state)
{
    struct kevent event;
    int pipe_fds[2];

    state->run_mode = MODE_SUPERVISING;
    madvise(nullptr, 0, MADV_PROTECT);

    if (pipe(pipe_fds) == -1)
        err(STATUS_FAILURE, "pipe");
    state->pipe_rd = pipe_fds[0];
    state->pipe_wr = pipe_fds[1];
    // Only the supervisor's end: a read must never wait for the child, or a
    // signal would go unanswered until the child writes again. The child's
    // end stays as programs expect it.
    if (fcntl(state->pipe_rd, F_SETFL, O_NONBLOCK) == -1)
        err(STATUS_FAILURE, "fcntl");
    // Best effort: past its share of pipe memory an unprivileged user keeps
    // the default size.
    (void)fcntl(state->pipe_rd, F_SETPIPE_SZ, PIPE_SIZE);

    state->pipe_watched = false;
    watch_pipe(state, true);

    event = {};
    state->child_pid = fork();
    if (state->child_pid == -1) {
        warn("fork");
        close(state->pipe_rd);
        state->pipe_rd = -1;
        close(state->pipe_wr);
        state->pipe_wr = -1;
        state->run_mode = MODE_CHILD_GONE;
        return;
    }
    if (state->child_pid == 0) {
        // Both sides set the group, so that whichever runs first, no signal
        // finds the child still in the supervisor's group.
        if (state->kill_group)
            setpgid(0, 0);
        attach_child_output(state);
        exec_command(state);
    }
    state->child_group = state->child_pid;
    state->group_left = state->kill_group;
    if (state->kill_group)
        setpgid(state->child_pid, state->child_pid);

    close(state->pipe_wr);
    state->pipe_wr = -1;
    setproctitle("%s[%d]", state->title, state->child_pid);
    setbuf(stdout, nullptr);

    bool pipe_busy = false;
    while (state->run_mode != MODE_CHILD_GONE) {
        // An end of file while the child runs is ignored; the drain meets it.
        if (!next_event_relaying(state, &event, &pipe_busy, false))
            continue;
        switch (event.filter) {
        case EVFILT_SIGNAL:
            handle_signal(state, &event);
            break;
        case EVFILT_TIMER:
            if (event.ident == STOP_TIMER && stop_timer_expired(state))
                child_ended(state, &event);
            break;
        default:
            assert(0 && "Unexpected kevent filter type");
        }
    }

    close(state->pipe_rd);
    state->pipe_rd = -1;
    if (state->child_pidfile_handle != nullptr && state->restart_enabled)
        pidfile_truncate(state->child_pidfile_handle);
}

void attach_child_output(struct supervisor_state *state)
{
    close(state->kq_fd);
    // Before any user switch: afterwards the child can no longer write its
    // own score, and the command must stay as killable as without procward.
    madvise_protect_undo();

    if (state->output_mask & 2) {
        if (dup2(state->pipe_wr, STDERR_FILENO) == -1)
            err(STATUS_FAILURE, "dup2");
    }
    if (state->output_mask & 1) {
        if (dup2(state->pipe_wr, STDOUT_FILENO) == -1)
            err(STATUS_FAILURE, "dup2");
    }
    if (state->pipe_wr != STDOUT_FILENO && state->pipe_wr != STDERR_FILENO)
        close(state->pipe_wr);
    close(state->pipe_rd);
}

bool reap_child(struct supervisor_state *state)
{
    bool ended = false;
    int status;

    for (;;) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == -1) {
            if (errno == EINTR)
                continue;
            // Nothing left to collect is no failure: a subreaper is told of
            // orphans that may already have been collected.
            if (errno != ECHILD || state->child_pid > 0)
                warn("waitpid");
            break;
        }
        if (pid == 0)
            break;
        if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            state->last_child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            state->child_pid = -1;
            ended = true;
        }
    }
    // Asked right after the reaping: a group id is safe to signal only
    // while one of its processes is known to be there.
    if (state->group_left && state->child_pid <= 0)
        state->group_left = process_group_running(state->child_group);
    return ended;
}

void reap_orphans(struct supervisor_state *state)
{
    assert(state->child_pid == -1);
    // No child of ours runs: all reap_child can find is what was handed over.
    (void)reap_child(state);
}

void reopen_output_file(struct supervisor_state *state)
{
    if (!state->reopen_on_sighup || state->output_file_fd < 0)
        return;
    // A FIFO without a reader would hold the open, and the supervisor with
    // it, until one comes: such an open fails at once instead. The writes
    // stay blocking, so a slow reader slows the relay and loses nothing.
    int fd = open_output_file(state, O_NONBLOCK);
    if (fd != -1 && fcntl(fd, F_SETFL, O_APPEND) == -1) {
        close(fd);
        fd = -1;
    }
    if (fd == -1) {
        // Keep writing to the old file rather than to none; a later SIGHUP
        // tries again.
        warn("open");
        return;
    }
    close(state->output_file_fd);
    state->output_file_fd = fd;
    output_file_opened(state);
}

void pidfile_truncate(struct pidfh *handle)
{
    int pfd = pidfile_fileno(handle);
    assert(pfd >= 0);
    if (ftruncate(pfd, 0) == 0)
        lseek(pfd, 0, SEEK_SET);
}
