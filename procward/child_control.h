// Control of the child of a cycle: the signals procward sends it or its
// group, the stop and its timer, and the reaping of ended processes.
#pragma once

#include "procward/supervisor_state.h"

// Every signal procward sends its child goes through here: to the child, or
// with kill_group to its group while a process of it is known to be there.
void signal_child(struct supervisor_state *state, int sig);

// A stop's SIGTERM, followed by SIGCONT so that a stopped child can take it,
// and with stop_timeout_secs the timer of its SIGKILL.
void stop_child(struct supervisor_state *state);

// A stop's SIGTERM and SIGCONT to a child that has had none in this run:
// a stop begun by the terminal's interrupt leaves the child to the key's
// signal, which it may ignore, until the next request. The stop timer is
// left as it is: it counts from the first request.
void insist_on_stop(struct supervisor_state *state);

// A new run begins: it has had no stop's signal.
void begin_run(struct supervisor_state *state);

// The timer of a stop's SIGKILL alone (with stop_timeout_secs), for a stop
// whose signal the child already has from elsewhere.
void arm_stop_timer(struct supervisor_state *state);

// The child, or with kill_group what is left of its group, is still there.
bool stop_target_left(const struct supervisor_state *state);

// Brings the timers of a stop up to date: the stop timer is removed once
// its target is gone (left on the queue it would fire into the restart wait
// or the next cycle, at a child it was never meant for); the group is
// looked at every GROUP_WATCH_MS while it is awaited after the child's end,
// and no longer once it is gone.
void settle_stop_timers(struct supervisor_state *state);

// The stop timer fired: reaps first, so that only what still runs is killed
// and reported. With kill_group, the group then has GROUP_KILL_GRACE_SECS
// to be gone; past that it is given up on, with a warning that names what
// is left (a process in uninterruptible sleep outlives SIGKILL). True when
// the child itself was reaped now.
bool stop_timer_expired(struct supervisor_state *state);

// Collects every ended process handed to the supervisor, its child and,
// as PID 1 or a subreaper, the orphans below it, without blocking. True
// when the current child was among them: child_pid is then -1 and its
// status is kept in last_child_status. Once the child is gone, brings
// group_left up to date: whether a process of its group is still there.
bool reap_child(struct supervisor_state *state);

// Collects ended processes without blocking while no child runs: as PID 1
// or as a subreaper, orphans are handed to the supervisor, also between
// cycles, and must not pile up as zombies.
void reap_orphans(struct supervisor_state *state);
