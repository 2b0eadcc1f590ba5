// The reaper of a process tree, in the manner of procctl(PROC_REAP_ACQUIRE):
// a process that collects every orphan below it.
//
// reaper_acquire makes the calling process a child subreaper
// (PR_SET_CHILD_SUBREAPER): a descendant whose parent ends is reparented to
// it instead of to init, so that it is this process's to wait for. Not
// inherited across fork. Returns 0, or -1 with errno.
//
// process_group_running(pgid) tells whether a process of group `pgid` is
// still running; zombies do not count. It reads /proc, on each call, and
// allocates nothing of its own. A group is only asked about while its id
// cannot have been reused: while the caller holds an unreaped member, or
// right after reaping, before it lets anything else run. /proc unreadable
// counts as no process.
#pragma once

#include <sys/types.h>

int reaper_acquire();
bool process_group_running(pid_t pgid);
