// Relaying the child's output in whole lines.
#pragma once

#include "procward/supervisor_state.h"

#include <cstddef>
#include <ctime>

// One read from pipe_rd into line_buf; emits all complete lines it now holds
// as one chunk, or exactly LBUF_SIZE - 1 bytes of an overlong line, and keeps
// the unfinished tail. Returns true when the pipe may hold more (data read,
// nothing waiting on a non-blocking read end, or the read was interrupted),
// false at end of file (after emitting a last partial line) or on a read
// error. Sets pipe_empty when the read found the pipe empty or emptied it,
// and pipe_found_empty when it found it empty.
bool listen_child(struct supervisor_state *state);

// Sends one chunk to syslog and the output file, each when in use, or else to
// standard output when the standard streams were kept. Syslog gets one
// record per chunk, or one per line with syslog_each_line; with
// log_timestamps every line that begins in the chunk goes to the file or
// standard output behind a stamp of the time the chunk goes out.
void do_output(const char *buf, size_t len, struct supervisor_state *state);

// To be called whenever output_file_fd is a descriptor opened anew: its
// first byte begins a line, whatever the last file was left with.
void output_file_opened(struct supervisor_state *state);

// "2026-12-21T02:45:00.123456Z ": UTC, microseconds, one space.
constexpr size_t LOG_STAMP_LEN = 28;

// Writes the stamp of `when` into out[0..LOG_STAMP_LEN); no terminating NUL.
// Years outside 0000..9999 are shown as the nearest of the two.
void format_log_stamp(const struct timespec *when, char *out);
