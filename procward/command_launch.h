// Turning the calling process into the command.
#pragma once

#include "procward/supervisor_state.h"

// Writes the child pidfile (in supervise mode: in exec-only mode the invoker
// has written it), switches to `user` when one is given, and execs
// command_argv with the signal state procward was started with (SIGHUP and
// SIGTERM at their default). A command path that is relative and has a slash
// is found from start_dir_fd when the working directory was changed to /;
// argv[0] stays as given. Of the user switch only what differs from the
// process is made: the login settings always, the groups and the uid when
// they are not the user's. The last step before the exec sets up the
// command's side of --ready. Never returns: a failure ends the process with
// status 1 and a message on its standard error (with --ready=exec, the same
// line goes to the supervisor).
[[noreturn]] void exec_command(struct supervisor_state *state);

// Forks the child of a cycle: it joins a group of its own with kill_group,
// wires its output to the pipe (attach_child_output) and becomes the command.
// In the supervisor, notes the child and its group; false when the fork
// failed (reported).
bool launch_child(struct supervisor_state *state);

// In the child: closes the queue and points the streams of output_mask at
// the pipe. A failed redirection ends the child.
void attach_child_output(struct supervisor_state *state);

// Whether the command path must be found from the directory procward was
// started in: it is relative, has a slash, and the working directory becomes /.
bool command_needs_start_dir(const struct supervisor_state *state);

// Ends the process with status 1 and a message on its standard error when
// `user` is unknown or the switch to it needs a capability the process lacks.
void check_user_switch(const struct supervisor_state *state);
