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

#include <err.h>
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
// until it gives the sink up. The step of the drain, after each of its
// actions and at its start.
using action = void (*)(struct supervisor_state *, const struct kevent *);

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
    // What the child left of its group is stopped now: a restart must never
    // run beside it.
    if (!state->stop_requested && state->group_left)
        stop_child(state);
    // Bytes may be left that no read event will announce again.
    pump_may_hold_bytes(state);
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
    end_restarts(state);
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

void pipe_ended(struct supervisor_state *state, const struct kevent *)
{
    pump_ended(state);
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
}

void orphans(struct supervisor_state *state, const struct kevent *)
{
    reap_orphans(state);
}

void drain_stop_deadline(struct supervisor_state *state, const struct kevent *)
{
    (void)stop_timer_expired(state);
}

// Once the backlog is gone, or the sink given up, the pipe is read again.
void sink_room(struct supervisor_state *state, const struct kevent *)
{
    if (resume_sink(state))
        pump_may_hold_bytes(state);
}

void sink_wait_over(struct supervisor_state *state, const struct kevent *)
{
    if (sink_deadline_passed(state))
        pump_may_hold_bytes(state);
}

// No child runs during the wait: nothing to signal, and the supervisor ends.
void wait_terminate(struct supervisor_state *state, const struct kevent *event)
{
    note_stop_without_child(state, event);
    tell_manager_stopping(state);
    end_restarts(state);
    state->run_mode = MODE_ENDING;
}

void restart_due(struct supervisor_state *state, const struct kevent *)
{
    if (!take_restart(state, monotonic_ns())) {
        end_restarts(state);
        state->run_mode = MODE_ENDING;
        return;
    }
    begin_run(state);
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

// An event a phase lets pass on purpose.
void ignored(struct supervisor_state *, const struct kevent *) {}

// An event that cannot come in a phase: taken all the same, it is warned of
// and let pass.
constexpr action CANNOT_HAPPEN = nullptr;

struct phase_row {
    action pipe_end, hangup, terminate, child, forwarded, other_signal, stop_timer, restart_timer, group_timer,
        interrupt, sink_writable, sink_timer, ready_input, ready_timer;
    // Runs after each event taken in the phase.
    void (*step)(struct supervisor_state *) = nullptr;
};

constexpr action phase_row::*SLOTS[EVENT_COUNT] = {
    &phase_row::pipe_end,      &phase_row::hangup,        &phase_row::terminate,   &phase_row::child,
    &phase_row::forwarded,     &phase_row::other_signal,  &phase_row::stop_timer,  &phase_row::restart_timer,
    &phase_row::group_timer,   &phase_row::interrupt,     &phase_row::sink_writable, &phase_row::sink_timer,
    &phase_row::ready_input,   &phase_row::ready_timer,
};

constexpr const char *EVENT_NAMES[EVENT_COUNT] = {
    "pipe end",    "SIGHUP",    "SIGTERM",       "SIGCHLD",    "forwarded signal", "other signal", "stop timer",
    "restart timer", "group timer", "interrupt", "sink writable", "sink timer", "ready input", "ready timer",
};

constexpr const char *PHASE_NAMES[MODE_COUNT] = {
    "exec-only", "supervising", "stopping", "child gone", "draining", "restart wait", "starting", "ending",
};

// Phase by event. No signal but those named is registered, so "other" never
// comes. An end of file the pump meets while the child runs is left to the
// drain. Forwarded signals have no child to go to once it has been reaped.
// An expiry of a stop, group or readiness timer that its deletion came too
// late for is let pass. The restart timer is armed only for the wait, whose
// end it is, the sink timer only by a stop, which ends the supervisor, and a
// cycle ends only once no sink holds a backlog: none of these comes outside
// its phase. The phases without a row take no events.
constexpr phase_row ROWS[MODE_COUNT] = {
    // MODE_EXEC_ONLY: no supervisor
    {},
    // MODE_SUPERVISING
    {.pipe_end = ignored, .hangup = reopen, .terminate = begin_stop, .child = child_status, .forwarded = forward,
     .other_signal = CANNOT_HAPPEN, .stop_timer = stop_deadline, .restart_timer = CANNOT_HAPPEN,
     .group_timer = ignored, .interrupt = interrupt_stop, .sink_writable = sink_room, .sink_timer = CANNOT_HAPPEN,
     .ready_input = later_ready_input, .ready_timer = ignored},
    // MODE_STOPPING
    {.pipe_end = ignored, .hangup = reopen, .terminate = insist, .child = child_status, .forwarded = forward,
     .other_signal = CANNOT_HAPPEN, .stop_timer = stop_deadline, .restart_timer = CANNOT_HAPPEN,
     .group_timer = ignored, .interrupt = insist_interrupt, .sink_writable = sink_room, .sink_timer = sink_wait_over,
     .ready_input = later_ready_input, .ready_timer = ignored},
    // MODE_CHILD_GONE: the cycle is over
    {},
    // MODE_DRAINING: the child is gone, its output and group not yet
    {.pipe_end = pipe_ended, .hangup = reopen, .terminate = drain_terminate, .child = orphans, .forwarded = ignored,
     .other_signal = CANNOT_HAPPEN, .stop_timer = drain_stop_deadline, .restart_timer = CANNOT_HAPPEN,
     .group_timer = orphans, .interrupt = drain_terminate, .sink_writable = sink_room, .sink_timer = sink_wait_over,
     .ready_input = later_ready_input, .ready_timer = ignored, .step = end_drain_when_done},
    // MODE_RESTART_WAIT
    {.pipe_end = CANNOT_HAPPEN, .hangup = reopen, .terminate = wait_terminate, .child = orphans, .forwarded = ignored,
     .other_signal = CANNOT_HAPPEN, .stop_timer = ignored, .restart_timer = restart_due, .group_timer = ignored,
     .interrupt = wait_terminate, .sink_writable = CANNOT_HAPPEN, .sink_timer = CANNOT_HAPPEN,
     .ready_input = later_ready_input, .ready_timer = ignored},
    // MODE_STARTING: the first run until it is ready (--ready)
    {.pipe_end = ignored, .hangup = reopen, .terminate = starting_stop, .child = starting_child_status,
     .forwarded = forward, .other_signal = CANNOT_HAPPEN, .stop_timer = ignored, .restart_timer = CANNOT_HAPPEN,
     .group_timer = ignored, .interrupt = starting_interrupt, .sink_writable = sink_room, .sink_timer = CANNOT_HAPPEN,
     .ready_input = starting_input, .ready_timer = starting_deadline},
    // MODE_ENDING: no restart comes
    {},
};

} // namespace

void dispatch_until(struct supervisor_state *state, int until)
{
    struct kevent event = {};
    while (state->run_mode != until && state->run_mode != MODE_ENDING) {
        int phase = state->run_mode;
        assert(phase > MODE_EXEC_ONLY && phase < MODE_COUNT && phase != MODE_CHILD_GONE);
        // An end of file while the child runs is ignored; the drain meets it.
        bool event_taken = pump_next_event(state, &event, phase == MODE_DRAINING);
        int kind = event_taken ? event_kind(state, &event) : EVENT_PIPE_END;
        const struct phase_row *row = &ROWS[phase];
        action act = row->*SLOTS[kind];
        if (act == nullptr) {
            warnx("%s in phase %s cannot happen, ignored", EVENT_NAMES[kind], PHASE_NAMES[phase]);
            continue;
        }
        act(state, &event);
        if (row->step != nullptr)
            row->step(state);
    }
}
