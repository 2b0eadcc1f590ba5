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

// How long start-up gives an open that may succeed soon, and how often it
// tries it meanwhile.
constexpr int64_t OPEN_WAIT_NS = 1000000000;
constexpr long OPEN_TRY_NS = 10000000;

int start_dir(const struct supervisor_state *state)
{
    return state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
}

// Whether the open that failed with errno may succeed in a moment: a FIFO
// whose reader has not opened it yet (ENXIO), or a file whose lease its
// holder has just been told to give up (EWOULDBLOCK). Keeps errno.
bool may_open_soon(const struct supervisor_state *state)
{
    int open_errno = errno;
    struct stat st;
    bool soon =
        open_errno == EWOULDBLOCK ||
        (open_errno == ENXIO && fstatat(start_dir(state), state->output_file, &st, 0) == 0 && S_ISFIFO(st.st_mode));
    errno = open_errno;
    return soon;
}

// A reader started just before procward may not have opened the FIFO yet,
// nor a lease holder let go of the file: the open is tried again for
// OPEN_WAIT_NS, after which it fails as it last did. A stop ends the wait at
// once the same way: SIGTERM, blocked since the start, and SIGINT unless
// procward was started with it ignored (in the background of a shell
// without job control).
int open_output_in_time(const struct supervisor_state *state)
{
    int fd = open_output_file(state, 0);
    if (fd != -1 || !may_open_soon(state))
        return fd;
    int open_errno = errno;
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    struct sigaction interrupt;
    if (sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN)
        sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &before);
    int64_t deadline = monotonic_ns() + OPEN_WAIT_NS;
    for (int64_t left; (left = deadline - monotonic_ns()) > 0;) {
        struct timespec pause = {0, left < OPEN_TRY_NS ? static_cast<long>(left) : OPEN_TRY_NS};
        if (sigtimedwait(&stops, nullptr, &pause) > 0)
            break;
        fd = open_output_file(state, 0);
        open_errno = errno;
        if (fd != -1 || !may_open_soon(state))
            break;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = open_errno;
    return fd;
}

} // namespace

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
        state->output_file_fd = open_output_in_time(state);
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
