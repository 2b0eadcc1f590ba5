// Leaving the terminal, in the manner of daemon(3) as glibc has it.
//
// detach(nochdir, noclose) forks once; the invoking process ends with status
// 0 through _exit (no atexit handlers, no stdio flush), and only after the new
// process exists. The new process becomes the leader of a new session through
// setsid, so it has no controlling terminal and its session id is its pid,
// and then does what detach_in_place does. Returns 0 in the new process, or
// -1 with errno set: the fork failed (in the invoking process, which then
// goes on), or setsid or detach_in_place failed (in the new process; the
// invoking one has already ended with 0).
//
// detach_in_place(nochdir, noclose) is the part that stays in the calling
// process: with nochdir 0 the working directory becomes / (a failure is
// ignored); with noclose 0 descriptors 0, 1 and 2 are replaced by
// detach_null_path opened read-write, which must be a character device with
// the device number of /dev/null, or -1 with errno ENODEV and the streams
// are left alone; a failed open returns -1 with its errno. Every other
// descriptor is left as it is.
//
// detach_with(nochdir, noclose, invoker, context) is detach, except that the
// invoking process, once the fork has succeeded, calls invoker(child,
// context) with the pid of the new process and ends through _exit with the
// status it returns: what the invoker knows of the new process (its pid, for
// a pidfile whose lock both share) can be settled before the caller is told
// that the detach succeeded. With a null invoker it is detach.
//
// libc's own daemon() is not used: musl's forks twice, and the process left
// is then no session leader.
#pragma once

#include <sys/types.h>

// Where the null device is opened; tests point it elsewhere.
extern const char *detach_null_path;

int detach(int nochdir, int noclose);
int detach_with(int nochdir, int noclose, int (*invoker)(pid_t child, void *context), void *context);
int detach_in_place(int nochdir, int noclose);
