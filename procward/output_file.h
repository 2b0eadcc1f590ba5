// The output file of -o: its first open, the reopen on SIGHUP, and where in
// it the next line starts.
#pragma once

#include "procward/supervisor_state.h"

#include <fcntl.h>
#include <sys/stat.h>

// Whether descriptor fd holds the file that path names (from dir_fd, a link
// not followed): a file may have been renamed or replaced since it was
// opened.
inline bool names_file(int dir_fd, const char *path, int fd)
{
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && fstatat(dir_fd, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens name (from dir_fd) as the output file is opened: for appending,
// created with output_file_mode when missing, with extra_flags added to the
// open's flags. The open never waits: a FIFO that no process reads fails
// with ENXIO, a file whose lease another process must first give up with
// EWOULDBLOCK; nor does it make a terminal the controlling one. Writes to a
// regular file wait as they always did, writes to anything else do not.
// Returns the descriptor or -1.
int open_output_at(const struct supervisor_state *state, int dir_fd, const char *name, int extra_flags);

// open_output_at of output_file, relative to the directory procward was
// started from.
int open_output_file(const struct supervisor_state *state, int extra_flags);

// The open at start-up, before the detach: a failure ends the invoking
// process with the output file's status. A FIFO is given a second to be
// opened by its reader, a leased file to be let go of by the lease's
// holder, a wait that SIGTERM and SIGINT end at once. True when it created
// the file.
bool open_output_at_start(struct supervisor_state *state);

// Removes the output file that open_output_at_start created, when a start-up
// is given up: only while the path still names that file.
void remove_created_output_file(const struct supervisor_state *state);

// To be called whenever output_file_fd is a descriptor opened anew: its
// first byte begins a line, whatever the last file was left with, and the
// rest of a backlog for the old file goes to it.
void output_file_opened(struct supervisor_state *state);

// On SIGHUP: opens the output file anew and then closes the old one. When
// the open fails, the old file stays in use.
void reopen_output_file(struct supervisor_state *state);
