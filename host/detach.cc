#include "host/detach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

const char *detach_null_path = "/dev/null";

namespace {

// Linux's /dev/null.
constexpr unsigned NULL_MAJOR = 1;
constexpr unsigned NULL_MINOR = 3;

} // namespace

int detach_in_place(int nochdir, int noclose)
{
    // As daemon() has it, a failed change of directory is no failure.
    if (!nochdir && chdir("/") == -1) {
    }
    if (noclose)
        return 0;

    int fd = open(detach_null_path, O_RDWR);
    if (fd == -1)
        return -1;
    struct stat st;
    int stat_errno = fstat(fd, &st) == -1 ? errno : 0;
    // A regular file put where /dev/null belongs would collect everything
    // the process writes, and feed it whatever the file holds.
    if (stat_errno != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(NULL_MAJOR, NULL_MINOR)) {
        close(fd);
        errno = stat_errno != 0 ? stat_errno : ENODEV;
        return -1;
    }
    (void)dup2(fd, STDIN_FILENO);
    (void)dup2(fd, STDOUT_FILENO);
    (void)dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
    return 0;
}

int detach(int nochdir, int noclose)
{
    return detach_with(nochdir, noclose, nullptr, nullptr);
}

int detach_with(int nochdir, int noclose, int (*invoker)(pid_t child, void *context), void *context)
{
    pid_t child = fork();
    switch (child) {
    case -1:
        return -1;
    case 0:
        break;
    default:
        _exit(invoker != nullptr ? invoker(child, context) : 0);
    }
    if (setsid() == -1)
        return -1;
    return detach_in_place(nochdir, noclose);
}
