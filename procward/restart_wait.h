// The wait between the end of a child and the start of the next.
#pragma once

#include "procward/supervisor_state.h"

// Ends the supervisor through shutdown_and_exit when no restart is due, or
// waits restart_delay_secs on a one-shot timer, answering SIGHUP and SIGTERM,
// and returns when the next cycle is to start.
void procward_sleep(struct supervisor_state *state);
