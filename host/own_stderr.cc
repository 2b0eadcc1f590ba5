#include "host/own_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The description fd 2 held when own_stderr_open replaced it; -1 when it
// did not.
int given = -1;

} // namespace

void own_stderr_open()
{
    struct stat st;
    if (given != -1 || fstat(STDERR_FILENO, &st) == -1)
        return;
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(STDERR_FILENO)))
        return;
    // O_NOCTTY: a detached process must not gain the terminal as its own.
    int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return;
    int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept == -1 || dup2(fd, STDERR_FILENO) == -1) {
        if (kept != -1)
            close(kept);
        close(fd);
        return;
    }
    close(fd);
    given = kept;
}

void own_stderr_restore()
{
    if (given != -1 && dup2(given, STDERR_FILENO) != -1) {
        close(given);
        given = -1;
    }
}
