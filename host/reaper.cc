#include "host/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The group of one process from its /proc/PID/stat, or -1 when it is gone or
// a zombie. The name in parentheses may hold anything, so the fields are
// counted from its last ')'.
pid_t running_group_of(int dir_fd, const char *pid)
{
    char path[32];
    snprintf(path, sizeof path, "%s/stat", pid);
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char *end = strrchr(buf, ')');
    if (end == nullptr || end[1] != ' ')
        return -1;
    char state = end[2];
    if (state == 'Z' || state == 'X' || state == '\0')
        return -1;
    // ") S PPID PGRP ..."
    char *after_ppid;
    strtol(end + 3, &after_ppid, 10);
    return static_cast<pid_t>(strtol(after_ppid, nullptr, 10));
}

} // namespace

int reaper_acquire()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

bool process_group_running(pid_t pgid)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    struct dirent *entry;
    while (!found && (entry = readdir(proc)) != nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        found = running_group_of(dirfd(proc), entry->d_name) == pgid;
    }
    closedir(proc);
    return found;
}
