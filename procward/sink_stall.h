// A sink that does not take output: the output file or standard output is
// written without waiting; while a sink holds a backlog, the pipe is left
// unread (the child waits for the full pipe, so nothing is lost) and the
// queue watches the sink for room instead; a stop waits for a stalled sink
// only so long, then gives it up and counts what it never took.
#pragma once

#include "procward/supervisor_state.h"

// Before the first cycle, when standard output is the sink: a pipe, a FIFO
// or a terminal gets an open file description of its own that does not
// wait, for the inherited one's status flags belong to the caller's shell or
// terminal too; a socket is sent to without waiting. Anything else (a
// regular file, /dev/null), or a reopen that fails, is written as it is.
void open_stdout_sink(struct supervisor_state *state);

// Before the queue is waited on while a backlog waits: the queue watches its
// sink for room. When a stop's wait for the sink is already over, the sink
// is given up at once instead, and true is returned: the pipe is to be read
// again.
bool watch_stalled_sink(struct supervisor_state *state);

// The queue watches no sink any more; to be called before a watched
// descriptor is closed.
void unwatch_sink(struct supervisor_state *state);

// SIGHUP is about to open the output file anew and close the old one: a
// watch of the old one goes first (a reopen that fails has it watched
// again).
void release_output_file_watch(struct supervisor_state *state);

// The stalled sink has room: it gets what it takes of the backlog. True once
// the backlog is gone: the pipe is to be read again.
bool resume_sink(struct supervisor_state *state);

// A stop was asked for: the timer of its wait for a stalled sink, 1 s or
// stop_timeout_secs from now, armed once for the supervisor's life (a stop
// ends it) and only where a sink can stall.
void arm_sink_deadline(struct supervisor_state *state);

// The stop's wait for the sink is over: a stalled sink is given up, its
// backlog counted, and what the pipe holds then goes nowhere (counted too),
// so the child is not held up. True when a sink was given up: the pipe is
// to be read again.
bool sink_deadline_passed(struct supervisor_state *state);

// At the end of a stop: a warning of what a sink given up never took.
void report_untaken_output(const struct supervisor_state *state);
