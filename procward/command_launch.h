// Turning the calling process into the command.
#pragma once

#include "procward/supervisor_state.h"

// Writes the child pidfile, switches to `user` when one is given, and execs
// command_argv with the signal state procward was started with (SIGHUP and
// SIGTERM at their default). Never returns: a failure ends the process with
// status 1 and a message on its standard error.
[[noreturn]] void exec_command(struct supervisor_state *state);
