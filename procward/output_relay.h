// Relaying the child's output in whole lines.
#pragma once

#include "procward/supervisor_state.h"

#include <sys/types.h>

#include <cstddef>

// How one read of the pipe ended.
constexpr int READ_FULL = 0;     // it got all it asked for, or was interrupted: more may wait
constexpr int READ_EMPTIED = 1;  // it got less than it asked for: the pipe is empty now
constexpr int READ_NOTHING = 2;  // the non-blocking read end had nothing waiting
constexpr int READ_END = 3;      // end of file, or a read error

// One stream of the child's output on its way out: the line buffer its
// pending bytes wait in (the start of a line, fewer than LBUF_SIZE - 1
// bytes, no newline among them) and the backlog of its sink. Everything the
// relay sends goes through relay_output with the stream's own records, so a
// second stream takes the same way with its own.
struct output_stream {
    char *line_buf;
    size_t *pos;
    struct output_backlog *backlog;
};

// The stream of the child's pipe.
inline struct output_stream child_output(struct supervisor_state *state)
{
    return {state->line_buf, &state->pos, &state->backlog};
}

// The one way out. data[0, len) is the stream's pending bytes and what a read
// brought after them; they are cut into the chunks that reads of the line
// buffer's room would have made one after the other (with at_end, what is
// left is a last chunk of its own). Each chunk goes to syslog, and all of
// them in a row go to the file or standard output (output_to_sinks): one
// clock reading for their stamps and the rotation rule, which is held to
// piece by piece; a sink that stalls keeps the rest in the stream's backlog.
// The partial line after the chunks becomes the stream's pending bytes.
// Returns how many reads of the whole room the chunks stand for (the
// windows that began with LBUF_SIZE - 1 bytes or more left).
int relay_output(struct supervisor_state *state, struct output_stream *stream, const char *data, size_t len,
                 bool at_end);

// One read from pipe_rd into line_buf; emits all complete lines it now holds
// as one chunk, or exactly LBUF_SIZE - 1 bytes of an overlong line, and keeps
// the unfinished tail. At end of file a last partial line is emitted first.
int relay_read(struct supervisor_state *state);

// What a read of the pipe that returned n <= 0 means: READ_FULL when it
// was interrupted, READ_NOTHING when nothing was waiting, READ_END after a
// read error (reported) or at end of file, once a last partial line has
// gone out.
int read_without_bytes(struct supervisor_state *state, ssize_t n);

// relay_read, true unless it met the end of file or a read error.
bool listen_child(struct supervisor_state *state);

// Sends one chunk to syslog and the output file, each when in use, or else to
// standard output when the standard streams were kept. Syslog gets one
// record per chunk, or one per line with syslog_each_line, each at the
// priority of its level prefix with syslog_level_prefix (a chunk's by its
// first line, none for one that goes on with a cut line); with
// log_timestamps every line that begins in the chunk goes to the file or
// standard output behind a stamp of the time the chunk goes out. A file or
// standard output that takes only part of the chunk without waiting keeps
// the rest in the backlog (output_stalled): no chunk may be sent until it
// has gone out. Never called while a backlog waits.
void do_output(const char *buf, size_t len, struct supervisor_state *state);

// do_output's two parts. output_to_syslog: the record of one chunk (or
// those of its lines). output_to_sinks: one or more chunks in a row, as
// they were cut, to the file or standard output in one write (stamped: in
// as few as the stamps allow) with one clock reading, byte for byte what
// do_output of each in turn would have written with that reading. With
// rotation, each piece (a line, or a part of one that the 4095-byte rule
// cut off) is held to the rule before it goes out, so the write is split
// where a file is full. A backlog of more than LBUF_SIZE bytes keeps buf
// itself, not a copy: buf must stay as it is while output_stalled.
void output_to_syslog(const char *buf, size_t len, struct supervisor_state *state);
void output_to_sinks(const char *buf, size_t len, struct supervisor_state *state);

// The level of an sd-daemon(3) prefix: text[0, len) opens with "<N>", N
// from 0 to 7, or -1 when it does not. The prefix is
// SYSLOG_LEVEL_PREFIX_LEN bytes.
constexpr size_t SYSLOG_LEVEL_PREFIX_LEN = 3;
int syslog_level_of(const char *text, size_t len);

// Chunks go to standard output: the standard streams were kept, and neither
// syslog nor an output file is in use.
bool output_to_stdout(const struct supervisor_state *state);

// Chunks go to the output file or standard output, sinks that can stall
// (syslog's send waits instead).
bool output_can_stall(const struct supervisor_state *state);

// A backlog waits: the sink took part of a chunk and takes no more now.
bool output_stalled(const struct supervisor_state *state);

// The descriptor the backlog waits for.
int output_stalled_fd(const struct supervisor_state *state);

// Writes what the sink takes now of the backlog, exactly the output it would
// have had at once, through the same rules (the rotation rule for what the
// broken-off write was not cleared for); true once none is left. A failed
// write is reported as for any chunk, and the rest of the chunk is lost.
bool resume_output(struct supervisor_state *state);

// The sink gets nothing more: the chunk bytes of the backlog that it did not
// take in full, and every later chunk for it, are added to backlog.untaken.
void give_up_output(struct supervisor_state *state);

// The output file was opened anew: the rest of a backlog for it goes to the
// new file from the first chunk byte the old one did not take in full, as
// the start of a line. The same FIFO or terminal opened again is one
// stream: a stamp its reader got the first bytes of is finished there, not
// begun again.
void output_file_backlog_moved(struct supervisor_state *state);

// To be called whenever output_file_fd is a descriptor opened anew: its
// first byte begins a line, whatever the last file was left with, and the
// rest of a backlog for the old file goes to it.
void output_file_opened(struct supervisor_state *state);
