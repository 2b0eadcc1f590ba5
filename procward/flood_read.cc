#include "procward/flood_read.h"

#include "host/resident.h"
#include "procward/output_relay.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

static_assert(FLOOD_PENDING_ROOM == LBUF_SIZE, "the pending bytes of line_buf fit before a flood read");

bool take_flood_buffer(struct supervisor_state *state)
{
    if (state->pump.flood_buf != nullptr)
        return true;
    void *buf = mmap(nullptr, FLOOD_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED)
        return false;
    state->pump.flood_buf = static_cast<char *>(buf);
    return true;
}

void give_back_flood_buffer(struct supervisor_state *state)
{
    // A backlog of a flood read's chunks is read from the buffer itself
    // (see output_to_sinks); one of line_buf's chunk is a copy, and the
    // buffer goes, or the end of a cycle would lose it.
    if (state->pump.flood_buf == nullptr || (output_stalled(state) && state->backlog.source != state->backlog.chunk))
        return;
    munmap(state->pump.flood_buf, FLOOD_MAP_SIZE);
    state->pump.flood_buf = nullptr;
    // The flood is over: its code and stack are given back at the next rest.
    resident_trim_soon();
}

int flood_read(struct supervisor_state *state, int *whole_reads)
{
    assert(state->pos < LBUF_SIZE - 1);
    assert(state->pump.flood_buf != nullptr);
    *whole_reads = 0;

    char *data = state->pump.flood_buf + FLOOD_PENDING_ROOM;
    ssize_t n = read(state->pipe_rd, data, FLOOD_READ_SIZE);
    if (n <= 0)
        return read_without_bytes(state, n);

    char *start = data - state->pos;
    memcpy(start, state->line_buf, state->pos);
    struct output_stream stream = child_output(state);
    *whole_reads = relay_output(state, &stream, start, state->pos + static_cast<size_t>(n), false);
    return static_cast<size_t>(n) < FLOOD_READ_SIZE ? READ_EMPTIED : READ_FULL;
}
