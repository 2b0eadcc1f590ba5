// Turning the calling process into the command.
#pragma once

#include "procward/supervisor_state.h"

// Writes the child pidfile, switches to `user` when one is given, and execs
// command_argv with the signal state procward was started with (SIGHUP and
// SIGTERM at their default). Never returns: a failure ends the process with
// status 1 and a message on its standard error.
[[noreturn]] void exec_command(struct supervisor_state *state);

// Forks the child of a cycle: it joins a group of its own with kill_group,
// wires its output to the pipe (attach_child_output) and becomes the command.
// In the supervisor, notes the child and its group; false when the fork
// failed (reported).
bool launch_child(struct supervisor_state *state);

// In the child: closes the queue and points the streams of output_mask at
// the pipe. A failed redirection ends the child.
void attach_child_output(struct supervisor_state *state);
