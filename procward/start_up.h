// Start-up and the orderly end of the detached process.
#pragma once

#include "procward/supervisor_state.h"

// Opens the output file and the syslog connection, creates and locks the
// pidfiles, and detaches (in the foreground it only changes directory and
// closes the streams as asked). The invoker writes the pid of the detached
// process to its pidfile (the supervisor's, or in exec-only mode the
// child's) before it returns, and with --ready first waits for the first
// run. In exec-only mode the detached process then becomes the command; in
// supervise mode it returns (in the foreground after writing the supervisor
// pidfile). Failures before the detach end the invoking process with their
// status.
void start_up(struct supervisor_state *state);

// The status of a planned end of the supervisor: 1, or in the foreground the
// last child's status as a shell reports it (STATUS_NOT_READY when the first
// run was given up on), or 128 + the signal of a stop that came while no
// child ran.
int supervisor_end_status(const struct supervisor_state *state);

// Releases what the record holds, removes both pidfiles, exits with status.
// In the foreground, when status is that of a child a signal ended or of a
// stop that found no child, procward ends by the same signal instead (but
// as the first process of a PID namespace), without a core file of its own.
[[noreturn]] void shutdown_and_exit(struct supervisor_state *state, int status);
