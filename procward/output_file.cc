#include "procward/output_file.h"

#include "procward/exit_status.h"
#include "procward/output_relay.h"
#include "procward/restart_policy.h"
#include "procward/rotation.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

// How long start-up gives a FIFO to be opened for reading, and how often it
// tries the open meanwhile.
constexpr int64_t READER_WAIT_NS = 1000000000;
constexpr long READER_TRY_NS = 10000000;

// A write to anything but a regular file (a FIFO, a terminal) may wait for
// its reader, and the supervisor would wait with it, deaf to its signals:
// the descriptor is procward's own, so its writes are made not to wait. A
// regular file does not stall, and its writes stay as they were.
bool may_stall(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

int start_dir(const struct supervisor_state *state)
{
    return state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
}

bool names_fifo(const struct supervisor_state *state)
{
    struct stat st;
    return fstatat(start_dir(state), state->output_file, &st, 0) == 0 && S_ISFIFO(st.st_mode);
}

// A reader started just before procward may not have opened the FIFO yet;
// one that has not within READER_WAIT_NS is taken to be none, and the open
// fails as it found it (ENXIO). A stop ends the wait at once the same way:
// SIGTERM, blocked since the start, and SIGINT unless procward was started
// with it ignored (in the background of a shell without job control).
int open_output_for_reader(const struct supervisor_state *state)
{
    int fd = open_output_file(state, 0);
    if (fd != -1 || errno != ENXIO || !names_fifo(state))
        return fd;
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    struct sigaction interrupt;
    if (sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN)
        sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &before);
    int64_t deadline = monotonic_ns() + READER_WAIT_NS;
    for (int64_t left; fd == -1 && errno == ENXIO && (left = deadline - monotonic_ns()) > 0;) {
        struct timespec pause = {0, left < READER_TRY_NS ? static_cast<long>(left) : READER_TRY_NS};
        if (sigtimedwait(&stops, nullptr, &pause) > 0) {
            errno = ENXIO;
            break;
        }
        fd = open_output_file(state, 0);
    }
    int saved_errno = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved_errno;
    return fd;
}

} // namespace

int open_output_at(const struct supervisor_state *state, int dir_fd, const char *name, int extra_flags)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags,
                    state->output_file_mode);
    if (fd == -1 || may_stall(fd) || fcntl(fd, F_SETFL, O_APPEND) == 0)
        return fd;
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return -1;
}

int open_output_file(const struct supervisor_state *state, int extra_flags)
{
    return open_output_at(state, start_dir(state), state->output_file, extra_flags);
}

bool open_output_at_start(struct supervisor_state *state)
{
    if (state->rotation.on)
        open_rotation_directory(state);
    // Created only when missing, so that a start-up given up later removes
    // no file that was there before.
    state->output_file_fd = open_output_file(state, O_EXCL);
    bool created = state->output_file_fd != -1;
    if (!created && errno == EEXIST)
        state->output_file_fd = open_output_for_reader(state);
    if (state->output_file_fd == -1)
        err(STATUS_OUTPUT_FILE_ERROR, "open");
    if (state->rotation.on)
        start_rotation(state);
    output_file_opened(state);
    return created;
}

void remove_created_output_file(const struct supervisor_state *state)
{
    if (names_file(start_dir(state), state->output_file, state->output_file_fd))
        unlinkat(start_dir(state), state->output_file, 0);
}

void output_file_opened(struct supervisor_state *state)
{
    state->output_file_mid_line = false;
    output_file_backlog_moved(state);
    if (state->rotation.on)
        rotation_file_opened(state);
}

void reopen_output_file(struct supervisor_state *state)
{
    if (!state->reopen_on_sighup || state->output_file_fd < 0)
        return;
    // A FIFO without a reader fails at once rather than hold the supervisor
    // until one comes; a reader's FIFO is written as after the first open:
    // what a slow reader has not taken waits in the backlog, and the child
    // for it, so nothing is lost.
    int fd = open_output_file(state, 0);
    if (fd == -1) {
        // Keep writing to the old file rather than to none; a later SIGHUP
        // tries again.
        warn("open");
        return;
    }
    if (state->rotation.on && !rotation_adopt(state, fd)) {
        close(fd);
        return;
    }
    close(state->output_file_fd);
    state->output_file_fd = fd;
    output_file_opened(state);
}
