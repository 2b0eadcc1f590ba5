#include "procward/pipe_pump.h"

#include "host/event_queue.h"
#include "procward/events.h"
#include "procward/exit_status.h"
#include "procward/flood_read.h"
#include "procward/output_relay.h"
#include "procward/sink_stall.h"
#include "procward/supervisor_state.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace {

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
// cache (four times the default measured best; a mebibyte costs CPU). Only
// while a flood lasts: the kernel charges a pipe's room to its user, and
// past the user's share every new pipe of that user is made small, so a
// supervisor at rest holds no more than a plain pipe.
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
constexpr int PIPE_HELD = 3;   // a sink holds a backlog: the pipe waits for it

void watch_pipe(struct supervisor_state *state, bool watch)
{
    if (state->pump.watched == watch)
        return;
    watch_readable(state, state->pipe_rd, watch);
    state->pump.watched = watch;
}

// Tried once a flood, and best effort: past its user's share of pipe memory
// the kernel refuses, and the flood goes at the size the pipe has. A pipe
// already as large (its writer may have sized it) is left as it is.
void enlarge_pipe(struct supervisor_state *state)
{
    struct pipe_pump *pump = &state->pump;
    if (pump->rest_size != 0)
        return;
    int size = fcntl(state->pipe_rd, F_GETPIPE_SZ);
    if (size > 0 && size < PIPE_SIZE && fcntl(state->pipe_rd, F_SETPIPE_SZ, PIPE_SIZE) != -1)
        pump->rest_size = size;
}

// The pipe was just found empty. A shrink fails while the pipe holds more
// than the smaller size takes, which a writer may have put in since: then
// the next read that empties the pipe tries again.
void give_back_pipe(struct supervisor_state *state)
{
    struct pipe_pump *pump = &state->pump;
    if (fcntl(state->pipe_rd, F_SETPIPE_SZ, pump->rest_size) != -1 || errno != EBUSY)
        pump->rest_size = 0;
}

// Nothing waits in the pipe: the queue must see the next write. Only the
// end of a flood or a read outside one comes here, so a pipe still enlarged
// is given back here.
int pipe_idle(struct supervisor_state *state)
{
    if (state->pump.rest_size != 0)
        give_back_pipe(state);
    give_back_flood_buffer(state);
    watch_pipe(state, true);
    return PIPE_EMPTY;
}

// One read of the pipe, into the flood buffer while there is one. A second
// read in a row that gets all of line_buf's room finds the pipe holding more
// than line_buf takes: the flood buffer is taken for the reads that follow.
// *whole_reads: how many reads of line_buf's whole room it stands for.
int pump_read(struct supervisor_state *state, int *filled_in_row, int *whole_reads)
{
    if (state->pump.flood_buf != nullptr)
        return flood_read(state, whole_reads);
    int got = relay_read(state);
    *whole_reads = got == READ_FULL;
    *filled_in_row = got == READ_FULL ? *filled_in_row + 1 : 0;
    if (*filled_in_row == 2)
        take_flood_buffer(state);
    return got;
}

// The read registration is edge-triggered, and a writer inside one long
// write() that refills the pipe as it is read makes no new edge while the
// pipe never empties: so read until it is empty, and only then wait. One
// read per round, a read of the flood buffer as many rounds as the reads of
// line_buf it stands for; the queue is looked at between rounds.
int relay_pipe(struct supervisor_state *state, struct kevent *event)
{
    struct pipe_pump *pump = &state->pump;
    bool after_pause = false;
    for (int rounds = 0, filled_in_row = 0;;) {
        int whole_reads = 0;
        int got = pump_read(state, &filled_in_row, &whole_reads);
        if (got == READ_END) {
            give_back_flood_buffer(state);
            return PIPE_END;
        }
        if (output_stalled(state))
            return PIPE_HELD;
        if (after_pause) {
            if (got == READ_NOTHING) {
                pump->probe_skip = pump->probe_skip == 0 ? 1 : std::min(2 * pump->probe_skip, PROBE_SKIP_MAX);
                return pipe_idle(state);
            }
            pump->probe_skip = 0;
            if (pump->watched) {
                watch_pipe(state, false);
                pump->flood_sized = false;
            }
            // A whole read's worth came in during the pause: the writer
            // may be held up by the pipe's room. Lines that merely come
            // faster than a pause apart do not fill it.
            if (whole_reads > 0 && !pump->flood_sized) {
                pump->flood_sized = true;
                enlarge_pipe(state);
            }
            after_pause = false;
        }
        if (got != READ_FULL) {
            // During a flood (the watch lifted), a read that finds nothing
            // empties the pipe as one that finds less than it asks for: the
            // pause after it tells whether the flood goes on.
            if (got == READ_NOTHING && pump->watched)
                return pipe_idle(state);
            if (pump->probes_skipped < pump->probe_skip) {
                pump->probes_skipped++;
                return pipe_idle(state);
            }
            pump->probes_skipped = 0;
            const struct timespec pause = {0, FLOOD_PAUSE_NS};
            nanosleep(&pause, nullptr);
            after_pause = true;
        }
        rounds += std::max(1, whole_reads);
        if (rounds >= ROUNDS_PER_LOOK) {
            rounds = 0;
            if (event_waiting(state, event))
                return PIPE_EVENT;
        }
    }
}

int64_t bytes_held(const struct supervisor_state *state)
{
    int held = 0;
    return ioctl(state->pipe_rd, FIONREAD, &held) == 0 ? held : 0;
}

} // namespace

void pump_attach(struct supervisor_state *state)
{
    // Only the supervisor's end: a read must never wait for the child, or a
    // signal would go unanswered until the child writes again. The child's
    // end stays as programs expect it.
    if (fcntl(state->pipe_rd, F_SETFL, O_NONBLOCK) == -1)
        err(STATUS_FAILURE, "fcntl");

    // A new pipe: nothing of the last one's pacing, size or buffer holds.
    state->pump = {};
    state->pump.open = true;
    watch_pipe(state, true);
}

void pump_detach(struct supervisor_state *state)
{
    state->pump = {};
}

void pump_may_hold_bytes(struct supervisor_state *state)
{
    state->pump.busy = true;
}

void pump_ended(struct supervisor_state *state)
{
    state->pump.open = false;
}

bool pump_next_event(struct supervisor_state *state, struct kevent *event, bool take_eof)
{
    struct pipe_pump *pump = &state->pump;
    for (;;) {
        // The pipe is not read while a sink holds a backlog: the child is
        // held up by the full pipe and nothing is lost. The sink's room,
        // not the pipe, is what the queue then watches.
        if (output_stalled(state)) {
            watch_pipe(state, false);
            // A sink given up takes nothing more: what the pipe holds goes
            // nowhere, and the child is not held up.
            if (watch_stalled_sink(state))
                pump->busy = true;
        }
        if (pump->busy && !output_stalled(state)) {
            int relayed = relay_pipe(state, event);
            if (relayed == PIPE_EVENT)
                return true;
            if (relayed == PIPE_HELD)
                continue;
            pump->busy = false;
            if (relayed == PIPE_END)
                return false;
        }
        next_event(state, event);
        // Another descriptor's read is the readiness source's.
        if (event->filter != EVFILT_READ || event->ident != static_cast<uintptr_t>(state->pipe_rd))
            return true;
        pump->busy = pump->open && (event->data > 0 || (take_eof && (event->flags & EV_EOF)));
    }
}

// Each read asks for the free space of line_buf and gets all of it while
// more is held.
void relay_remaining(struct supervisor_state *state)
{
    for (int64_t held = bytes_held(state); held > 0 && !output_stalled(state);) {
        held -= static_cast<int64_t>(LBUF_SIZE - 1 - state->pos);
        if (relay_read(state) != READ_FULL)
            break;
    }
    if (state->pos > 0 && !output_stalled(state)) {
        struct output_stream stream = child_output(state);
        relay_output(state, &stream, state->line_buf, state->pos, true);
    }
    // The cycle ends after this, unless a stalled sink holds it.
    give_back_flood_buffer(state);
}
