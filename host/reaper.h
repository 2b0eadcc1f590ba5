// The reaper of a process tree, in the manner of procctl(PROC_REAP_ACQUIRE):
// a process that collects every orphan below it.
//
// reaper_acquire makes the calling process a child subreaper
// (PR_SET_CHILD_SUBREAPER): a descendant whose parent ends is reparented to
// it instead of to init, so that it is this process's to wait for. Not
// inherited across fork. Returns 0, or -1 with errno.
//
// process_group_scan(pgid, running, max) makes one pass over /proc: it
// counts the running processes of group `pgid` (zombies do not count: they
// can neither write nor be stopped) and stores the pids of the first `max`
// of them in `running`; with max 0 it stops at the first. It allocates
// nothing of its own; /proc unreadable counts as no process. A pass can miss
// a group whose members fork a successor and end in a loop: the pass reads
// /proc in pid order, and the chain can keep ahead of it.
//
// process_group_running(pgid) tells whether a process of the group still
// runs, whatever its members do: when a pass finds none but the group still
// has a process (a zombie, or a member the pass missed), it stops the group
// with SIGSTOP (which holds its forks back), looks again, and continues it
// with SIGCONT. Meant for a group that is being stopped anyway; a parent
// outside the group may see its child stop and continue.
//
// Hazard: a group's id cannot be reused while any process of the group, a
// zombie too, is left; once the last one has been reaped, by the caller or
// by a parent outside the group, the id is free, and a later answer may be
// about a stranger's group. Ask while a member is known to be there, and
// stop asking once the answer is none.
#pragma once

#include <sys/types.h>

int reaper_acquire();
int process_group_scan(pid_t pgid, pid_t *running, int max);
bool process_group_running(pid_t pgid);
