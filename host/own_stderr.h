// Standard error that never holds a process up.
//
// own_stderr_open() gives the calling process a description of its own for
// fd 2 where fd 2 is a pipe, a FIFO or a terminal: opened anew through
// /proc/self/fd/2, not waiting (O_NONBLOCK), so that a message the reader
// has no room for is lost rather than waited on (a reader that stopped
// reading, a terminal held with Ctrl-S). O_NONBLOCK is never set on the
// description the process was given, which others share. That one is kept
// at a close-on-exec descriptor of its own, and own_stderr_restore() puts it
// back at fd 2: a child calls it before it runs a program that inherits fd 2.
// Where fd 2 is anything else (a file, /dev/null, a socket, closed), or
// cannot be opened anew, both do nothing. Returns nothing: a process that
// cannot have it keeps its fd 2 as it was.
//
// own_description(fd) is that description for any fd: opened anew through
// /proc/self/fd/FD where fd is a pipe, a FIFO or a terminal, O_NONBLOCK,
// O_NOCTTY (a detached process must not gain the terminal as its own) and
// close-on-exec; -1 otherwise, or when it cannot be opened (a FIFO whose
// reader has gone).
#pragma once

int own_description(int fd);
void own_stderr_open();
void own_stderr_restore();
