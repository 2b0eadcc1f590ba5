#include "procward/restart_wait.h"

#include "procward/child_control.h"
#include "procward/dispatch.h"
#include "procward/events.h"
#include "procward/start_up.h"

#include <cassert>

void procward_sleep(struct supervisor_state *state)
{
    assert(state->pipe_rd == -1);
    assert(state->pipe_wr == -1);
    assert(!state->stop_timer_armed);
    assert(!state->group_watched);

    if (!state->restart_enabled)
        shutdown_and_exit(state, supervisor_end_status(state));

    // An orphan that ended while the last cycle wound up is announced by no
    // later SIGCHLD.
    reap_orphans(state);

    arm_timer(state, RESTART_TIMER, state->restart_delay_secs);
    // The timer's expiry starts the next cycle, or ends the supervisor when
    // the restart budget is spent.
    state->run_mode = MODE_RESTART_WAIT;
    dispatch_until(state, MODE_SUPERVISING);
}
