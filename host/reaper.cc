#include "host/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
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

// One pass over /proc: the running processes of group pgid, counted, the
// first `max` of them stored. With max 0 it stops at the first.
int process_group_scan(pid_t pgid, pid_t *running, int max)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    struct dirent *entry;
    while ((entry = readdir(proc)) != nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        if (running_group_of(dirfd(proc), entry->d_name) != pgid)
            continue;
        if (found < max)
            running[found] = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        found++;
        if (max == 0)
            break;
    }
    closedir(proc);
    return found;
}

bool process_group_running(pid_t pgid)
{
    if (process_group_scan(pgid, nullptr, 0) > 0)
        return true;
    // No process of the group at all, zombies included.
    if (kill(-pgid, 0) == -1 && errno == ESRCH)
        return false;
    // Zombies, or a member that forked a successor and ended while the pass
    // went by: a pass reads /proc in pid order, and a chain of successors
    // can keep ahead of it. A group's stop cannot be ignored and holds
    // forks back, so a pass over the stopped group sees every member.
    kill(-pgid, SIGSTOP);
    bool found = process_group_scan(pgid, nullptr, 0) > 0;
    kill(-pgid, SIGCONT);
    return found;
}
