/*
 * Judges from the recorded end of the last run and the restart settings whether another run
 * follows, and after how long a wait. plan_restart decides when a run has ended and charges
 * nothing to the budget; take_restart is asked once the wait is over and does the counting. The
 * budget lives in window_starts when a window is set, otherwise in restarts_done. Nothing here
 * sleeps or arms a timer: callers pass the current instant in and act on the answer.
 */
#include "procward/restart_policy.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace {

bool end_calls_for_restart(const struct supervisor_state *state)
{
    switch (state->restart_on) {
    case RESTART_ON_FAILURE:
        // A death by a signal counts as a failure whatever last_child_status holds.
        return state->last_child_signal != 0 || state->last_child_status != 0;
    case RESTART_ON_ABNORMAL:
        return state->last_child_signal != 0;
    default:
        return true;
    }
}

// Tenths of a second, rounded down: "0.4 s".
void format_seconds(int64_t ns, char *out, size_t size)
{
    if (ns < 0)
        ns = 0;
    int64_t tenths = ns / (NS_PER_SEC / 10);
    snprintf(out, size, "%lld.%lld s", static_cast<long long>(tenths / 10), static_cast<long long>(tenths % 10));
}

int restarts_in_window(const struct supervisor_state *state, int64_t now)
{
    // The comparison below is strict, so a start exactly one window old has dropped out: with 60
    // s, one at 40 s no longer counts at 100 s.
    int64_t since = now - static_cast<int64_t>(state->restart_window_secs) * NS_PER_SEC;
    int count = 0;
    for (int i = 0; i < state->window_used; i++)
        count += state->window_starts[i] > since;
    return count;
}

// The one budget of restarts, -C: how many may still come at `now`, in the
// window of --restart-window or in the supervisor's life.
int restarts_left(const struct supervisor_state *state, int64_t now)
{
    if (state->restart_window_secs > 0)
        return state->restart_count - restarts_in_window(state, now);
    if (state->restart_count >= 0)
        return state->restart_count - state->restarts_done;
    // Without a window, a negative restart_count means no limit.
    return INT_MAX;
}

} // namespace

void describe_child_end(const struct supervisor_state *state, char *out, size_t size)
{
    if (state->last_child_signal != 0)
        snprintf(out, size, "signal %d", state->last_child_signal);
    else
        snprintf(out, size, "exit status %d", state->last_child_status);
}

bool plan_restart(struct supervisor_state *state, int64_t now, int64_t *delay_secs, char *why, size_t size)
{
    // Said only when there is no restart.
    char end[32];
    if (!end_calls_for_restart(state)) {
        describe_child_end(state, end, sizeof end);
        snprintf(why, size, "%s (--restart-on=%s)", end, RESTART_ON_NAMES[state->restart_on]);
        return false;
    }
    int64_t ran = state->run_ended_ns - state->run_started_ns;
    if (state->restart_window_secs > 0 && restarts_left(state, now) <= 0) {
        int count = restarts_in_window(state, now);
        char length[32];
        describe_child_end(state, end, sizeof end);
        format_seconds(ran, length, sizeof length);
        snprintf(why, size, "%d restart%s within %d s; last run: %s after %s", count, count == 1 ? "" : "s",
                 state->restart_window_secs, end, length);
        return false;
    }
    *delay_secs = state->restart_delay_secs;
    if (state->restart_backoff_secs > 0) {
        if (ran >= static_cast<int64_t>(state->restart_stable_secs) * NS_PER_SEC) {
            // One stable run ends the row, so the next short run waits the plain delay again.
            state->unstable_runs = 0;
        } else {
            state->unstable_runs++;
            int64_t delay = state->restart_delay_secs;
            // With a delay of 2 and a maximum of 15, short runs in a row wait 2, 4, 8, then 15 s
            // (16 capped). Stopping at the maximum also keeps the doubling from overflowing,
            // however long the row.
            for (int k = 1; k < state->unstable_runs && delay < state->restart_backoff_secs; k++)
                delay *= 2;
            *delay_secs = delay < state->restart_backoff_secs ? delay : state->restart_backoff_secs;
        }
    }
    return true;
}

bool take_restart(struct supervisor_state *state, int64_t now)
{
    if (restarts_left(state, now) <= 0)
        return false;
    if (state->restart_window_secs > 0)
        note_restart(state, now);
    else if (state->restart_count >= 0)
        state->restarts_done++;
    return true;
}

void end_restarts(struct supervisor_state *state)
{
    // procward_sleep reads this flag and, once it is cleared, shuts the supervisor down.
    state->restart_enabled = false;
}

void note_restart(struct supervisor_state *state, int64_t now)
{
    if (state->restart_window_secs == 0)
        return;
    // The oldest instant gives way: only the newest -C of them can matter.
    if (state->window_used < RESTART_WINDOW_MAX) {
        state->window_starts[state->window_used++] = now;
        return;
    }
    // From here on the slots are in no order of time, so the oldest has to be searched for.
    int oldest = 0;
    for (int i = 1; i < RESTART_WINDOW_MAX; i++)
        if (state->window_starts[i] < state->window_starts[oldest])
            oldest = i;
    state->window_starts[oldest] = now;
}

int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_SEC + now.tv_nsec;
}
