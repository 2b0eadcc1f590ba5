// The supervisor's event queue: the signals it takes, its timers, and how an
// event is taken from it.
#pragma once

#include "procward/supervisor_state.h"

#include <cstdint>
#include <ctime>

struct kevent;

// The queue's timers: the wait before a restart, the time a stop gives the
// child before SIGKILL (and then its group before giving up on it), the
// look for the end of the child's group while it is awaited, the time a
// stop waits for a stalled sink, and the deadline of the first run's
// readiness (--ready-timeout).
constexpr uintptr_t RESTART_TIMER = 0;
constexpr uintptr_t STOP_TIMER = 1;
constexpr uintptr_t GROUP_TIMER = 2;
constexpr uintptr_t SINK_TIMER = 3;
constexpr uintptr_t READY_TIMER = 4;

// Creates the queue with SIGHUP, SIGTERM and SIGCHLD registered, with
// forward_signals the signals passed on to the child, and in the foreground
// the interrupt_signals, which it fills in; stores it in kq_fd.
void open_event_queue(struct supervisor_state *state);

// Blocks, from the start, what open_event_queue will take (the forwarded
// signals, a foreground supervisor's interrupt and quit): one sent before
// the queue exists then waits for it, where its default action would end a
// supervisor that has only just been started, with its pidfiles left.
void hold_queued_signals(const struct supervisor_state *state);

// Whether signal `sig` goes on to the child rather than to the supervisor.
bool signal_forwarded(const struct supervisor_state *state, uintptr_t sig);

// Whether signal `sig` is one of interrupt_signals: SIGINT or SIGQUIT taken
// by a foreground supervisor.
bool interrupt_signal(const struct supervisor_state *state, uintptr_t sig);

// One event of the queue, waiting at most *timeout (without limit when it
// is null); false when none came. Fatal failures end the process.
bool take_event(struct supervisor_state *state, struct kevent *event, const struct timespec *timeout);

// The next event, however long it takes.
void next_event(struct supervisor_state *state, struct kevent *event);

// An event other than a read of the pipe taken from the queue without
// waiting, if one is there. Signals, timers and writes are handed out before
// reads, so a read event means none is; the pipe's is dropped, the caller is
// reading anyway, and another descriptor's (the readiness source) is handed
// out.
bool event_waiting(struct supervisor_state *state, struct kevent *event);

// Adds the edge-triggered read registration of descriptor fd, or deletes it.
void watch_readable(struct supervisor_state *state, int fd, bool watch);

// Adds the level-triggered write registration of descriptor fd, reported
// while it has room, or deletes it (none there is no failure).
void watch_writable(struct supervisor_state *state, int fd, bool watch);

// A one-shot timer of `secs` seconds under identifier `ident`, armed anew
// if it runs; and its removal (none armed is no failure).
void arm_timer(struct supervisor_state *state, uintptr_t ident, int64_t secs);
// The same in milliseconds.
void arm_timer_ms(struct supervisor_state *state, uintptr_t ident, int64_t msecs);
// A timer under `ident` that fires every `msecs` milliseconds until removed.
void arm_repeating_timer(struct supervisor_state *state, uintptr_t ident, int64_t msecs);
void disarm_timer(struct supervisor_state *state, uintptr_t ident);
