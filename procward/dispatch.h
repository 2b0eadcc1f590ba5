// The one dispatch of the supervisor's life: every event it takes meets the
// phase it is in (run_mode) in a single table of actions.
#pragma once

#include "procward/supervisor_state.h"

// Takes events, the pipe's relayed in between, and acts on each as the
// phase says, until run_mode becomes `until`.
void dispatch_until(struct supervisor_state *state, int until);
