// Reads of a flood: while the pipe holds more than line_buf takes, one read
// takes what the pipe holds into a buffer mapped for the flood alone, and
// relay_output walks the bytes in the windows that reads of line_buf's
// whole room would have filled in turn. The chunks, and so the records and
// the bytes that go out, are those reads' exactly; the chunks of one read go
// to the file or standard output in one write (split where the rotation
// rule begins a new file).
#pragma once

#include "procward/supervisor_state.h"

#include <cstddef>

// Maps the flood buffer (state->pump.flood_buf) unless it is there; false
// when the memory is refused, and the reads go on into line_buf.
bool take_flood_buffer(struct supervisor_state *state);

// Unmaps the flood buffer, given back whole to the system (not to a heap
// that may keep it), unless a backlog of a flood read's chunks still needs
// it.
void give_back_flood_buffer(struct supervisor_state *state);

// One read of at most FLOOD_READ_SIZE bytes into the flood buffer, after
// the pending bytes of line_buf; returns as relay_read does, also at the end
// of file. The chunks it cuts, the same as those of reads of line_buf's
// whole room that would have taken the same bytes one after the other, each
// go to syslog as relay_read's would, and all of them in a row to the file
// or standard output (output_to_sinks); the partial line after them goes
// back to line_buf. *whole_reads: how many of those reads would have got
// the whole room they asked for.
int flood_read(struct supervisor_state *state, int *whole_reads);
