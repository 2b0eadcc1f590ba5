// The supervision loop: one child at a time, its output relayed, signals
// taken from the event queue.
#pragma once

#include "procward/supervisor_state.h"

// Creates the event queue with the signal registrations, then alternates
// supervision cycles and restart waits until the program ends.
[[noreturn]] void supervise(struct supervisor_state *state);

// One cycle: pipe, fork, wait until the child has been reaped and its output
// drained. Returns with run_mode MODE_CHILD_GONE and both pipe ends closed.
void procward_eventloop(struct supervisor_state *state);
