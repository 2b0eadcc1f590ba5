#include "host/own_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The description fd 2 held when own_stderr_open replaced it; -1 when it
// did not.
int given = -1;

} // namespace

int own_description(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1 || !(S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))))
        return -1;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void own_stderr_open()
{
    if (given != -1)
        return;
    int fd = own_description(STDERR_FILENO);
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
