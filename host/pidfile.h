// Locked pid files.
//
// pidfile_open creates the file (with `mode` when missing) and takes an
// exclusive flock on it without waiting. flock rather than fcntl locks: the
// lock belongs to the open file description, so it survives fork() and
// daemon(), and a child may write through the inherited handle while the
// parent keeps the lock. Stale content of a dead holder is emptied when the
// lock is taken.
//   - Symbolic links are not followed and only regular files are accepted.
//   - When another process holds the lock: null with errno EEXIST, and *pidptr
//     (when given) holds the pid recorded in the file, or -1 when it stays
//     empty (a supervised child pidfile between restarts is locked and empty).
//   - Other failures: null with errno set (EINVAL for a FIFO or device,
//     EISDIR for a directory, EAGAIN when the file keeps being swapped). A
//     file the call created is removed again, unless another process has
//     locked it meanwhile.
// Every descriptor behind a handle is close-on-exec.
//
// pidfile_write truncates the file and writes the caller's pid and a newline
// at offset 0 (the offset is shared with forked children). Returns 0 or -1;
// a null handle writes nothing (-1, EINVAL). pidfile_write_pid does the
// same with `pid` in place of the caller's: a process that forked the one
// the file is for (and shares the handle, and so the lock) can complete the
// file before it tells anyone that the other runs.
//
// pidfile_remove unlinks the file that was opened, found through a descriptor
// of its directory so a later chdir does not matter, and only when the path
// still names that same file; then releases the lock and frees the handle.
// It returns 0 also when the path no longer names that file.
// pidfile_close releases the lock and frees the handle without unlinking.
// Both accept null and then do nothing (errno may change).
//
// pidfile_fileno gives the descriptor the file is written through, or -1 with
// errno EINVAL for a null handle.
//
// pidfile_keep_lock_on_exec lets the lock outlive an exec of the calling
// process: the one descriptor that carries the lock (opened read-only, so the
// program that inherits it cannot rewrite the file) loses close-on-exec. Used
// where procward becomes the command itself. Returns 0 or -1 (null: EINVAL).
#pragma once

#include <sys/types.h>

struct pidfh;

// A holder creates its pidfile a moment before it locks it, and empties it
// before writing its pid: a reader of an empty file looks this many times,
// this far apart, before taking the pid as unknown.
constexpr int PIDFILE_EMPTY_STEPS = 20;
constexpr long PIDFILE_EMPTY_STEP_NS = 5L * 1000 * 1000;

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr);
int pidfile_write(struct pidfh *pfh);
int pidfile_write_pid(struct pidfh *pfh, pid_t pid);
int pidfile_close(struct pidfh *pfh);
int pidfile_remove(struct pidfh *pfh);
int pidfile_fileno(const struct pidfh *pfh);
int pidfile_keep_lock_on_exec(struct pidfh *pfh);
