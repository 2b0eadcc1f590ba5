#include "procward/rotation.h"

#include "host/resident.h"
#include "procward/exit_status.h"
#include "procward/log_stamp.h"
#include "procward/output_open.h"
#include "procward/restart_policy.h"
#include "procward/supervisor_state.h"

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// RENAME_NOREPLACE of renameat2(2), which not every C library names.
constexpr unsigned int RENAME_NO_REPLACE = 1;

// Names tried for one archive before the rotation is taken as failed.
constexpr uint64_t SUFFIX_TRIES = uint64_t{1} << 20;

// A failed rotation is tried again at a line at most this often.
constexpr int64_t RETRY_NS = 1000000000;

constexpr uint64_t DAY_DIGITS = 1000000; // YYYYMMDD | HHMMSS

// Inode numbers repeat between file systems, so the device has to match as well.
bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Reads `width` decimal digits; false unless all are digits.
bool take_digits(const char *text, int width, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        // The end of a string is no digit either, so a name that is too short stops the loop at
        // its NUL. parse_archive_name relies on this. *value is written only on success.
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *value = v;
    return true;
}

// Takes the numbers apart by decimal places: day 20240305 gives month 3 and mday 5. Second 60 is
// let through for a leap second.
bool plausible_time(uint64_t day, uint64_t time_of_day)
{
    uint64_t month = day / 100 % 100, mday = day % 100;
    uint64_t hour = time_of_day / 10000, minute = time_of_day / 100 % 100, second = time_of_day % 100;
    return month >= 1 && month <= 12 && mday >= 1 && mday <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// The file at the output file's name, not followed if it is a link.
bool stat_name(const struct output_rotation *rotation, struct stat *named)
{
    return fstatat(rotation->dir_fd, rotation->name, named, AT_SYMLINK_NOFOLLOW) == 0;
}

bool names_output_file(const struct supervisor_state *state)
{
    return names_file(state->rotation.dir_fd, state->rotation.name, state->output_file_fd);
}

// A second open of the file procward holds finds its own lock: the lock is
// moved then, and given back when the new descriptor cannot have it.
bool lock_output_file(const struct supervisor_state *state, int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    struct stat old_file, new_file;
    // The lock is moved only when it was refused and both descriptors lead to the same file. If
    // the new file is a different one, the old file keeps its lock.
    if (errno != EWOULDBLOCK || state->output_file_fd < 0 || fstat(state->output_file_fd, &old_file) == -1 ||
        fstat(fd, &new_file) == -1 || !same_file(&old_file, &new_file))
        return false;
    (void)flock(state->output_file_fd, LOCK_UN);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    // Callers choose their message by errno, so the error of the refused lock must survive the
    // attempt to take the old one back.
    int saved_errno = errno;
    (void)flock(state->output_file_fd, LOCK_EX | LOCK_NB);
    errno = saved_errno;
    return false;
}

// Every archive of the output file in its directory, read with getdents64
// into a buffer on the stack: a directory stream would keep a heap buffer
// in the supervisor's memory for good.
bool take_census(const struct output_rotation *rotation, struct archive_census *census)
{
    *census = {};
    // dir_fd stays open between censuses and keeps its read position. Without the rewind a second
    // census would start at the end and find nothing.
    if (lseek(rotation->dir_fd, 0, SEEK_SET) == -1)
        return false;
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, rotation->dir_fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        // 0 is the end of the directory and makes the census complete; an error leaves it partial,
        // and the caller must not use it.
        if (n <= 0)
            return n == 0;
        // struct linux_dirent64: inode (8 bytes), offset (8), record length
        // (2), type (1), the name with its NUL.
        for (long at = 0; at < n;) {
            unsigned short reclen;
            memcpy(&reclen, buf + at + 16, sizeof reclen);
            unsigned char type = static_cast<unsigned char>(buf[at + 18]);
            struct archive_key key;
            // Some file systems report no type, and then the name alone decides. A directory or
            // link that is reported as such is passed over even if its name fits.
            if ((type == DT_REG || type == DT_UNKNOWN) && parse_archive_name(rotation->name, buf + at + 19, &key))
                census_add(census, &key);
            at += reclen;
        }
    }
}

// Moves rotation->newest forward only, so removing archives does not bring a used suffix back.
void note_newest(struct output_rotation *rotation, const struct archive_key *key)
{
    if (archive_older(&rotation->newest, key))
        rotation->newest = *key;
}

// True means the archive is gone, also when someone else removed it first. A failure is warned
// about once; the next successful removal clears the mark, so a later failure is reported again.
bool remove_archive(struct supervisor_state *state, const struct archive_key *key)
{
    struct output_rotation *rotation = &state->rotation;
    char name[NAME_MAX + 1];
    if (format_archive_name(rotation->name, key, name, sizeof name) == 0)
        return false;
    if (unlinkat(rotation->dir_fd, name, 0) == 0 || errno == ENOENT) {
        rotation->removal_failed = false;
        return true;
    }
    if (!rotation->removal_failed)
        warn("rotation: remove %s", name);
    rotation->removal_failed = true;
    return false;
}

// Works in rounds, since a census holds at most OLDEST_HELD keys. With keep 10 and 50 archives,
// the first round removes 32 and leaves 18, and the second removes 8 and leaves 10. The first
// removal that fails ends the work, as another census would only meet the same archive again.
void remove_old_archives(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    struct archive_census census;
    for (;;) {
        if (!take_census(rotation, &census)) {
            if (!rotation->removal_failed)
                warn("rotation: read the directory of %s", state->output_file);
            rotation->removal_failed = true;
            return;
        }
        note_newest(rotation, &census.newest);
        size_t beyond = archives_beyond(&census, rotation->keep);
        for (size_t i = 0; i < beyond; i++)
            if (!remove_archive(state, &census.oldest[i]))
                return;
        if (beyond == 0 || census.count - beyond <= static_cast<size_t>(rotation->keep))
            return;
    }
}

// renameat2 with RENAME_NOREPLACE; a link and an unlink where the file
// system or the kernel has no such rename (the link fails as well when the
// name is taken).
int rename_no_replace(int dir_fd, const char *from, const char *to)
{
    if (syscall(SYS_renameat2, dir_fd, from, dir_fd, to, RENAME_NO_REPLACE) == 0)
        return 0;
    // Other errors, such as a taken name or a missing source, go to the caller as they are;
    // rename_to_archive tells them apart by errno.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(dir_fd, from, dir_fd, to, 0) == -1)
        return -1;
    if (unlinkat(dir_fd, from, 0) == 0)
        return 0;
    // The file now has both names. The new one is taken away again so that a failed rename leaves
    // the file under its old name alone, and errno still tells why the unlink failed.
    int saved_errno = errno;
    (void)unlinkat(dir_fd, to, 0);
    errno = saved_errno;
    return -1;
}

// The name the archive got is written to `archive`. Gone already (moved by
// someone else meanwhile) counts as done: only the new file is opened.
bool rename_to_archive(struct supervisor_state *state, char *archive, size_t size)
{
    struct output_rotation *rotation = &state->rotation;
    struct archive_key key = archive_key_of(rotation->first_known ? rotation->first_secs : time(nullptr), 0);
    // When the newest archive is of the same second, numbering goes on behind it: after suffix 2
    // the first try is 3, even if the names before it are free by now. A lower suffix would make
    // the newer file look older and have it removed too early.
    if (key.when == rotation->newest.when)
        key.suffix = rotation->newest.suffix + 1;
    for (uint64_t tries = 0; tries < SUFFIX_TRIES; tries++, key.suffix++) {
        if (format_archive_name(rotation->name, &key, archive, size) == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (rename_no_replace(rotation->dir_fd, rotation->name, archive) == 0) {
            note_newest(rotation, &key);
            return true;
        }
        // No archive was made in this case, although `archive` holds the name that was tried.
        if (errno == ENOENT)
            return true;
        if (errno != EEXIST)
            return false;
    }
    // Each try met a taken name, so errno is EEXIST for the caller's warning.
    return false;
}

// Keeps writing to the old file, says so at the first failure of a row, and
// holds off the next try for a while.
__attribute__((format(printf, 3, 4))) void fail_once(struct output_rotation *rotation, bool with_errno,
                                                      const char *format, ...)
{
    // retry_ns doubles as the mark for a row of failures: it is 0 until the first one, and
    // rotation_file_opened sets it back. The message is written before the clock is read, so errno
    // is still the caller's.
    if (rotation->retry_ns == 0) {
        va_list ap;
        va_start(ap, format);
        if (with_errno)
            vwarn(format, ap);
        else
            vwarnx(format, ap);
        va_end(ap);
    }
    rotation->retry_ns = monotonic_ns() + RETRY_NS;
}

// What the size rule lets the file take yet.
uint64_t room_left(const struct output_rotation *rotation)
{
    // The size can be past the limit, for instance when a large file was there at the open, and an
    // unsigned subtraction would then wrap. With a limit of 8192, a size of 8000 leaves 192 and a
    // size of 9000 leaves 0.
    return rotation->size < rotation->max_size ? rotation->max_size - rotation->size : 0;
}

// The output file may have been emptied or cut by another (copytruncate):
// what it holds is read again from it.
void refresh_size(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    struct stat st;
    // If the file cannot be looked at, the size counted so far stays in use.
    if (fstat(state->output_file_fd, &st) == -1)
        return;
    rotation->size = static_cast<uint64_t>(st.st_size);
    // An emptied file has no first line, so the next write has to set the time anew.
    if (st.st_size == 0)
        rotation->first_known = false;
}

} // namespace

uint64_t parse_rotate_size(const char *text, const char **errstr)
{
    int saved_errno = errno;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    uint64_t unit = 1;
    if (end != text) {
        switch (*end) {
        case 'K':
        case 'k':
            unit = uint64_t{1} << 10;
            break;
        case 'M':
        case 'm':
            unit = uint64_t{1} << 20;
            break;
        case 'G':
        case 'g':
            unit = uint64_t{1} << 30;
            break;
        }
        // Steps over the unit letter only if one was recognised, so "10KB" and "10X" both leave a
        // character behind and are invalid.
        end += unit > 1;
    }
    *errstr = nullptr;
    // The upper bound is divided by the unit before the comparison, so the product below cannot
    // overflow: with G the bound is 1024, which lets "1024G" pass and refuses "2000G". "64k" gives
    // 65536, and "7K" gives 7168, which is below the minimum.
    if (end == text || *end != '\0')
        *errstr = "invalid";
    else if (value < 0)
        *errstr = "too small";
    else if (out_of_range || static_cast<uint64_t>(value) > ROTATE_SIZE_MAX / unit)
        *errstr = "too large";
    else if (static_cast<uint64_t>(value) * unit < ROTATE_SIZE_MIN)
        *errstr = "too small";
    return *errstr == nullptr ? static_cast<uint64_t>(value) * unit : 0;
}

// Division rounds toward zero, so times before the epoch need the correction to round down. With
// an age of 3600, 7199 is in period 1, 7200 in period 2 and -1 in period -1.
int64_t rotation_period(int64_t secs, int age_secs)
{
    int64_t period = secs / age_secs;
    return secs % age_secs < 0 ? period - 1 : period;
}

// Lets format_log_stamp do the calendar work and picks the digits out of its text, so it depends
// on the column positions of that stamp. 2024-03-05T14:07:09 becomes when = 20240305140709.
struct archive_key archive_key_of(int64_t secs, uint64_t suffix)
{
    struct timespec when = {static_cast<time_t>(secs), 0};
    char stamp[LOG_STAMP_LEN];
    format_log_stamp(&when, stamp);
    // "YYYY-MM-DDTHH:MM:SS...": the digits at 0, 5, 8, 11, 14 and 17.
    uint64_t year, month, day, hour, minute, second;
    take_digits(stamp, 4, &year);
    take_digits(stamp + 5, 2, &month);
    take_digits(stamp + 8, 2, &day);
    take_digits(stamp + 11, 2, &hour);
    take_digits(stamp + 14, 2, &minute);
    take_digits(stamp + 17, 2, &second);
    uint64_t date = year * 10000 + month * 100 + day;
    uint64_t time_of_day = hour * 10000 + minute * 100 + second;
    return {date * DAY_DIGITS + time_of_day, suffix};
}

// Suffixes compare as numbers, so .10 is newer than .9, which sorting by name would get wrong.
// Equal keys are not older than each other.
bool archive_older(const struct archive_key *a, const struct archive_key *b)
{
    return a->when != b->when ? a->when < b->when : a->suffix < b->suffix;
}

size_t format_archive_name(const char *base, const struct archive_key *key, char *out, size_t size)
{
    // The zero padding keeps each part at a fixed width: a time of 00:07:09 is held as 709 and
    // must come out as 000709, or parse_archive_name would not know the name again.
    int n = key->suffix == 0
                ? snprintf(out, size, "%s.%08lluT%06lluZ", base, static_cast<unsigned long long>(key->when / DAY_DIGITS),
                           static_cast<unsigned long long>(key->when % DAY_DIGITS))
                : snprintf(out, size, "%s.%08lluT%06lluZ.%llu", base,
                           static_cast<unsigned long long>(key->when / DAY_DIGITS),
                           static_cast<unsigned long long>(key->when % DAY_DIGITS),
                           static_cast<unsigned long long>(key->suffix));
    // snprintf returns the length it needed, so a name that was cut short is caught here.
    if (n < 0 || static_cast<size_t>(n) >= size || n > NAME_MAX)
        return 0;
    return static_cast<size_t>(n);
}

bool parse_archive_name(const char *base, const char *name, struct archive_key *key)
{
    size_t base_len = strlen(base);
    if (strncmp(name, base, base_len) != 0)
        return false;
    // Each test below reads on only after the one before it passed, so a short name is never read
    // past its NUL. For base "app.log", the name "app.log.20240305T140709Z.2" gives when =
    // 20240305140709 and suffix 2.
    const char *p = name + base_len;
    uint64_t day, time_of_day;
    // ".YYYYMMDDTHHMMSSZ"
    if (p[0] != '.' || !take_digits(p + 1, 8, &day) || p[9] != 'T' || !take_digits(p + 10, 6, &time_of_day) ||
        p[16] != 'Z' || !plausible_time(day, time_of_day))
        return false;
    p += 17;
    uint64_t suffix = 0;
    if (*p == '.') {
        p++;
        // At most 19 digits: no overflow.
        size_t digits = strspn(p, "0123456789");
        // Refusing ".0" and ".01" leaves each key exactly one name. remove_archive depends on
        // that, as it builds the name to delete from the key. An ending such as ".gz" has no
        // digits and fails here too, so such a file is neither counted nor removed.
        if (digits == 0 || digits > 19 || p[0] == '0' || p[digits] != '\0' || !take_digits(p, static_cast<int>(digits), &suffix))
            return false;
        p += digits;
    }
    if (*p != '\0')
        return false;
    *key = {day * DAY_DIGITS + time_of_day, suffix};
    return true;
}

// Keeps `oldest` sorted by insertion while counting archives that are not held as well. Once the
// array is full, a key that is not older than the last one held is only counted, and an older one
// pushes that last one out.
void census_add(struct archive_census *census, const struct archive_key *key)
{
    if (census->count == 0 || archive_older(&census->newest, key))
        census->newest = *key;
    census->count++;
    size_t at = census->held;
    if (at == OLDEST_HELD) {
        if (!archive_older(key, &census->oldest[OLDEST_HELD - 1]))
            return;
        at--;
    } else {
        census->held++;
    }
    // Moves newer keys up one place to open a gap: adding 7 to 5, 9 moves 9 to index 2 and puts 7
    // at index 1.
    for (; at > 0 && archive_older(key, &census->oldest[at - 1]); at--)
        census->oldest[at] = census->oldest[at - 1];
    census->oldest[at] = *key;
}

size_t archives_beyond(const struct archive_census *census, int keep)
{
    size_t kept = static_cast<size_t>(keep);
    // This test must come first, as the unsigned subtraction below would wrap when fewer archives
    // exist than are to be kept.
    if (census->count <= kept)
        return 0;
    size_t beyond = census->count - kept;
    return beyond < census->held ? beyond : census->held;
}

size_t lines_within(const char *buf, size_t len, bool stamped, bool mid_line, uint64_t room)
{
    if (!stamped) {
        if (len <= room)
            return len;
        // Past the last newline that fits, the pieces are cut ones.
        const char *newline = static_cast<const char *>(memrchr(buf, '\n', static_cast<size_t>(room)));
        size_t from = newline != nullptr ? static_cast<size_t>(newline - buf) + 1 : 0;
        return from + (static_cast<size_t>(room) - from) / PIECE_MAX * PIECE_MAX;
    }
    // Even a chunk of empty lines has no more than a stamp for each byte.
    if (len * (LOG_STAMP_LEN + 1) <= room)
        return len;
    uint64_t out = 0;
    size_t at = 0;
    bool line_start = !mid_line;
    while (at < len) {
        size_t held = len - at < PIECE_MAX ? len - at : PIECE_MAX;
        const char *newline = static_cast<const char *>(memchr(buf + at, '\n', held));
        size_t end = newline != nullptr ? static_cast<size_t>(newline - buf) + 1 : at + held;
        uint64_t piece = end - at + (line_start ? LOG_STAMP_LEN : 0);
        if (out + piece > room)
            break;
        out += piece;
        at = end;
        // A cut piece's line goes on in the next, without a stamp.
        line_start = buf[end - 1] == '\n';
    }
    return at;
}

void open_rotation_directory(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    const char *path = state->output_file;
    const char *slash = strrchr(path, '/');
    // The name points into output_file, so that string must stay in place as long as the rotation
    // is used.
    rotation->name = slash != nullptr ? slash + 1 : path;
    char dir[PATH_MAX] = ".";
    if (slash != nullptr) {
        // For a file right under the root the slash itself is the directory; cutting before it
        // would leave an empty path. "/var/log/app.log" gives "/var/log", and a path without a
        // slash keeps ".".
        size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (dir_len >= sizeof dir)
            errx(STATUS_OUTPUT_FILE_ERROR, "output directory of ``%s'': %s", path, strerror(ENAMETOOLONG));
        memcpy(dir, path, dir_len);
        dir[dir_len] = '\0';
    }
    // A relative directory is looked up from start_dir_fd when that is set, otherwise from the
    // current directory.
    int start_dir = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
    rotation->dir_fd = openat(start_dir, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rotation->dir_fd == -1)
        err(STATUS_OUTPUT_FILE_ERROR, "output directory ``%s''", dir);
    // Looked at before the open as well: the open of a FIFO would wait for
    // a reader.
    struct stat named;
    // A name that does not exist yet passes, as the open that follows may create the file.
    if (stat_name(rotation, &named) && !S_ISREG(named.st_mode))
        errx(STATUS_OUTPUT_FILE_ERROR, "output file ``%s'' is not a regular file: it cannot be rotated", path);
}

void start_rotation(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    const char *path = state->output_file;
    struct stat opened, named;
    if (fstat(state->output_file_fd, &opened) == -1)
        err(STATUS_OUTPUT_FILE_ERROR, "output file ``%s''", path);
    // Nor a link: it would be renamed in place of the file it leads to.
    if (!S_ISREG(opened.st_mode) || !stat_name(rotation, &named) || !same_file(&opened, &named))
        errx(STATUS_OUTPUT_FILE_ERROR, "output file ``%s'' is not a regular file: it cannot be rotated", path);
    // LOCK_NB makes start-up fail at once instead of waiting for another holder.
    if (flock(state->output_file_fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK)
            errx(STATUS_OUTPUT_FILE_ERROR, "output file ``%s'' is in use: another process holds its lock", path);
        err(STATUS_OUTPUT_FILE_ERROR, "output file ``%s'': flock", path);
    }
    struct archive_census census;
    // Archives of an earlier run count too, so a rotation in the same second continues their
    // suffixes. A census that fails does not stop the start.
    if (take_census(rotation, &census) && census.count > 0)
        rotation->newest = census.newest;
}

void rotation_file_opened(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    struct stat st;
    rotation->retry_ns = 0;
    if (fstat(state->output_file_fd, &st) == -1) {
        rotation->size = 0;
        rotation->first_known = false;
        return;
    }
    // Has to be compared before the two fields are overwritten below.
    bool same = st.st_dev == rotation->file_dev && st.st_ino == rotation->file_ino;
    rotation->file_dev = st.st_dev;
    rotation->file_ino = st.st_ino;
    rotation->size = static_cast<uint64_t>(st.st_size);
    // The known time is kept only for the same file with content. Another file that already holds
    // lines gets its modification time, since the time of its first line is not known.
    if (st.st_size == 0)
        rotation->first_known = false;
    else if (!same || !rotation->first_known) {
        rotation->first_known = true;
        rotation->first_secs = st.st_mtim.tv_sec;
    }
}

// Must run while output_file_fd is still the old descriptor, because lock_output_file may have to
// take the lock from it. On failure fd is left open for the caller to deal with.
bool rotation_adopt(struct supervisor_state *state, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        warnx("%s: not a regular file: it cannot be rotated", state->output_file);
        return false;
    }
    if (!lock_output_file(state, fd)) {
        if (errno == EWOULDBLOCK)
            warnx("%s: in use: another process holds its lock", state->output_file);
        else
            warn("%s: flock", state->output_file);
        return false;
    }
    return true;
}

bool rotation_due_by_age(struct supervisor_state *state, const struct timespec *now)
{
    struct output_rotation *rotation = &state->rotation;
    // age_secs is tested first because now may be null when there is no age rule. Periods are
    // fixed to the clock and not to the file's age: with 3600, a first line at 7190 is of period
    // 1, so a chunk at 7201 is due after 11 s. A clock set back causes no rotation.
    if (rotation->age_secs == 0 || !rotation->first_known ||
        rotation_period(now->tv_sec, rotation->age_secs) <= rotation_period(rotation->first_secs, rotation->age_secs))
        return false;
    // An empty file has no first line to be of another period.
    refresh_size(state);
    return rotation->first_known;
}

size_t lines_for_file(struct supervisor_state *state, const char *buf, size_t len, bool stamped)
{
    struct output_rotation *rotation = &state->rotation;
    if (rotation->max_size == 0)
        return len;
    size_t n = lines_within(buf, len, stamped, state->output_file_mid_line, room_left(rotation));
    if (n > 0)
        return n;
    refresh_size(state);
    n = lines_within(buf, len, stamped, state->output_file_mid_line, room_left(rotation));
    // An empty file takes a piece whatever its size: none is longer than
    // the smallest SIZE.
    return n > 0 || rotation->size > 0 ? n : lines_within(buf, len, stamped, false, PIECE_MAX + LOG_STAMP_LEN);
}

void rotation_wrote(struct supervisor_state *state, size_t written, const struct timespec *now)
{
    struct output_rotation *rotation = &state->rotation;
    // written has to include the stamps, because the sum is compared with the size limit of the
    // file.
    rotation->size += written;
    if (rotation->first_known || written == 0)
        return;
    struct timespec clock;
    // Reached only for the first bytes of an empty file, so the clock is not read on each write.
    if (now == nullptr) {
        clock_gettime(CLOCK_REALTIME, &clock);
        now = &clock;
    }
    rotation->first_known = true;
    rotation->first_secs = now->tv_sec;
}

bool rotate_output_file(struct supervisor_state *state)
{
    struct output_rotation *rotation = &state->rotation;
    if (monotonic_ns() < rotation->retry_ns)
        return false;
    // Renames, a census of the archives: given back at the next rest.
    resident_trim_soon();

    char archive[NAME_MAX + 1] = "";
    if (names_output_file(state) && !rename_to_archive(state, archive, sizeof archive)) {
        fail_once(rotation, true, "rotation: rename %s to %s", state->output_file, archive);
        return false;
    }
    // Not waiting: a FIFO put in the file's place would hold the open, and
    // the supervisor with it, until a reader came. It fails (ENXIO), or
    // opens and is refused below, and the old file goes on.
    int fd = open_output_at(state, rotation->dir_fd, rotation->name, 0);
    if (fd == -1) {
        fail_once(rotation, true, "rotation: open %s", state->output_file);
        return false;
    }
    struct stat old_file, new_file;
    bool own_file = fstat(fd, &new_file) == 0 && fstat(state->output_file_fd, &old_file) == 0 &&
                    S_ISREG(new_file.st_mode) && !same_file(&old_file, &new_file);
    if (!own_file || !lock_output_file(state, fd)) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        if (!own_file)
            fail_once(rotation, false, "rotation: %s is not a new regular file", state->output_file);
        else if (errno == EWOULDBLOCK)
            fail_once(rotation, false, "rotation: the new %s is locked by another process", state->output_file);
        else
            fail_once(rotation, true, "rotation: flock %s", state->output_file);
        return false;
    }
    // No fsync: it can take seconds, and the child's pipe would fill.
    close(state->output_file_fd);
    state->output_file_fd = fd;
    remove_old_archives(state);
    return true;
}

bool free_output_space(struct supervisor_state *state)
{
    int saved_errno = errno;
    struct archive_census census;
    // Takes one archive per call and pays no heed to keep, so repeated calls can remove every
    // archive, but not the file being written.
    bool freed = take_census(&state->rotation, &census) && census.held > 0 && remove_archive(state, &census.oldest[0]);
    errno = saved_errno;
    return freed;
}
