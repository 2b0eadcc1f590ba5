#include "procward/child_control.h"

#include "host/reaper.h"
#include "procward/events.h"

#include <err.h>
#include <signal.h>
#include <sys/wait.h>

#include <cassert>
#include <cerrno>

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
    signal_child(state, SIGTERM);
    arm_stop_timer(state);
}

void arm_stop_timer(struct supervisor_state *state)
{
    if (state->stop_timeout_secs == 0)
        return;
    arm_timer(state, STOP_TIMER, state->stop_timeout_secs);
    state->stop_timer_armed = true;
}

bool stop_target_left(const struct supervisor_state *state)
{
    return state->child_pid > 0 || state->group_left;
}

void settle_stop_timer(struct supervisor_state *state)
{
    if (!state->stop_timer_armed || stop_target_left(state))
        return;
    disarm_timer(state, STOP_TIMER);
    state->stop_timer_armed = false;
}

bool stop_timer_expired(struct supervisor_state *state)
{
    state->stop_timer_armed = false;
    bool ended = reap_child(state);
    if (stop_target_left(state)) {
        signal_child(state, SIGKILL);
        warnx("child %d did not stop within %d s, sent SIGKILL", state->child_group, state->stop_timeout_secs);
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
