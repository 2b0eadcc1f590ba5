/*
 * Moves a stalled sink through its states using the backlog's watched_fd, deadline_armed and
 * deadline_passed. Before a wait, watch_stalled_sink records the descriptor it watches;
 * resume_sink drops that watch once the backlog is gone. A stop arms the timer, and its expiry
 * sets deadline_passed, after which a stalled sink is given up instead of watched.
 */
#include "procward/sink_stall.h"

#include "host/own_stderr.h"
#include "procward/events.h"
#include "procward/output_relay.h"

#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

namespace {

// How long a stop waits for a stalled sink without --stop-timeout.
constexpr int SINK_WAIT_SECS = 1;

// What the pipe holds then goes nowhere, and the child is not held up: the
// caller has the pipe read again.
void give_up_sink(struct supervisor_state *state)
{
    give_up_output(state);
    unwatch_sink(state);
}

} // namespace

void open_stdout_sink(struct supervisor_state *state)
{
    if (!output_to_stdout(state))
        return;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == -1)
        return;
    if (S_ISSOCK(st.st_mode)) {
        state->stdout_sink_socket = true;
        return;
    }
    int fd = own_description(STDOUT_FILENO);
    if (fd != -1)
        state->stdout_sink_fd = fd;
}

bool watch_stalled_sink(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    if (backlog->deadline_passed) {
        give_up_sink(state);
        return true;
    }
    int fd = output_stalled_fd(state);
    // Already watched from an earlier cycle, so it is not registered again; a different descriptor
    // replaces the old watch.
    if (backlog->watched_fd == fd)
        return false;
    unwatch_sink(state);
    watch_writable(state, fd, true);
    backlog->watched_fd = fd;
    return false;
}

void unwatch_sink(struct supervisor_state *state)
{
    // -1 means no watch, so callers need not check first.
    if (state->backlog.watched_fd == -1)
        return;
    watch_writable(state, state->backlog.watched_fd, false);
    state->backlog.watched_fd = -1;
}

void release_output_file_watch(struct supervisor_state *state)
{
    // The comparison leaves a watch on standard output in place.
    if (state->reopen_on_sighup && state->output_file_fd >= 0 && state->backlog.watched_fd == state->output_file_fd)
        unwatch_sink(state);
}

bool resume_sink(struct supervisor_state *state)
{
    // While part of the backlog remains, the watch stays for the next room.
    if (!resume_output(state))
        return false;
    unwatch_sink(state);
    return true;
}

void arm_sink_deadline(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    if (backlog->deadline_armed || backlog->deadline_passed || !output_can_stall(state))
        return;
    // A stop_timeout_secs of 5 waits 5 s; 0 falls back to 1 s.
    arm_timer(state, SINK_TIMER, state->stop_timeout_secs > 0 ? state->stop_timeout_secs : SINK_WAIT_SECS);
    backlog->deadline_armed = true;
}

bool sink_deadline_passed(struct supervisor_state *state)
{
    state->backlog.deadline_armed = false;
    // Set even when nothing is stalled now: a sink that stalls later in the stop gets no second
    // wait.
    state->backlog.deadline_passed = true;
    if (!output_stalled(state))
        return false;
    give_up_sink(state);
    return true;
}

void report_untaken_output(const struct supervisor_state *state)
{
    if (state->backlog.untaken > 0)
        warnx("output: the stalled sink never took the last %" PRId64 " bytes", state->backlog.untaken);
}
