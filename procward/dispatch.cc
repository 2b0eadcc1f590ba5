#include "procward/dispatch.h"

#include "host/event_queue.h"
#include "host/resident.h"
#include "procward/child_control.h"
#include "procward/events.h"
#include "procward/output_file.h"
#include "procward/output_relay.h"
#include "procward/pipe_pump.h"
#include "procward/readiness.h"
#include "procward/restart_policy.h"
#include "procward/sink_stall.h"
#include "procward/start_up.h"

#include <signal.h>

#include <cassert>

namespace {

// What can happen to the supervisor: the pipe's end, as the pump reports it,
// and the queue's signals, timers and a stalled sink's room. An interrupt is
// SIGINT or SIGQUIT that a terminal sent a foreground supervisor: the
// user's stop. The only read is the readiness source's (--ready), the pipe
// of the first run or the notify socket, and its timer the deadline of that
// run.
enum {
    EVENT_PIPE_END,
    EVENT_HANGUP,
    EVENT_TERMINATE,
    EVENT_CHILD,
    EVENT_FORWARDED,
    EVENT_OTHER_SIGNAL,
    EVENT_STOP_TIMER,
    EVENT_RESTART_TIMER,
    EVENT_GROUP_TIMER,
    EVENT_INTERRUPT,
    EVENT_SINK_WRITABLE,
    EVENT_SINK_TIMER,
    EVENT_READY_INPUT,
    EVENT_READY_TIMER,
    EVENT_COUNT
};

int event_kind(const struct supervisor_state *state, const struct kevent *event)
{
    switch (event->filter) {
    case EVFILT_SIGNAL:
        if (interrupt_signal(state, event->ident)) {
            if (event->fflags & NOTE_SIGNAL_KERNEL)
                return EVENT_INTERRUPT;
            // Sent with kill(2): passed on as asked, or else a stop.
            if (!signal_forwarded(state, event->ident))
                return EVENT_TERMINATE;
        }
        if (signal_forwarded(state, event->ident))
            return EVENT_FORWARDED;
        switch (event->ident) {
        case SIGHUP:
            return EVENT_HANGUP;
        case SIGTERM:
            return EVENT_TERMINATE;
        case SIGCHLD:
            return EVENT_CHILD;
        default:
            return EVENT_OTHER_SIGNAL;
        }
    case EVFILT_TIMER:
        switch (event->ident) {
        case STOP_TIMER:
            return EVENT_STOP_TIMER;
        case GROUP_TIMER:
            return EVENT_GROUP_TIMER;
        case SINK_TIMER:
            return EVENT_SINK_TIMER;
        case READY_TIMER:
            return EVENT_READY_TIMER;
        default:
            return EVENT_RESTART_TIMER;
        }
    case EVFILT_WRITE:
        return EVENT_SINK_WRITABLE;
    case EVFILT_READ:
        return EVENT_READY_INPUT;
    default:
        assert(0 && "Unexpected kevent filter type");
        return EVENT_OTHER_SIGNAL;
    }
}

// The drain after the child's end lasts until the last writer has closed the
// pipe, and with kill_group until the child's group is gone as well; a stop
// does not wait for writers, only for the group, and takes what the pipe
// holds then. Either waits for a stalled sink to take its backlog, a stop
// until it gives the sink up.
void end_drain_when_done(struct supervisor_state *state)
{
    settle_stop_timers(state);
    if (state->group_left || (!state->stop_requested && state->pump.open) || output_stalled(state))
        return;
    if (state->pump.open) {
        relay_remaining(state);
        if (output_stalled(state))
            return;
    }
    report_untaken_output(state);
    state->run_mode = MODE_CHILD_GONE;
}

void child_ended(struct supervisor_state *state)
{
    state->run_mode = MODE_DRAINING;
    settle_stop_timers(state);
    // What the child left of its group is stopped now: a restart must never
    // run beside it.
    if (!state->stop_requested && state->group_left)
        stop_child(state);
    // Bytes may be left that no read event will announce again.
    state->pump.busy = true;
    end_drain_when_done(state);
}

void reopen(struct supervisor_state *state, const struct kevent *)
{
    release_output_file_watch(state);
    reopen_output_file(state);
}

void forward(struct supervisor_state *state, const struct kevent *event)
{
    if (state->child_pid > 0)
        signal_child(state, static_cast<int>(event->ident));
}

// Every stop: no restart, the pipe not waited on for writers that outlive
// the child, the manager above told, and the sink given its deadline.
void note_stop(struct supervisor_state *state)
{
    state->restart_enabled = false;
    state->stop_requested = true;
    tell_manager_stopping(state);
    arm_sink_deadline(state);
}

void begin_stop(struct supervisor_state *state, const struct kevent *)
{
    state->run_mode = MODE_STOPPING;
    note_stop(state);
    stop_child(state);
}

// A stop the child already has the signal of: no restart, no SIGTERM, and
// the stop timer's SIGKILL for what does not end.
void interrupted(struct supervisor_state *state)
{
    note_stop(state);
    arm_stop_timer(state);
}

void child_status(struct supervisor_state *state, const struct kevent *)
{
    if (!reap_child(state))
        return;
    // The child's group holds the terminal, whose interrupt and quit keys
    // reach it alone: an end by either signal is taken for the user's stop.
    if (state->terminal_handed && !state->stop_requested && interrupt_signal(state, state->last_child_signal))
        interrupted(state);
    child_ended(state);
}

// The terminal signalled its foreground group, which the child shares unless
// it leads a group of its own; a group of its own, had it held the terminal,
// would have been signalled instead, so it gets the signal now.
void pass_interrupt(struct supervisor_state *state, const struct kevent *event)
{
    if (state->kill_group)
        signal_child(state, static_cast<int>(event->ident));
}

void interrupt_stop(struct supervisor_state *state, const struct kevent *event)
{
    state->run_mode = MODE_STOPPING;
    pass_interrupt(state, event);
    interrupted(state);
}

void stop_deadline(struct supervisor_state *state, const struct kevent *)
{
    if (stop_timer_expired(state))
        child_ended(state);
}

void drain_pipe_end(struct supervisor_state *state, const struct kevent *)
{
    state->pump.open = false;
    end_drain_when_done(state);
}

// In the foreground a stop that finds no child running ends procward by
// the stop's own signal: the status of a run that ended before it would
// tell a service manager that the stop failed.
void note_stop_without_child(struct supervisor_state *state, const struct kevent *event)
{
    if (!state->stop_requested)
        state->stop_signal = static_cast<int>(event->ident);
}

// A request during a stop begun by the terminal's interrupt: the child,
// which may ignore the key's signal, gets the stop's SIGTERM now. During a
// stop begun by SIGTERM it adds nothing.
void insist(struct supervisor_state *state, const struct kevent *)
{
    insist_on_stop(state);
}

void insist_interrupt(struct supervisor_state *state, const struct kevent *event)
{
    pass_interrupt(state, event);
    insist_on_stop(state);
}

// The child is gone; what is left of its group after a stop begun by the
// interrupt is sent the stop's SIGTERM as the child would have been.
void drain_terminate(struct supervisor_state *state, const struct kevent *event)
{
    note_stop_without_child(state, event);
    note_stop(state);
    insist_on_stop(state);
    end_drain_when_done(state);
}

void drain_child_status(struct supervisor_state *state, const struct kevent *)
{
    reap_orphans(state);
    end_drain_when_done(state);
}

void drain_stop_deadline(struct supervisor_state *state, const struct kevent *)
{
    (void)stop_timer_expired(state);
    end_drain_when_done(state);
}

void sink_room(struct supervisor_state *state, const struct kevent *)
{
    (void)resume_sink(state);
}

void sink_wait_over(struct supervisor_state *state, const struct kevent *)
{
    sink_deadline_passed(state);
}

void drain_sink_room(struct supervisor_state *state, const struct kevent *)
{
    if (resume_sink(state))
        end_drain_when_done(state);
}

void drain_sink_wait_over(struct supervisor_state *state, const struct kevent *)
{
    sink_deadline_passed(state);
    end_drain_when_done(state);
}

void wait_terminate(struct supervisor_state *state, const struct kevent *event)
{
    // No child runs during the wait: nothing to signal.
    note_stop_without_child(state, event);
    tell_manager_stopping(state);
    state->restart_enabled = false;
    shutdown_and_exit(state, supervisor_end_status(state));
}

void wait_child_status(struct supervisor_state *state, const struct kevent *)
{
    reap_orphans(state);
}

void restart_due(struct supervisor_state *state, const struct kevent *)
{
    assert(state->restart_enabled);
    // A windowed budget was looked at before the wait. A lifetime budget is
    // looked at only now: the last wait is waited in full.
    if (state->restart_window_secs > 0) {
        note_restart(state, monotonic_ns());
    } else if (state->restart_count >= 0) {
        if (state->restarts_done >= state->restart_count) {
            state->restart_enabled = false;
            shutdown_and_exit(state, supervisor_end_status(state));
        }
        state->restarts_done++;
    }
    // The next run has had no stop's signal.
    state->stop_signalled = false;
    state->run_mode = MODE_SUPERVISING;
}

// What a look at the first run's readiness leads to. A command that could
// not be executed ends by itself; one that is given up on is stopped as at
// SIGTERM, though no one asked for a stop; either way nothing restarts.
void ready_outcome(struct supervisor_state *state, int outcome)
{
    switch (outcome) {
    case READY_REACHED:
    case READY_NOT_STARTED:
        state->run_mode = MODE_SUPERVISING;
        // The start is over: what it touched is given back at the next rest.
        resident_trim_soon();
        break;
    case READY_GIVEN_UP:
        state->run_mode = MODE_STOPPING;
        state->stop_requested = true;
        stop_child(state);
        arm_sink_deadline(state);
        break;
    default:
        break;
    }
}

void starting_input(struct supervisor_state *state, const struct kevent *)
{
    ready_outcome(state, ready_input(state));
}

void starting_deadline(struct supervisor_state *state, const struct kevent *)
{
    ready_outcome(state, ready_deadline(state));
}

void starting_stop(struct supervisor_state *state, const struct kevent *event)
{
    ready_stopped(state);
    begin_stop(state, event);
}

void starting_interrupt(struct supervisor_state *state, const struct kevent *event)
{
    ready_stopped(state);
    interrupt_stop(state, event);
}

// The child's end settles the wait: what the source holds still counts (the
// exec, a line, READY=1 may have come just before), or the run was not ready.
void starting_child_status(struct supervisor_state *state, const struct kevent *event)
{
    child_status(state, event);
    if (state->child_pid <= 0)
        (void)ready_child_ended(state);
}

// Once the first run is settled only the notify socket is watched, for the
// command's later datagrams.
void later_ready_input(struct supervisor_state *state, const struct kevent *)
{
    (void)ready_input(state);
}

using action = void (*)(struct supervisor_state *, const struct kevent *);

// Phase by event; an empty slot changes nothing. Forwarded signals have no
// child to go to once it has been reaped, and an expiry of the stop timer
// that its deletion came too late for is not the restart's. A cycle ends
// only once no sink holds a backlog, and the sink timer is armed by a stop,
// which ends the supervisor: neither comes in the restart wait.
constexpr action ACTIONS[MODE_COUNT][EVENT_COUNT] = {
    // pipe end      SIGHUP  SIGTERM          SIGCHLD             forwarded other stop timer   restart timer group timer         interrupt        sink writable    sink timer            ready input        ready timer
    // MODE_EXEC_ONLY: no supervisor
    {},
    // MODE_SUPERVISING
    {nullptr,        reopen, begin_stop,      child_status,       forward, nullptr, stop_deadline,       nullptr,     nullptr,            interrupt_stop,  sink_room,       nullptr,              later_ready_input, nullptr},
    // MODE_STOPPING
    {nullptr,        reopen, insist,          child_status,       forward, nullptr, stop_deadline,       nullptr,     nullptr,            insist_interrupt, sink_room,      sink_wait_over,       later_ready_input, nullptr},
    // MODE_CHILD_GONE: the cycle is over
    {},
    // MODE_DRAINING
    {drain_pipe_end, reopen, drain_terminate, drain_child_status, nullptr, nullptr, drain_stop_deadline, nullptr,     drain_child_status, drain_terminate, drain_sink_room, drain_sink_wait_over, later_ready_input, nullptr},
    // MODE_RESTART_WAIT
    {nullptr,        reopen, wait_terminate,  wait_child_status,  nullptr, nullptr, nullptr,             restart_due, nullptr,            wait_terminate,  nullptr,         nullptr,              later_ready_input, nullptr},
    // MODE_STARTING: the first run until it is ready (--ready)
    {nullptr,        reopen, starting_stop,   starting_child_status, forward, nullptr, nullptr,          nullptr,     nullptr,            starting_interrupt, sink_room,    nullptr,              starting_input,    starting_deadline},
};

} // namespace

void dispatch_until(struct supervisor_state *state, int until)
{
    struct kevent event = {};
    while (state->run_mode != until) {
        assert(state->run_mode > MODE_EXEC_ONLY && state->run_mode < MODE_COUNT && state->run_mode != MODE_CHILD_GONE);
        // An end of file while the child runs is ignored; the drain meets it.
        bool event_taken = pump_next_event(state, &event, state->run_mode == MODE_DRAINING);
        action act = ACTIONS[state->run_mode][event_taken ? event_kind(state, &event) : EVENT_PIPE_END];
        if (act != nullptr)
            act(state, &event);
    }
}
