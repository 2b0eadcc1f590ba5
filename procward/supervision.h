// The supervision loop: one child at a time, its output relayed, signals
// taken from the event queue.
#pragma once

#include "procward/supervisor_state.h"

#include <cstdint>

struct pidfh;

// The queue's timers: the wait before a restart, and the time a stop gives
// the child before SIGKILL.
constexpr uintptr_t RESTART_TIMER = 0;
constexpr uintptr_t STOP_TIMER = 1;

// Creates the event queue with the signal registrations, then alternates
// supervision cycles and restart waits until the program ends.
[[noreturn]] void supervise(struct supervisor_state *state);

// One cycle: pipe, fork, wait until the child has been reaped and its output
// drained. Returns with run_mode MODE_CHILD_GONE and both pipe ends closed.
void procward_eventloop(struct supervisor_state *state);

// In the child: closes the queue and points the streams of output_mask at
// the pipe. A failed redirection ends the child.
void attach_child_output(struct supervisor_state *state);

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

// On SIGHUP: opens the output file anew and then closes the old one. When
// the open fails, the old file stays in use.
void reopen_output_file(struct supervisor_state *state);

// Empties the file behind a pidfile handle.
void pidfile_truncate(struct pidfh *handle);
