// Start-up and the orderly end of the detached process.
#pragma once

#include "procward/supervisor_state.h"

struct pidfh;

// Opens the output file and the syslog connection, creates and locks the
// pidfiles, and detaches (in the foreground it only changes directory and
// closes the streams as asked). In exec-only mode the process then becomes the
// command; in supervise mode it writes the supervisor pidfile and returns.
// Failures before the detach end the invoking process with their status.
void start_up(struct supervisor_state *state);

// The status of a planned end of the supervisor: 1, or in the foreground the
// last child's status as a shell reports it.
int supervisor_end_status(const struct supervisor_state *state);

// Releases what the record holds, removes both pidfiles, exits with status.
[[noreturn]] void shutdown_and_exit(struct supervisor_state *state, int status);

// Empties the file behind a pidfile handle.
void pidfile_truncate(struct pidfh *handle);
