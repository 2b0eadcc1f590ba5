#include "procward/restart_wait.h"

#include "host/syslog_sender.h"

#include "procward/child_control.h"
#include "procward/dispatch.h"
#include "procward/events.h"
#include "procward/readiness.h"
#include "procward/restart_policy.h"
#include "procward/start_up.h"

#include <err.h>

#include <cassert>
#include <cstdio>

namespace {

constexpr int SYSLOG_ERR = 3;

// The supervisor's own warnings go to its standard error; this one goes to
// syslog as well, so that a give-up is seen where the service's lines are.
void give_up(const struct supervisor_state *state, const char *why)
{
    char record[200];
    int n = snprintf(record, sizeof record, "not restarting: %s", why);
    warnx("%s", record);
    tell_manager(state, "STATUS=%s", record);
    if (state->use_syslog)
        syslog_send(SYSLOG_ERR, record, n < static_cast<int>(sizeof record) ? static_cast<size_t>(n) : sizeof record - 1);
}

// The wait before the next run, unless no restart is to come: the restart
// wait's dispatch ends it, in MODE_SUPERVISING, or in MODE_ENDING with
// restart_enabled cleared.
void wait_for_restart(struct supervisor_state *state)
{
    int64_t delay = state->restart_delay_secs;
    char why[160];
    if (!plan_restart(state, monotonic_ns(), &delay, why, sizeof why)) {
        give_up(state, why);
        end_restarts(state);
        return;
    }
    char end[32];
    describe_child_end(state, end, sizeof end);
    if (delay > state->restart_delay_secs)
        warnx("restarting in %lld s after %s", static_cast<long long>(delay), end);
    tell_manager(state, "STATUS=restarting in %lld s after %s", static_cast<long long>(delay), end);

    // An orphan that ended while the last cycle wound up is announced by no
    // later SIGCHLD.
    reap_orphans(state);

    arm_timer(state, RESTART_TIMER, delay);
    // The timer's expiry starts the next cycle, or ends the supervisor when
    // the restart budget is spent.
    state->run_mode = MODE_RESTART_WAIT;
    dispatch_until(state, MODE_SUPERVISING);
}

} // namespace

void procward_sleep(struct supervisor_state *state)
{
    assert(state->pipe_rd == -1);
    assert(state->pipe_wr == -1);
    assert(!state->stop_timer_armed);
    assert(!state->group_watched);

    if (state->restart_enabled)
        wait_for_restart(state);
    // The supervisor's one end.
    if (!state->restart_enabled)
        shutdown_and_exit(state, supervisor_end_status(state));
}
