// The rotation's record: the limits of --rotate-size, --rotate-age and
// --rotate-keep, the archives' keys and census, and what the rotation keeps
// of the output file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// The bounds of the options.
constexpr uint64_t ROTATE_SIZE_MIN = 8192;
constexpr uint64_t ROTATE_SIZE_MAX = uint64_t{1} << 40;
constexpr int ROTATE_AGE_MIN = 60;
constexpr int ROTATE_AGE_MAX = 31536000;
constexpr int ROTATE_KEEP_MAX = 100000;
constexpr int ROTATE_KEEP_DEFAULT = 10;

// An archive's place in the order of archives: its time as the number
// YYYYMMDDHHMMSS, then its suffix (0 for none).
struct archive_key {
    uint64_t when;
    uint64_t suffix;
};

// The archives of one look at the directory: how many there are, the
// oldest of them (up to OLDEST_HELD, oldest first) and the newest.
constexpr size_t OLDEST_HELD = 32;
struct archive_census {
    size_t count;
    size_t held;
    struct archive_key oldest[OLDEST_HELD];
    struct archive_key newest;
};

struct output_rotation {
    // --rotate-size or --rotate-age was given; nothing else here is used
    // without it. max_size 0: no size rule; age_secs 0: no age rule.
    bool on;
    uint64_t max_size;
    int age_secs;
    int keep;
    bool keep_given;

    // The output file's directory and its name there (in output_file).
    int dir_fd;
    const char *name;

    // The file written now: its size as far as procward knows it (what it
    // wrote since it last looked), and the time of its first line, or for a
    // file that was there when opened, its modification time.
    dev_t file_dev;
    ino_t file_ino;
    uint64_t size;
    bool first_known;
    int64_t first_secs;

    // The newest archive known, so that a name taken in the same second
    // goes on from its suffix.
    struct archive_key newest;

    // A rotation that failed: warned once, not tried again before
    // retry_ns on the monotonic clock; 0 while none has failed since the
    // file was opened. Likewise (warned once) a removal that failed.
    int64_t retry_ns;
    bool removal_failed;
};
