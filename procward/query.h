// procward --query: whether the service of a pidfile runs, told without ever
// taking the pidfile's lock, so that a start at the same moment is never
// refused because of a query. The lock is the truth: it lasts exactly as
// long as its holder, whatever the file says. It is seen in /proc/locks,
// which also shows it to a user who cannot read the 0600 file.
//
// The pieces that read the kernel's text are pure functions, below; each
// takes the bytes as read, not NUL-terminated.
#pragma once

#include "procward/supervisor_state.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A file as /proc/locks names it: the device of its file system, major and
// minor, and its inode.
struct lock_key {
    unsigned int dev_major;
    unsigned int dev_minor;
    uint64_t ino;
};

// Whether one line of /proc/locks, or of /proc/PID/fdinfo/N with its
// "lock:" taken off, is an exclusive flock held on that file: a waiter for
// the lock ("->"), a shared flock, a POSIX, OFD or lease lock is not.
bool line_holds_flock(const char *line, size_t len, const struct lock_key *key);

// 1 when a line that fd reads from its current offset on holds the flock
// on one of the count files of keys (each line checked only from prefix on,
// and only when it begins with prefix), 0 when none does, -1 with errno
// when a read fails. Read in pieces of 4096 bytes; a line longer than that
// is no lock's and is skipped.
int find_held_flock(int fd, const struct lock_key *keys, size_t count, const char *prefix);

// The mount id of the "mnt_id:" line of /proc/PID/fdinfo/N.
bool parse_fdinfo_mnt_id(const char *text, size_t len, unsigned int *mnt_id);

// The device (major:minor, in decimal) of a line of /proc/PID/mountinfo,
// when the line is of the mount mnt_id. It is the device that the kernel's
// lists of locks name, which stat() does not give on every file system.
bool parse_mountinfo_line(const char *line, size_t len, unsigned int mnt_id, unsigned int *dev_major,
                          unsigned int *dev_minor);

// What /proc/PID/stat says of a process: its state letter, its parent and
// when it started, in clock ticks after boot.
struct proc_stat_fields {
    char state;
    pid_t ppid;
    unsigned long long start_ticks;
};

// False unless the text has the fields up to the start time. The command
// name between the parentheses may hold any byte, ')' and blanks included.
bool parse_proc_stat(const char *text, size_t len, struct proc_stat_fields *fields);

// The first field of /proc/uptime, seconds since boot, in hundredths.
bool parse_uptime(const char *text, size_t len, unsigned long long *centisecs);

// Whole seconds that a process started start_ticks after boot has run, the
// system being up uptime_centisecs; 0 for a start that looks later than now.
unsigned long long seconds_up(unsigned long long uptime_centisecs, unsigned long long start_ticks, long ticks_per_sec);

// The pid a pidfile's text names: decimal digits and the newline procward
// writes after them. -1 for anything else: empty, junk, or a write caught
// half way.
pid_t parse_pidfile_text(const char *text, size_t len);

// Prints the state of the pidfiles the record names, as one line of
// key=value fields on standard output, and ends with the status an init
// script's status action gives for it (STATUS_QUERY_*).
[[noreturn]] void query_and_exit(const struct supervisor_state *state);
