// The time stamp of --log-timestamps.
#pragma once

#include <cstddef>
#include <ctime>

// "2026-12-21T02:45:00.123456Z ": UTC, microseconds, one space.
constexpr size_t LOG_STAMP_LEN = 28;

// Writes the stamp of `when` into out[0..LOG_STAMP_LEN); no terminating NUL.
// Years outside 0000..9999 are shown as the nearest of the two.
void format_log_stamp(const struct timespec *when, char *out);
