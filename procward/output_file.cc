#include "procward/output_file.h"

#include "procward/exit_status.h"
#include "procward/output_relay.h"
#include "procward/rotation.h"

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A write to anything but a regular file (a FIFO, a terminal) may wait for
// its reader, and the supervisor would wait with it, deaf to its signals:
// the descriptor is procward's own, so its writes are made not to wait. A
// regular file does not stall, and its writes stay as they were.
bool may_stall(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

} // namespace

int open_output_file(const struct supervisor_state *state, int extra_flags)
{
    int dir_fd = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
    return openat(dir_fd, state->output_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extra_flags,
                  state->output_file_mode);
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
        state->output_file_fd = open_output_file(state, 0);
    if (state->output_file_fd == -1)
        err(STATUS_OUTPUT_FILE_ERROR, "open");
    if (state->rotation.on)
        start_rotation(state);
    // Best effort: the writes would only wait, as they always did.
    if (may_stall(state->output_file_fd))
        (void)fcntl(state->output_file_fd, F_SETFL, O_APPEND | O_NONBLOCK);
    output_file_opened(state);
    return created;
}

void remove_created_output_file(const struct supervisor_state *state)
{
    int dir_fd = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
    if (names_file(dir_fd, state->output_file, state->output_file_fd))
        unlinkat(dir_fd, state->output_file, 0);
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
    // A FIFO without a reader would hold the open, and the supervisor with
    // it, until one comes: such an open fails at once instead. Its writes do
    // not wait either, as after the first open: what a slow reader has not
    // taken waits in the backlog, and the child for it, so nothing is lost.
    int fd = open_output_file(state, O_NONBLOCK);
    if (fd == -1) {
        // Keep writing to the old file rather than to none; a later SIGHUP
        // tries again.
        warn("open");
        return;
    }
    if (!may_stall(fd) && fcntl(fd, F_SETFL, O_APPEND) == -1) {
        warn("fcntl");
        close(fd);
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
