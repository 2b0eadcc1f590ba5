#include "procward/command_launch.h"

#include "host/login_cap.h"
#include "host/oom_protect.h"
#include "host/pidfile.h"
#include "host/signal_state.h"
#include "procward/exit_status.h"
#include "procward/terminal.h"

#include <err.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

void exec_command(struct supervisor_state *state)
{
    // Written before any user switch, while we still have the rights of
    // whoever started procward.
    pidfile_write(state->child_pidfile_handle);
    // Without a supervisor, the command itself must go on holding the lock,
    // so that a second instance is refused while it runs.
    if (state->run_mode == MODE_EXEC_ONLY && state->child_pidfile_handle != nullptr)
        pidfile_keep_lock_on_exec(state->child_pidfile_handle);

    if (state->user != nullptr) {
        struct passwd *pw = getpwnam(state->user);
        if (pw == nullptr)
            errx(STATUS_FAILURE, "unknown user: %s", state->user);
        if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
            errx(STATUS_FAILURE, "failed to set user environment");
        // After the login settings, so these win over anything they set.
        setenv("USER", pw->pw_name, 1);
        setenv("HOME", pw->pw_dir, 1);
        setenv("SHELL", pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh", 1);
    }

    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // procward blocks SIGTERM from its start so that an early stop is kept
    // pending rather than lost; giving back the starting mask after SIGTERM
    // is at its default makes such a stop end the command at once.
    signal_state_restore();

    execvp(state->command_argv[0], state->command_argv);
    err(STATUS_FAILURE, "%s", state->command_argv[0]);
}

bool launch_child(struct supervisor_state *state)
{
    // Decided before the fork, so that the child takes the terminal exactly
    // when the supervisor will take it back.
    state->terminal_handed = terminal_in_foreground(state);
    state->child_pid = fork();
    if (state->child_pid == -1) {
        state->terminal_handed = false;
        warn("fork");
        return false;
    }
    if (state->child_pid == 0) {
        // Both sides set the group, so that whichever runs first, no signal
        // finds the child still in the supervisor's group.
        if (state->kill_group)
            setpgid(0, 0);
        if (state->terminal_handed)
            hand_terminal(state);
        attach_child_output(state);
        exec_command(state);
    }
    state->child_group = state->child_pid;
    state->group_left = state->kill_group;
    if (state->kill_group)
        setpgid(state->child_pid, state->child_pid);
    return true;
}

void attach_child_output(struct supervisor_state *state)
{
    close(state->kq_fd);
    // Before any user switch: afterwards the child can no longer write its
    // own score, and the command must stay as killable as without procward.
    madvise_protect_undo();

    if (state->output_mask & 2) {
        if (dup2(state->pipe_wr, STDERR_FILENO) == -1)
            err(STATUS_FAILURE, "dup2");
    }
    if (state->output_mask & 1) {
        if (dup2(state->pipe_wr, STDOUT_FILENO) == -1)
            err(STATUS_FAILURE, "dup2");
    }
    if (state->pipe_wr != STDOUT_FILENO && state->pipe_wr != STDERR_FILENO)
        close(state->pipe_wr);
    close(state->pipe_rd);
}
