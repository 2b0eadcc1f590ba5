#include "procward/restart_wait.h"

#include "host/event_queue.h"
#include "procward/exit_status.h"
#include "procward/start_up.h"
#include "procward/supervision.h"

#include <err.h>
#include <signal.h>

#include <cassert>
#include <cerrno>

void procward_sleep(struct supervisor_state *state)
{
    struct kevent event = {};

    assert(state->pipe_rd == -1);
    assert(state->pipe_wr == -1);
    assert(!state->stop_timer_armed);

    if (!state->restart_enabled)
        shutdown_and_exit(state, supervisor_end_status(state));

    // An orphan that ended while the last cycle wound up is announced by no
    // later SIGCHLD.
    reap_orphans(state);

    event.ident = RESTART_TIMER;
    event.filter = EVFILT_TIMER;
    event.flags = EV_ADD | EV_ONESHOT;
    event.fflags = NOTE_SECONDS;
    event.data = state->restart_delay_secs;
    if (kevent(state->kq_fd, &event, 1, nullptr, 0, nullptr) == -1)
        err(STATUS_FAILURE, "failed to register timer");

    for (;;) {
        int n = kevent(state->kq_fd, nullptr, 0, &event, 1, nullptr);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            err(STATUS_FAILURE, "kevent");
        }
        if (n == 0)
            continue;

        assert(event.filter == EVFILT_TIMER || event.filter == EVFILT_SIGNAL);

        if (event.filter == EVFILT_TIMER) {
            // The stop timer is deleted once its target is gone; an expiry
            // it left behind is not the restart's.
            if (event.ident != RESTART_TIMER)
                continue;
            assert(state->restart_enabled);
            if (state->restart_count < 0)
                return;
            if (state->restarts_done >= state->restart_count) {
                state->restart_enabled = false;
                shutdown_and_exit(state, supervisor_end_status(state));
            }
            state->restarts_done++;
            return;
        }

        switch (event.ident) {
        case SIGHUP:
            reopen_output_file(state);
            break;
        case SIGTERM:
            state->restart_enabled = false;
            shutdown_and_exit(state, supervisor_end_status(state));
        case SIGCHLD:
            reap_orphans(state);
            break;
        default:
            // Forwarded signals have no child to go to now.
            break;
        }
    }
}
