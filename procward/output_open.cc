#include "procward/output_open.h"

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
