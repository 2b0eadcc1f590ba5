// Rotation of the output file by size and age (--rotate-size, --rotate-age,
// --rotate-keep), checked line by line as the lines go out: no timer, so a
// quiet service makes no empty files and no wake-ups. A file is renamed to
// FILE.YYYYMMDDTHHMMSSZ (the UTC time of its first line, then .1, .2 ...
// while that name is taken) and a new FILE is opened; archives past the
// newest N of that very pattern are removed, nothing else is touched.
//
// Hazards: the output file's lock (flock) is held by its open file
// description, so a second descriptor of the same file finds it taken
// (lock_output_file moves it); a rotation changes output_file_fd, and the
// caller then calls output_file_opened.
#pragma once

#include "procward/rotation_record.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct supervisor_state;

// --rotate-size: a byte count, with a K, M or G suffix (either case) for
// powers of 1024, within ROTATE_SIZE_MIN..ROTATE_SIZE_MAX. Sets *errstr as
// strtonum does: null, or "invalid", "too small" or "too large".
uint64_t parse_rotate_size(const char *text, const char **errstr);

// The period of --rotate-age that a time falls in: the multiples of
// age_secs since the epoch.
int64_t rotation_period(int64_t secs, int age_secs);

// The key of an archive of a file whose first line came at `secs` (UTC).
struct archive_key archive_key_of(int64_t secs, uint64_t suffix);

bool archive_older(const struct archive_key *a, const struct archive_key *b);

// "BASE.YYYYMMDDTHHMMSSZ", with ".SUFFIX" unless the suffix is 0, into
// out[size]; its length, or 0 when it does not fit or would be longer than
// a file name may be.
size_t format_archive_name(const char *base, const struct archive_key *key, char *out, size_t size);

// Whether `name` is an archive of `base`, exactly as format_archive_name
// writes one (a valid date and time, a suffix from 1 without leading zero).
bool parse_archive_name(const char *base, const char *name, struct archive_key *key);

// Adds an archive to the census; zero-initialise it before the first.
void census_add(struct archive_census *census, const struct archive_key *key);

// How many of census->oldest go, for the newest `keep` to stay; when more
// are beyond keep than are held, the rest is found by another census.
size_t archives_beyond(const struct archive_census *census, int keep);

// The longest piece of a line that goes out as one: the chunks of a line
// longer than that are its pieces of this size, each of which counts as a
// line.
constexpr size_t PIECE_MAX = 4095;

// The size rule: how many bytes of buf[0, len), in whole pieces, go out in
// `room` bytes, each line that begins there behind a stamp when stamped;
// mid_line: buf's first byte continues a line, and gets no stamp. buf
// begins a piece; a piece ends at a newline, after PIECE_MAX bytes without
// one, or at len.
size_t lines_within(const char *buf, size_t len, bool stamped, bool mid_line, uint64_t room);

// At start-up, before the output file is opened, so that a failure leaves
// no file made: opens its directory. A failure ends procward with the
// output file's status.
void open_rotation_directory(struct supervisor_state *state);

// At start-up, once the output file is open: it must be a regular file,
// named by output_file itself (not through a link), and not locked; its
// lock is taken. A failure ends procward with the output file's status.
void start_rotation(struct supervisor_state *state);

// The output file descriptor is new: its size is read from it, and its
// first line's time unless it is the file written before (a SIGHUP without
// a rename); a failed rotation is forgotten.
void rotation_file_opened(struct supervisor_state *state);

// For a reopen on SIGHUP: the new descriptor fd must be a regular file,
// and takes the lock (from the old one when it is the same file). False,
// warned, when it cannot.
bool rotation_adopt(struct supervisor_state *state, int fd);

// The age rule at the start of a chunk read at `now` (null when the age
// rule is off): whether its lines belong to a later period than the
// file's first line.
bool rotation_due_by_age(struct supervisor_state *state, const struct timespec *now);

// How many bytes of buf[0, len) the output file takes before it must be
// rotated by the size rule; 0 when the next line must go to a new file.
size_t lines_for_file(struct supervisor_state *state, const char *buf, size_t len, bool stamped);

// `written` bytes went to the output file, whose first line, when it had
// none, came at `now` (the clock is read when null).
void rotation_wrote(struct supervisor_state *state, size_t written, const struct timespec *now);

// Renames the output file to its archive, when its name still is that
// file, and opens a new one in output_file_fd; then removes the archives
// beyond --rotate-keep. False, with the old descriptor still in use, when
// it failed (warned once) or a failure less than a second ago holds it off.
bool rotate_output_file(struct supervisor_state *state);

// The disk is full: removes the oldest archive. False when there is none
// (or it cannot be removed). Keeps errno.
bool free_output_space(struct supervisor_state *state);
