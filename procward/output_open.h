// How the output file, and a new file of the rotation, is opened, and
// whether a descriptor still holds the file a path names.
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
