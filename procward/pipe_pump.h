// The pump of the child's pipe: it reads the pipe for as long as it may hold
// bytes, paces the reads while a writer floods it, and meanwhile hands out
// the queue's other events.
#pragma once

#include "procward/pipe_pump_record.h"

struct kevent;
struct supervisor_state;


// Takes pipe_rd for the pump: non-blocking, watched by the queue.
void pump_attach(struct supervisor_state *state);

// The pipe is closed: the pump keeps nothing of it.
void pump_detach(struct supervisor_state *state);

// The pipe may hold bytes that no read event will announce again: the
// child's end, a sink that takes output again or was given up.
void pump_may_hold_bytes(struct supervisor_state *state);

// The drain met the pipe's end of file.
void pump_ended(struct supervisor_state *state);

// The next event of the queue other than a read of the pipe, relaying the
// pipe while it may hold bytes; a read event that reports bytes (with take_eof also one
// that reports the end of file) makes it busy. False at the pipe's end,
// without an event; once at the end, only the queue's events come. While a
// sink holds a backlog the pipe is not read, and the sink is watched.
bool pump_next_event(struct supervisor_state *state, struct kevent *event, bool take_eof);

// A stop does not wait for writers that outlive the child: relays what the
// pipe holds now and emits a partial line as at end of file; stops early
// when a sink stalls, to be called again once it has taken its backlog.
void relay_remaining(struct supervisor_state *state);
