#include "procward/start_up.h"

#include "host/detach.h"
#include "host/pidfile.h"
#include "host/syslog_sender.h"
#include "procward/command_launch.h"
#include "procward/exit_status.h"
#include "procward/output_file.h"
#include "procward/terminal.h"

#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr mode_t PIDFILE_MODE = 0600;

} // namespace

void start_up(struct supervisor_state *state)
{
    pid_t holder = -1;

    // The command runs as this user only after the detach; an unknown name
    // must reach the invoker now, before anything is created.
    if (state->user != nullptr && getpwnam(state->user) == nullptr)
        errx(STATUS_FAILURE, "unknown user: %s", state->user);

    if (state->output_file != nullptr)
        open_output_at_start(state);

    if (state->use_syslog)
        syslog_open(state->syslog_tag, state->syslog_facility);

    if (state->child_pidfile != nullptr) {
        state->child_pidfile_handle = pidfile_open(state->child_pidfile, PIDFILE_MODE, &holder);
        if (state->child_pidfile_handle == nullptr) {
            if (errno == EEXIST)
                errx(STATUS_PIDFILE_LOCKED, "process already running, pid: %d", holder);
            err(STATUS_PIDFILE_ERROR, "pidfile ``%s''", state->child_pidfile);
        }
    }

    if (state->supervisor_pidfile != nullptr) {
        state->supervisor_pidfile_handle = pidfile_open(state->supervisor_pidfile, PIDFILE_MODE, &holder);
        if (state->supervisor_pidfile_handle == nullptr) {
            // Keep errno: the report must name the supervisor pidfile's error.
            int saved_errno = errno;
            pidfile_remove(state->child_pidfile_handle);
            errno = saved_errno;
            if (errno == EEXIST)
                errx(STATUS_PIDFILE_LOCKED, "process already running, pid: %d", holder);
            err(STATUS_PIDFILE_ERROR, "ppidfile ``%s''", state->supervisor_pidfile);
        }
    }

    // In the foreground the invoking process is the supervisor: the one a
    // container runtime or a service manager started and waits for.
    int detached = state->foreground ? detach_in_place(state->keep_workdir, state->keep_stdio)
                                     : detach(state->keep_workdir, state->keep_stdio);
    if (detached == -1) {
        warn("daemon");
        shutdown_and_exit(state, STATUS_FAILURE);
    }

    if (state->run_mode == MODE_EXEC_ONLY)
        exec_command(state);

    pidfile_write(state->supervisor_pidfile_handle);
}

int supervisor_end_status(const struct supervisor_state *state)
{
    return state->foreground ? state->last_child_status : STATUS_FAILURE;
}

void shutdown_and_exit(struct supervisor_state *state, int status)
{
    take_back_terminal(state);
    if (state->kq_fd >= 0)
        close(state->kq_fd);
    if (state->output_file_fd >= 0)
        close(state->output_file_fd);
    if (state->pipe_rd >= 0)
        close(state->pipe_rd);
    if (state->pipe_wr >= 0)
        close(state->pipe_wr);
    if (state->use_syslog)
        syslog_close();
    pidfile_remove(state->child_pidfile_handle);
    pidfile_remove(state->supervisor_pidfile_handle);
    exit(status);
}

void pidfile_truncate(struct pidfh *handle)
{
    int pfd = pidfile_fileno(handle);
    assert(pfd >= 0);
    if (ftruncate(pfd, 0) == 0)
        lseek(pfd, 0, SEEK_SET);
}
