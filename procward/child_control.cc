#include "procward/child_control.h"

#include "host/reaper.h"
#include "procward/events.h"
#include "procward/restart_policy.h"

#include <err.h>
#include <signal.h>
#include <sys/wait.h>

#include <cassert>
#include <cerrno>
#include <cstdio>

namespace {

// How often the end of an awaited group is looked for: its last process
// may be the child of a process outside the group, whose end no SIGCHLD
// reports here.
constexpr int64_t GROUP_WATCH_MS = 100;

// How long a group has to be gone after the stop's SIGKILL.
constexpr int64_t GROUP_KILL_GRACE_SECS = 1;

// The pids named in the warning about a group given up on.
constexpr int GROUP_LEFT_SHOWN = 16;

void give_up_on_group(struct supervisor_state *state)
{
    pid_t left[GROUP_LEFT_SHOWN];
    int count = process_group_scan(state->child_group, left, GROUP_LEFT_SHOWN);
    char pids[GROUP_LEFT_SHOWN * 12 + 8] = "";
    size_t used = 0;
    for (int i = 0; i < count && i < GROUP_LEFT_SHOWN; i++)
        used += static_cast<size_t>(snprintf(pids + used, sizeof pids - used, " %d", left[i]));
    if (count > GROUP_LEFT_SHOWN)
        snprintf(pids + used, sizeof pids - used, " ...");
    if (count > 0)
        warnx("group %d still has %d process%s %lld s after SIGKILL, not waited for:%s", state->child_group, count,
              count == 1 ? "" : "es", static_cast<long long>(GROUP_KILL_GRACE_SECS), pids);
    state->group_left = false;
}

void signal_stop(struct supervisor_state *state)
{
    signal_child(state, SIGTERM);
    // A stopped process takes no SIGTERM until it is continued.
    signal_child(state, SIGCONT);
    state->stop_signalled = true;
}

} // namespace

void signal_child(struct supervisor_state *state, int sig)
{
    // A group's id may be reused once its last process has been reaped.
    if (state->kill_group) {
        if (state->group_left)
            kill(-state->child_group, sig);
    } else if (state->child_pid > 0) {
        kill(state->child_pid, sig);
    }
}

void stop_child(struct supervisor_state *state)
{
    signal_stop(state);
    arm_stop_timer(state);
}

void insist_on_stop(struct supervisor_state *state)
{
    if (!state->stop_signalled)
        signal_stop(state);
}

void begin_run(struct supervisor_state *state)
{
    state->stop_signalled = false;
}

void arm_stop_timer(struct supervisor_state *state)
{
    if (state->stop_timeout_secs == 0)
        return;
    arm_timer(state, STOP_TIMER, state->stop_timeout_secs);
    state->stop_timer_armed = true;
    state->kill_sent = false;
}

bool stop_target_left(const struct supervisor_state *state)
{
    return state->child_pid > 0 || state->group_left;
}

void settle_stop_timers(struct supervisor_state *state)
{
    if (state->stop_timer_armed && !stop_target_left(state)) {
        disarm_timer(state, STOP_TIMER);
        state->stop_timer_armed = false;
    }
    bool awaited = state->group_left && state->child_pid <= 0;
    if (awaited && !state->group_watched)
        arm_repeating_timer(state, GROUP_TIMER, GROUP_WATCH_MS);
    else if (!awaited && state->group_watched)
        disarm_timer(state, GROUP_TIMER);
    state->group_watched = awaited;
}

bool stop_timer_expired(struct supervisor_state *state)
{
    state->stop_timer_armed = false;
    bool ended = reap_child(state);
    if (!stop_target_left(state))
        return ended;
    if (state->kill_sent) {
        if (state->child_pid <= 0)
            give_up_on_group(state);
        return ended;
    }
    signal_child(state, SIGKILL);
    warnx("child %d did not stop within %d s, sent SIGKILL", state->child_group, state->stop_timeout_secs);
    state->kill_sent = true;
    if (state->kill_group) {
        arm_timer(state, STOP_TIMER, GROUP_KILL_GRACE_SECS);
        state->stop_timer_armed = true;
    }
    return ended;
}

bool reap_child(struct supervisor_state *state)
{
    bool ended = false;
    int status;

    for (;;) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == -1) {
            if (errno == EINTR)
                continue;
            // Nothing left to collect is no failure: a subreaper is told of
            // orphans that may already have been collected.
            if (errno != ECHILD || state->child_pid > 0)
                warn("waitpid");
            break;
        }
        if (pid == 0)
            break;
        if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            state->last_child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            state->last_child_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            state->run_ended_ns = monotonic_ns();
            state->child_pid = -1;
            ended = true;
        }
    }
    // Asked right after the reaping: a group id is safe to signal only
    // while one of its processes is known to be there.
    if (state->group_left && state->child_pid <= 0)
        state->group_left = process_group_running(state->child_group);
    return ended;
}

void reap_orphans(struct supervisor_state *state)
{
    assert(state->child_pid == -1);
    // No child of ours runs: all reap_child can find is what was handed over.
    (void)reap_child(state);
}
