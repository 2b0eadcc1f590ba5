// Process titles, as ps(1) shows them.
//
// setproctitle_init(argc, argv, envp) claims the contiguous area that holds
// the argument and environment strings for the title. Hazard: that area is
// overwritten by every later setproctitle, so setproctitle_init first moves
// every argument string and the environment to the heap and repoints argv[],
// environ and glibc's program_invocation_name/_short_name at the copies. It
// must run before anything keeps a pointer into the original strings.
//
// setproctitle(fmt, ...) makes /proc/self/cmdline (ps -o args=) read
// "procward: " followed by the formatted text, cut to fit the area; the
// command name (ps -o comm=) is left alone. Without setproctitle_init, or
// when the area cannot be claimed, it does nothing.
#pragma once

void setproctitle_init(int argc, char **argv, char **envp);
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
