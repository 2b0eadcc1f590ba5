#include "procward/command_launch.h"

#include "host/login_cap.h"
#include "host/oom_protect.h"
#include "host/own_stderr.h"
#include "host/pidfile.h"
#include "host/signal_state.h"
#include "procward/exit_status.h"
#include "procward/readiness.h"
#include "procward/restart_policy.h"
#include "procward/terminal.h"

#include <err.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned USER_SWITCH = LOGIN_SETGROUP | LOGIN_SETUSER;

// The command runs in /, yet a path like ./run.sh names a file of the
// directory procward was started in. It is made absolute from that directory
// as it is now, so that a restart still finds it after the directory has been
// renamed, and an interpreter is handed a path it can open (execveat from a
// close-on-exec descriptor would give a script's interpreter a /dev/fd path
// that is gone by then).
bool path_from_start_dir(const struct supervisor_state *state, char *out, size_t size)
{
    if (fchdir(state->start_dir_fd) == -1)
        return false;
    const char *dir = getcwd(out, size);
    int saved_errno = errno;
    // As at the detach, a failed change of directory is no failure.
    if (chdir("/") == -1) {
    }
    if (dir == nullptr) {
        errno = saved_errno == ERANGE ? ENAMETOOLONG : saved_errno;
        return false;
    }
    // A directory outside the process's root has no path from it.
    if (dir[0] != '/') {
        errno = ENOENT;
        return false;
    }
    const char *rest = state->command_argv[0];
    while (rest[0] == '.' && rest[1] == '/') {
        rest += 2;
        while (*rest == '/')
            rest++;
    }
    size_t dir_len = strlen(dir);
    if (dir_len == 1)
        dir_len = 0;
    size_t rest_len = strlen(rest);
    if (dir_len + 1 + rest_len + 1 > size) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[dir_len] = '/';
    memcpy(out + dir_len + 1, rest, rest_len + 1);
    return true;
}

// The command cannot be started: the report of err() or errx() (errnum 0),
// and with --ready=exec the same line to the supervisor, which tells the
// invoker; without it, the child's end and the relayed line say it.
[[noreturn]] __attribute__((format(printf, 3, 4))) void start_failed(const struct supervisor_state *state,
                                                                     int errnum, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (state->ready.how == READY_EXEC) {
        char line[READY_REPORT_MAX];
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        if (errnum != 0 && n >= 0 && static_cast<size_t>(n) < sizeof line)
            snprintf(line + n, sizeof line - static_cast<size_t>(n), ": %s", strerror(errnum));
        ready_exec_failed(state, line);
    }
    errno = errnum;
    if (errnum != 0)
        verr(STATUS_FAILURE, format, args);
    verrx(STATUS_FAILURE, format, args);
}

} // namespace

bool command_needs_start_dir(const struct supervisor_state *state)
{
    const char *name = state->command_argv[0];
    return !state->keep_workdir && name[0] != '/' && strchr(name, '/') != nullptr;
}

void check_user_switch(const struct supervisor_state *state)
{
    struct passwd *pw = getpwnam(state->user);
    if (pw == nullptr)
        errx(STATUS_FAILURE, "unknown user: %s", state->user);
    unsigned refused = usercontext_refused(pw->pw_uid, usercontext_changes(pw, pw->pw_uid));
    if (refused == USER_SWITCH)
        errx(STATUS_FAILURE, "cannot switch to user %s: needs CAP_SETUID and CAP_SETGID", state->user);
    if (refused == LOGIN_SETUSER)
        errx(STATUS_FAILURE, "cannot switch to user %s: needs CAP_SETUID", state->user);
    if (refused == LOGIN_SETGROUP)
        errx(STATUS_FAILURE, "cannot switch to user %s: needs CAP_SETGID", state->user);
}

void exec_command(struct supervisor_state *state)
{
    // Written before any user switch, while we still have the rights of
    // whoever started procward. In exec-only mode the invoker wrote it
    // before it returned: a second write would empty it for a moment.
    if (state->run_mode != MODE_EXEC_ONLY)
        pidfile_write(state->child_pidfile_handle);
    // Without a supervisor, the command itself must go on holding the lock,
    // so that a second instance is refused while it runs.
    if (state->run_mode == MODE_EXEC_ONLY && state->child_pidfile_handle != nullptr)
        pidfile_keep_lock_on_exec(state->child_pidfile_handle);

    const char *path = state->command_argv[0];
    char resolved[PATH_MAX];
    if (command_needs_start_dir(state)) {
        if (!path_from_start_dir(state, resolved, sizeof resolved))
            start_failed(state, errno, "%s", state->command_argv[0]);
        path = resolved;
    }

    if (state->user != nullptr) {
        struct passwd *pw = getpwnam(state->user);
        if (pw == nullptr)
            start_failed(state, 0, "unknown user: %s", state->user);
        // Only what differs is switched: a process that already is the user
        // needs no rights to set its ids, and may have none.
        unsigned flags = (LOGIN_SETALL & ~USER_SWITCH) | usercontext_changes(pw, pw->pw_uid);
        if (setusercontext(nullptr, pw, pw->pw_uid, flags) != 0)
            start_failed(state, 0, "failed to set user environment");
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
    ready_before_exec(state);

    execvp(path, state->command_argv);
    start_failed(state, errno, "%s", state->command_argv[0]);
}

bool launch_child(struct supervisor_state *state)
{
    // Decided before the fork, so that the child takes the terminal exactly
    // when the supervisor will take it back.
    state->terminal_handed = terminal_in_foreground(state);
    state->child_pid = fork();
    state->run_started_ns = monotonic_ns();
    if (state->child_pid == -1) {
        state->terminal_handed = false;
        warn("fork");
        state->run_ended_ns = state->run_started_ns;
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
    // The command gets the standard error procward was given, not the
    // supervisor's own that does not wait.
    own_stderr_restore();

    if (state->output_mask & 2) {
        if (dup2(state->pipe_wr, STDERR_FILENO) == -1)
            start_failed(state, errno, "dup2");
    }
    if (state->output_mask & 1) {
        if (dup2(state->pipe_wr, STDOUT_FILENO) == -1)
            start_failed(state, errno, "dup2");
    }
    if (state->pipe_wr != STDOUT_FILENO && state->pipe_wr != STDERR_FILENO)
        close(state->pipe_wr);
    close(state->pipe_rd);
}
