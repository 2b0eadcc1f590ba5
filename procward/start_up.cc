#include "procward/start_up.h"

#include "host/detach.h"
#include "host/pidfile.h"
#include "host/syslog_sender.h"
#include "procward/command_launch.h"
#include "procward/exit_status.h"
#include "procward/readiness.h"
#include "procward/output_file.h"
#include "procward/terminal.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr mode_t PIDFILE_MODE = 0600;

// A start-up that fails before the detach takes back what it made: the
// output file when it created it (one that was there before stays), and the
// child pidfile. Keeps errno for the report.
void give_up_start_up(struct supervisor_state *state, bool output_file_created)
{
    int saved_errno = errno;
    if (output_file_created)
        remove_created_output_file(state);
    pidfile_remove(state->child_pidfile_handle);
    state->child_pidfile_handle = nullptr;
    errno = saved_errno;
}

// One file given for both pidfiles, however spelt: its second open finds the
// lock of the first.
bool is_child_pidfile(const struct supervisor_state *state, const char *path)
{
    return names_file(AT_FDCWD, path, pidfile_fileno(state->child_pidfile_handle));
}

// In the foreground procward's parent is to see what it would have seen of
// the child itself: a death by its signal (a shell then reports 128 + N, a
// service manager a death by SIGTERM); so is the parent of an invoker that
// a stop reached. The first process of a PID namespace is spared its own
// signals, and exits with 128 + N instead.
[[noreturn]] void end_by_signal(int sig, int status)
{
    if (getpid() != 1) {
        // A core file would be procward's, not the command's.
        struct rlimit no_core = {0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        fflush(nullptr);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), sig);
    }
    exit(status);
}

// The invoking process, once the detached one exists: the pidfile that
// names the detached process gets the pid the fork returned, under the lock
// both share, so that it is complete when the caller learns that the start
// succeeded; with --ready the invoker then waits for the first run.
int invoker_side(pid_t detached, void *context)
{
    struct supervisor_state *state = static_cast<struct supervisor_state *>(context);
    pidfile_write_pid(state->run_mode == MODE_EXEC_ONLY ? state->child_pidfile_handle
                                                        : state->supervisor_pidfile_handle,
                      detached);
    int status = ready_wait_in_invoker(state, detached);
    // A service manager counts a control process that its own SIGTERM
    // ended as stopped, one that exits 8 as failed.
    int sig = state->ready.invoker_signal;
    if (sig != 0)
        end_by_signal(sig, 128 + sig);
    return status;
}

} // namespace

void start_up(struct supervisor_state *state)
{
    pid_t holder = -1;
    bool output_file_created = false;

    // The command runs as this user only after the detach; an unknown name,
    // or a switch this process has no right to make, must reach the invoker
    // now, before anything is created.
    if (state->user != nullptr)
        check_user_switch(state);

    // The detach may change to / later; a reopen must find the output file
    // where the first open did, and the command a path given from here.
    bool output_needs_start_dir =
        state->output_file != nullptr && state->reopen_on_sighup && state->output_file[0] != '/';
    if (output_needs_start_dir || command_needs_start_dir(state)) {
        state->start_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (state->start_dir_fd == -1)
            err(output_needs_start_dir ? STATUS_OUTPUT_FILE_ERROR : STATUS_FAILURE, "starting directory");
    }

    if (state->output_file != nullptr)
        output_file_created = open_output_at_start(state);

    if (state->use_syslog)
        syslog_open(state->syslog_tag, state->syslog_facility);

    if (state->child_pidfile != nullptr) {
        state->child_pidfile_handle = pidfile_open(state->child_pidfile, PIDFILE_MODE, &holder);
        if (state->child_pidfile_handle == nullptr) {
            give_up_start_up(state, output_file_created);
            if (errno == EEXIST)
                errx(STATUS_PIDFILE_LOCKED, "process already running, pid: %d", holder);
            err(STATUS_PIDFILE_ERROR, "pidfile ``%s''", state->child_pidfile);
        }
    }

    if (state->supervisor_pidfile != nullptr) {
        state->supervisor_pidfile_handle = pidfile_open(state->supervisor_pidfile, PIDFILE_MODE, &holder);
        if (state->supervisor_pidfile_handle == nullptr) {
            bool same_file = errno == EEXIST && state->child_pidfile_handle != nullptr &&
                             is_child_pidfile(state, state->supervisor_pidfile);
            // Keeps errno: the report must name the supervisor pidfile's error.
            give_up_start_up(state, output_file_created);
            if (same_file)
                errx(STATUS_PIDFILE_ERROR, "ppidfile ``%s'': the same file as the child pidfile",
                     state->supervisor_pidfile);
            if (errno == EEXIST)
                errx(STATUS_PIDFILE_LOCKED, "process already running, pid: %d", holder);
            err(STATUS_PIDFILE_ERROR, "ppidfile ``%s''", state->supervisor_pidfile);
        }
    }

    if (!ready_start_up(state)) {
        warn("pipe");
        give_up_start_up(state, output_file_created);
        shutdown_and_exit(state, STATUS_FAILURE);
    }

    // In the foreground the invoking process is the supervisor: the one a
    // container runtime or a service manager started and waits for.
    int detached = state->foreground ? detach_in_place(state->keep_workdir, state->keep_stdio)
                                     : detach_with(state->keep_workdir, state->keep_stdio, invoker_side, state);
    if (detached == -1) {
        warn("daemon");
        give_up_start_up(state, output_file_created);
        shutdown_and_exit(state, STATUS_FAILURE);
    }
    ready_detached(state);

    if (state->run_mode == MODE_EXEC_ONLY)
        exec_command(state);

    if (state->foreground)
        pidfile_write(state->supervisor_pidfile_handle);
}

int supervisor_end_status(const struct supervisor_state *state)
{
    if (!state->foreground)
        return STATUS_FAILURE;
    if (state->ready.failed)
        return STATUS_NOT_READY;
    return state->stop_signal != 0 ? 128 + state->stop_signal : state->last_child_status;
}

void shutdown_and_exit(struct supervisor_state *state, int status)
{
    take_back_terminal(state);
    if (state->kq_fd >= 0)
        close(state->kq_fd);
    if (state->output_file_fd >= 0)
        close(state->output_file_fd);
    if (state->rotation.dir_fd >= 0)
        close(state->rotation.dir_fd);
    if (state->pipe_rd >= 0)
        close(state->pipe_rd);
    if (state->pipe_wr >= 0)
        close(state->pipe_wr);
    if (state->use_syslog)
        syslog_close();
    pidfile_remove(state->child_pidfile_handle);
    pidfile_remove(state->supervisor_pidfile_handle);
    int sig = state->stop_signal != 0 ? state->stop_signal : state->last_child_signal;
    if (state->foreground && sig != 0 && status == 128 + sig)
        end_by_signal(sig, status);
    exit(status);
}
