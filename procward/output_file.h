// The output file of -o: its first open, the reopen on SIGHUP, and where in
// it the next line starts.
#pragma once

#include "procward/output_open.h"
#include "procward/supervisor_state.h"

// open_output_at of output_file, relative to the directory procward was
// started from.
int open_output_file(const struct supervisor_state *state, int extra_flags);

// The open at start-up, before the detach: a failure ends the invoking
// process with the output file's status. A FIFO is given a second to be
// opened by its reader, a leased file to be let go of by the lease's
// holder, a wait that SIGTERM and SIGINT end at once. True when it created
// the file.
bool open_output_at_start(struct supervisor_state *state);

// Removes the output file that open_output_at_start created, when a start-up
// is given up: only while the path still names that file.
void remove_created_output_file(const struct supervisor_state *state);

// On SIGHUP: opens the output file anew and then closes the old one. When
// the open fails, the old file stays in use.
void reopen_output_file(struct supervisor_state *state);
