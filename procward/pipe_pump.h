// The pump of the child's pipe: it reads the pipe for as long as it may hold
// bytes, paces the reads while a writer floods it, and meanwhile hands out
// the queue's other events.
#pragma once

struct kevent;
struct supervisor_state;

// What the pump keeps between two of its calls.
struct pipe_pump {
    // The pipe may hold bytes: they are read before the queue is waited on.
    bool busy;
    // A pipe is attached and its end of file has not been met.
    bool open;
    // The queue's read registration of the pipe is on.
    bool watched;
    // Pacing of a flood (see FLOOD_PAUSE_NS): how many emptying reads go
    // straight to the queue at once, and how many did.
    int probe_skip;
    int probes_skipped;
    // The size a flood found the pipe at, given back to it once the flood
    // has passed and the pipe is empty (see PIPE_SIZE); 0 while the pipe
    // has the size it had.
    int rest_size;
    // The flood under way has had its one try at a larger pipe.
    bool flood_sized;
    // While the pipe holds more than line_buf takes, the buffer of the reads
    // of the flood (see flood_read.h), given back once the pipe is found
    // empty or at its end; null at rest.
    char *flood_buf;
};

// Takes pipe_rd for the pump: non-blocking, watched by the queue.
void pump_attach(struct supervisor_state *state);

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
