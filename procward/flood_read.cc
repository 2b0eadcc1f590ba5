#include "procward/flood_read.h"

#include "procward/output_relay.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// The pending bytes of line_buf (at most LBUF_SIZE - 2) go right before
// what the read brings, which starts on a page of its own; the room for
// stamped output follows. Pages are only made as they are touched: a flood
// without stamps never makes that room's.
constexpr size_t PENDING_ROOM = LBUF_SIZE;
constexpr size_t FLOOD_MAP_SIZE = PENDING_ROOM + FLOOD_READ_SIZE + FLOOD_STAMPED_SIZE;

// The chunk a read makes that leaves line_buf holding the first
// min(len, LBUF_SIZE - 1) bytes of data: its length, up to the last newline
// of those bytes or all LBUF_SIZE - 1 of them when they hold none; 0 when
// they are fewer and hold none (a partial line kept for the next read).
size_t window_chunk(const char *data, size_t len)
{
    size_t held = std::min(len, LBUF_SIZE - 1);
    const char *newline = static_cast<const char *>(memrchr(data, '\n', held));
    if (newline != nullptr)
        return static_cast<size_t>(newline - data) + 1;
    return held == LBUF_SIZE - 1 ? held : 0;
}

} // namespace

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

char *flood_stamped_room(const struct supervisor_state *state)
{
    char *buf = state->pump.flood_buf;
    return buf != nullptr ? buf + PENDING_ROOM + FLOOD_READ_SIZE : nullptr;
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
}

int flood_read(struct supervisor_state *state, int *whole_reads)
{
    assert(state->pos < LBUF_SIZE - 1);
    assert(state->pump.flood_buf != nullptr);
    *whole_reads = 0;

    char *data = state->pump.flood_buf + PENDING_ROOM;
    ssize_t n = read(state->pipe_rd, data, FLOOD_READ_SIZE);
    if (n <= 0)
        return read_without_bytes(state, n);

    char *start = data - state->pos;
    memcpy(start, state->line_buf, state->pos);
    size_t len = state->pos + static_cast<size_t>(n);
    // Each window is what line_buf would hold after one more read: the
    // bytes the last chunk left, and then as many as the room takes.
    size_t at = 0;
    for (size_t chunk; (chunk = window_chunk(start + at, len - at)) > 0; at += chunk) {
        if (len - at >= LBUF_SIZE - 1)
            ++*whole_reads;
        output_to_syslog(start + at, chunk, state);
    }
    output_to_sinks(start, at, state);

    state->pos = len - at;
    memcpy(state->line_buf, start + at, state->pos);
    return static_cast<size_t>(n) < FLOOD_READ_SIZE ? READ_EMPTIED : READ_FULL;
}
