// Relaying the child's output in whole lines.
#pragma once

#include "procward/supervisor_state.h"

#include <cstddef>

// One read from pipe_rd into line_buf; emits all complete lines it now holds
// as one chunk, or exactly LBUF_SIZE - 1 bytes of an overlong line, and keeps
// the unfinished tail. Returns true when the pipe may hold more (data read,
// nothing waiting on a non-blocking read end, or the read was interrupted),
// false at end of file (after emitting a last partial line) or on a read
// error. Sets pipe_empty when the read found the pipe empty or emptied it,
// and last_read to the bytes it got.
bool listen_child(struct supervisor_state *state);

// Sends one chunk to syslog and the output file, each when in use, or else to
// standard output when the standard streams were kept.
void do_output(const char *buf, size_t len, struct supervisor_state *state);
