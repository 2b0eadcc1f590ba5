// The controlling terminal of a foreground supervisor whose child leads a
// group of its own (--kill-group): the child's group is made the terminal's
// foreground group for as long as it runs, so that the command reads the
// terminal and the terminal's interrupt and quit keys reach it alone, and
// the terminal goes back to the supervisor's group between runs and at the
// end.
#pragma once

#include "procward/supervisor_state.h"

// Finds the terminal, standard input when it is the controlling terminal,
// /dev/tty otherwise, and stores it in terminal_fd (-1 when there is none).
// With a terminal SIGTTOU is blocked for the supervisor, which writes to the
// terminal and gives it back from the background, where SIGTTOU would stop it.
void open_terminal(struct supervisor_state *state);

// The supervisor's group is the terminal's foreground group: the next child
// may take it. A group that the supervisor's PID namespace cannot name (a
// first process under unshare(1) without a session of its own) is never
// taken for the foreground group: from inside, the two cannot be told apart.
bool terminal_in_foreground(const struct supervisor_state *state);

// In the child, once it leads its group and before the exec: makes that group
// the terminal's foreground group, so that the command's first read already
// finds the terminal its own. Best effort: a terminal that hung up stays as
// it is.
void hand_terminal(const struct supervisor_state *state);

// When terminal_handed: gives the terminal back to the supervisor's group.
void take_back_terminal(struct supervisor_state *state);
