// The pump's record: what the pump of the child's pipe keeps between two of
// its calls, and the layout of the buffer a flood is read into.
#pragma once

#include <cstddef>

// What one read of the flood buffer asks for: all that an enlarged pipe
// holds (see PIPE_SIZE in pipe_pump.cc).
constexpr size_t FLOOD_READ_SIZE = 256 << 10;

// Room for the stamped output of a flood read's chunks (see output_to_sinks),
// so that it goes out in writes of this size.
constexpr size_t FLOOD_STAMPED_SIZE = 64 << 10;

// The flood buffer: the pending bytes of line_buf (at most LBUF_SIZE - 2) go
// right before what the read brings, which starts on a page of its own; the
// room for stamped output follows. Pages are only made as they are touched:
// a flood without stamps never makes that room's.
constexpr size_t FLOOD_PENDING_ROOM = 4096;
constexpr size_t FLOOD_MAP_SIZE = FLOOD_PENDING_ROOM + FLOOD_READ_SIZE + FLOOD_STAMPED_SIZE;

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

// The room for stamped output in the flood buffer, null without one.
inline char *flood_stamped_room(const struct pipe_pump *pump)
{
    return pump->flood_buf != nullptr ? pump->flood_buf + FLOOD_PENDING_ROOM + FLOOD_READ_SIZE : nullptr;
}
