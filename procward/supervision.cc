#include "procward/supervision.h"

#include "host/oom_protect.h"
#include "host/own_stderr.h"
#include "host/pidfile.h"
#include "host/proctitle.h"
#include "host/reaper.h"
#include "host/resident.h"
#include "procward/command_launch.h"
#include "procward/dispatch.h"
#include "procward/events.h"
#include "procward/exit_status.h"
#include "procward/pipe_pump.h"
#include "procward/readiness.h"
#include "procward/restart_wait.h"
#include "procward/sink_stall.h"
#include "procward/start_up.h"
#include "procward/terminal.h"

#include <err.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>

namespace {

// Empties the file behind a pidfile handle.
void pidfile_truncate(struct pidfh *handle)
{
    int pfd = pidfile_fileno(handle);
    assert(pfd >= 0);
    if (ftruncate(pfd, 0) == 0)
        lseek(pfd, 0, SEEK_SET);
}

void close_pipe_end(int *fd)
{
    close(*fd);
    *fd = -1;
}

} // namespace

void supervise(struct supervisor_state *state)
{
    // Inherited as ignored, SIGCHLD would make Linux reap the children
    // itself and report nothing: no cycle would ever end.
    signal(SIGCHLD, SIG_DFL);
    // A reader of standard output that goes away must not end the
    // supervisor and leave the child unsupervised.
    signal(SIGPIPE, SIG_IGN);

    // What the child leaves behind of its group is reparented here, not to
    // init, so that it stays ours to stop and to wait for.
    if (state->kill_group && reaper_acquire() == -1)
        warn("prctl");

    // Without a group of its own the child shares the supervisor's, and
    // with it the terminal.
    if (state->foreground && state->kill_group)
        open_terminal(state);

    // The supervisor's own messages never hold up a stop: a reader of its
    // standard error that stops reading loses them instead.
    own_stderr_open();
    open_stdout_sink(state);
    open_event_queue(state);

    for (;;) {
        procward_eventloop(state);
        procward_sleep(state);
    }
}

void procward_eventloop(struct supervisor_state *state)
{
    int pipe_fds[2];

    state->run_mode = MODE_SUPERVISING;
    madvise(nullptr, 0, MADV_PROTECT);

    if (pipe(pipe_fds) == -1)
        err(STATUS_FAILURE, "pipe");
    state->pipe_rd = pipe_fds[0];
    state->pipe_wr = pipe_fds[1];
    pump_attach(state);

    ready_before_fork(state);
    bool forked = launch_child(state);
    bool starting = ready_after_fork(state, forked);
    if (!forked) {
        close_pipe_end(&state->pipe_rd);
        close_pipe_end(&state->pipe_wr);
        pump_detach(state);
        state->run_mode = MODE_CHILD_GONE;
        return;
    }

    close_pipe_end(&state->pipe_wr);
    setproctitle("%s[%d]", state->title, state->child_pid);
    setbuf(stdout, nullptr);
    if (starting)
        state->run_mode = MODE_STARTING;
    else
        tell_manager(state, "STATUS=running, pid %d", static_cast<int>(state->child_pid));

    // A run's start is over: what it touched is given back at the next rest.
    resident_trim_soon();
    dispatch_until(state, MODE_CHILD_GONE);
    // Once the child's whole group is gone: until then it may still read.
    take_back_terminal(state);

    close_pipe_end(&state->pipe_rd);
    pump_detach(state);
    if (state->child_pidfile_handle != nullptr && state->restart_enabled)
        pidfile_truncate(state->child_pidfile_handle);
}
