// Relaying the child's output in whole lines.
#pragma once

#include "procward/supervisor_state.h"

#include <cstddef>

// How one read of the pipe ended.
constexpr int READ_FULL = 0;     // it got all it asked for, or was interrupted: more may wait
constexpr int READ_EMPTIED = 1;  // it got less than it asked for: the pipe is empty now
constexpr int READ_NOTHING = 2;  // the non-blocking read end had nothing waiting
constexpr int READ_END = 3;      // end of file, or a read error

// One read from pipe_rd into line_buf; emits all complete lines it now holds
// as one chunk, or exactly LBUF_SIZE - 1 bytes of an overlong line, and keeps
// the unfinished tail. At end of file a last partial line is emitted first.
int relay_read(struct supervisor_state *state);

// relay_read, true unless it met the end of file or a read error.
bool listen_child(struct supervisor_state *state);

// Sends one chunk to syslog and the output file, each when in use, or else to
// standard output when the standard streams were kept. Syslog gets one
// record per chunk, or one per line with syslog_each_line; with
// log_timestamps every line that begins in the chunk goes to the file or
// standard output behind a stamp of the time the chunk goes out.
void do_output(const char *buf, size_t len, struct supervisor_state *state);
