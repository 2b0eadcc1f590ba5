#include "procward/query.h"

#include "host/pidfile.h"
#include "host/signal_state.h"
#include "procward/exit_status.h"

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t READ_SIZE = 4096;
constexpr size_t LINE_SIZE = 160;

struct token {
    const char *p;
    size_t len;
};

bool next_token(const char **at, const char *end, struct token *t)
{
    const char *p = *at;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    if (p == end || *p == '\n')
        return false;
    t->p = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n')
        p++;
    t->len = static_cast<size_t>(p - t->p);
    *at = p;
    return true;
}

bool token_is(const struct token &t, const char *word)
{
    size_t n = strlen(word);
    return t.len == n && memcmp(t.p, word, n) == 0;
}

int digit_value(char c, int base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// All of [p, end) as a number of that base, at most limit.
bool parse_number(const char *p, const char *end, int base, uint64_t limit, uint64_t *value)
{
    if (p == end)
        return false;
    uint64_t v = 0;
    for (; p < end; p++) {
        int d = digit_value(*p, base);
        if (d < 0 || v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// "major:minor:inode", the device numbers in hex, as the kernel names a file
// in its list of locks.
bool parse_lock_key(const struct token &t, struct lock_key *key)
{
    const char *end = t.p + t.len;
    const char *first = static_cast<const char *>(memchr(t.p, ':', t.len));
    if (first == nullptr)
        return false;
    const char *second = static_cast<const char *>(memchr(first + 1, ':', static_cast<size_t>(end - first - 1)));
    if (second == nullptr)
        return false;
    uint64_t major_number, minor_number, ino;
    if (!parse_number(t.p, first, 16, UINT_MAX, &major_number) ||
        !parse_number(first + 1, second, 16, UINT_MAX, &minor_number) ||
        !parse_number(second + 1, end, 10, UINT64_MAX, &ino))
        return false;
    key->dev_major = static_cast<unsigned int>(major_number);
    key->dev_minor = static_cast<unsigned int>(minor_number);
    key->ino = ino;
    return true;
}

struct field_line {
    char text[LINE_SIZE];
    size_t len;
};

void append(struct field_line *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void append(struct field_line *line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line->text + line->len, sizeof line->text - line->len, fmt, ap);
    va_end(ap);
    if (n > 0)
        line->len += static_cast<size_t>(n) < sizeof line->text - line->len ? static_cast<size_t>(n)
                                                                            : sizeof line->text - line->len - 1;
}

// What fd reads, at most size bytes; its length, or -1.
ssize_t read_all(int fd, char *buf, size_t size)
{
    size_t have = 0;
    while (have < size) {
        ssize_t n = read(fd, buf + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

ssize_t read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read_all(fd, buf, size);
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

// Calls visit on each line that fd reads, without its newline, until it
// returns true: 1 then, 0 at the end, -1 when a read fails. The lines are
// read in pieces; one longer than a piece is skipped.
int scan_lines(int fd, bool (*visit)(const char *line, size_t len, void *context), void *context)
{
    char buf[READ_SIZE];
    size_t have = 0;
    bool skipping = false;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        size_t end = have + static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            const char *newline = static_cast<const char *>(memchr(buf + start, '\n', end - start));
            if (newline == nullptr && n > 0)
                break;
            size_t line_end = newline ? static_cast<size_t>(newline - buf) : end;
            if (!skipping && visit(buf + start, line_end - start, context))
                return 1;
            skipping = false;
            if (newline == nullptr)
                return 0;
            start = line_end + 1;
        }
        memmove(buf, buf + start, end - start);
        have = end - start;
        if (have == sizeof buf) {
            have = 0;
            skipping = true;
        }
    }
}

struct lock_search {
    const struct lock_key *keys;
    size_t count;
    const char *prefix;
};

bool visit_lock_line(const char *line, size_t len, void *context)
{
    const auto *search = static_cast<const struct lock_search *>(context);
    size_t prefix_len = strlen(search->prefix);
    if (len < prefix_len || memcmp(line, search->prefix, prefix_len) != 0)
        return false;
    for (size_t i = 0; i < search->count; i++)
        if (line_holds_flock(line + prefix_len, len - prefix_len, &search->keys[i]))
            return true;
    return false;
}

struct mount_search {
    unsigned int mnt_id;
    unsigned int dev_major;
    unsigned int dev_minor;
};

bool visit_mountinfo_line(const char *line, size_t len, void *context)
{
    auto *search = static_cast<struct mount_search *>(context);
    return parse_mountinfo_line(line, len, search->mnt_id, &search->dev_major, &search->dev_minor);
}

// The device the kernel keeps for the file system of the file that lstat
// found, as /proc/locks names it: stat() gives another one on some (btrfs,
// an overlay whose layers lie on different file systems).
bool kernel_device(const char *path, const struct stat *named, struct lock_key *key)
{
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened;
    char info_path[48];
    char info[256];
    struct mount_search search = {};
    bool known = fstat(fd, &opened) == 0 && opened.st_dev == named->st_dev && opened.st_ino == named->st_ino;
    if (known) {
        snprintf(info_path, sizeof info_path, "/proc/self/fdinfo/%d", fd);
        ssize_t n = read_small_file(info_path, info, sizeof info);
        known = n > 0 && parse_fdinfo_mnt_id(info, static_cast<size_t>(n), &search.mnt_id);
    }
    close(fd);
    if (!known)
        return false;
    int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts < 0)
        return false;
    known = scan_lines(mounts, visit_mountinfo_line, &search) == 1;
    close(mounts);
    if (known)
        *key = {search.dev_major, search.dev_minor, static_cast<uint64_t>(named->st_ino)};
    return known;
}

int held_in_proc_locks(const struct lock_key *keys, size_t count)
{
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int found = find_held_flock(fd, keys, count, "");
    int saved = errno;
    close(fd);
    errno = saved;
    return found;
}

// /proc/locks in a pid namespace lists only the locks whose taker it can
// see, and the taker of a detached supervisor's locks is the invoking
// process, long gone: there the lock is looked for among the descriptors of
// the process itself, which needs the right to look into it.
bool held_by_process(pid_t pid, const struct lock_key *keys, size_t count)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/fdinfo", static_cast<int>(pid));
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return false;
    bool found = false;
    struct dirent *entry;
    while (!found && (entry = readdir(dir)) != nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        found = find_held_flock(fd, keys, count, "lock:") == 1;
        close(fd);
    }
    closedir(dir);
    return found;
}

bool read_proc_stat(pid_t pid, struct proc_stat_fields *fields)
{
    char path[32];
    char buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    ssize_t n = read_small_file(path, buf, sizeof buf);
    return n > 0 && parse_proc_stat(buf, static_cast<size_t>(n), fields);
}

bool alive(const struct proc_stat_fields &fields)
{
    return fields.state != 'Z' && fields.state != 'X' && fields.state != 'x';
}

struct pidfile_view {
    int state;     // STATUS_QUERY_*
    bool readable; // its content was read
    bool empty;    // from its content when read, else from its size
    pid_t pid;     // the pid it names, -1 when none was read
};

// The content of the file that lstat found, read through a descriptor of
// that very file: a link, or a file put in its place meanwhile, is not read.
void read_recorded(const char *path, const struct stat *named, struct pidfile_view *view)
{
    view->readable = false;
    view->empty = named->st_size == 0;
    view->pid = -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened;
    char buf[32];
    if (fstat(fd, &opened) == 0 && opened.st_dev == named->st_dev && opened.st_ino == named->st_ino) {
        ssize_t n;
        do
            n = pread(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n >= 0) {
            view->readable = true;
            view->empty = n == 0;
            view->pid = parse_pidfile_text(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
}

// Whether the pidfile is there and locked. A holder that names itself in
// the file (pid_expected) gets a moment to write its pid.
void examine(const char *path, bool pid_expected, struct pidfile_view *view)
{
    struct lock_key keys[2];
    bool mount_looked_up = false;
    struct lock_key mount_key = {};
    bool mount_known = false;
    for (int step = 0;; step++) {
        struct stat named;
        if (lstat(path, &named) < 0) {
            if (errno == ENOENT) {
                view->state = STATUS_QUERY_DOWN;
                return;
            }
            warn("%s", path);
            view->state = STATUS_QUERY_UNKNOWN;
            return;
        }
        if (!S_ISREG(named.st_mode)) {
            warnx("%s: not a regular file", path);
            view->state = STATUS_QUERY_UNKNOWN;
            return;
        }
        read_recorded(path, &named, view);

        size_t count = 0;
        keys[count++] = {major(named.st_dev), minor(named.st_dev), static_cast<uint64_t>(named.st_ino)};
        if (mount_known)
            keys[count++] = {mount_key.dev_major, mount_key.dev_minor, static_cast<uint64_t>(named.st_ino)};
        int held = held_in_proc_locks(keys, count);
        if (held == 0 && !mount_looked_up) {
            mount_looked_up = true;
            mount_known = kernel_device(path, &named, &mount_key) &&
                          (mount_key.dev_major != keys[0].dev_major || mount_key.dev_minor != keys[0].dev_minor);
            if (mount_known) {
                keys[count++] = mount_key;
                held = held_in_proc_locks(keys, count);
            }
        }
        if (held < 0) {
            warn("/proc/locks");
            view->state = STATUS_QUERY_UNKNOWN;
            return;
        }
        if (held == 0 && view->pid > 0) {
            // In supervise mode the child's pidfile is held by its parent.
            struct proc_stat_fields fields;
            held = held_by_process(view->pid, keys, count) ||
                   (read_proc_stat(view->pid, &fields) && fields.ppid > 0 && held_by_process(fields.ppid, keys, count));
        }

        bool settled;
        if (held) {
            view->state = STATUS_QUERY_RUNNING;
            settled = !pid_expected || view->pid > 0 || (!view->readable && !view->empty);
        } else {
            // A second look also for a file with content: /proc/locks is
            // read in pieces, and a line can slip by while locks before it
            // come and go.
            view->state = STATUS_QUERY_STALE;
            settled = step > 0 && !view->empty;
        }
        if (settled || step == PIDFILE_EMPTY_STEPS)
            return;
        struct timespec pause = {0, PIDFILE_EMPTY_STEP_NS};
        nanosleep(&pause, nullptr);
    }
}

// "NAME=PID NAME_up=SECS" for a process that runs; the pid alone when its
// start time cannot be set against the uptime.
void append_process(struct field_line *line, const char *name, pid_t pid, const struct proc_stat_fields &fields)
{
    append(line, " %s=%d", name, static_cast<int>(pid));
    char buf[64];
    ssize_t n = read_small_file("/proc/uptime", buf, sizeof buf);
    unsigned long long uptime;
    long ticks = sysconf(_SC_CLK_TCK);
    if (n > 0 && ticks > 0 && parse_uptime(buf, static_cast<size_t>(n), &uptime))
        append(line, " %s_up=%llu", name, seconds_up(uptime, fields.start_ticks, ticks));
}

// The holder that names itself in the state file: its pid when it runs.
pid_t append_holder(struct field_line *line, const char *name, pid_t pid)
{
    struct proc_stat_fields fields;
    if (pid > 0 && read_proc_stat(pid, &fields) && alive(fields)) {
        append_process(line, name, pid, fields);
        return pid;
    }
    append(line, " %s=unknown", name);
    return -1;
}

// The child is named only while its parent is the supervisor (any parent
// when there is no supervisor pidfile to tell it): a pid left in the file
// by a child that has ended, or reused since, is none. An empty file is the
// wait between restarts.
void append_child(struct field_line *line, const struct supervisor_state *state, pid_t supervisor)
{
    struct stat named;
    if (lstat(state->child_pidfile, &named) < 0) {
        append(line, errno == ENOENT ? " child=none" : " child=unknown");
        return;
    }
    if (!S_ISREG(named.st_mode)) {
        append(line, " child=unknown");
        return;
    }
    struct pidfile_view view;
    read_recorded(state->child_pidfile, &named, &view);
    struct proc_stat_fields fields;
    if (view.empty)
        append(line, " child=none");
    else if (view.pid <= 0 || (state->supervisor_pidfile != nullptr && supervisor <= 0))
        append(line, " child=unknown");
    else if (!read_proc_stat(view.pid, &fields) || !alive(fields) || (supervisor > 0 && fields.ppid != supervisor))
        append(line, " child=none");
    else
        append_process(line, "child", view.pid, fields);
}

const char *state_name(int status)
{
    switch (status) {
    case STATUS_QUERY_RUNNING:
        return "running";
    case STATUS_QUERY_STALE:
        return "stale";
    case STATUS_QUERY_DOWN:
        return "down";
    default:
        return "unknown";
    }
}

} // namespace

bool line_holds_flock(const char *line, size_t len, const struct lock_key *key)
{
    const char *at = line;
    const char *end = line + len;
    struct token t;
    if (!next_token(&at, end, &t))
        return false;
    // The lock's number; a waiter's line has "->" after it, or in place of
    // it, indented by its depth in the tree of waiters.
    if (t.len >= 2 && t.p[t.len - 1] == ':') {
        uint64_t number;
        if (!parse_number(t.p, t.p + t.len - 1, 10, UINT64_MAX, &number) || !next_token(&at, end, &t))
            return false;
    }
    if (!token_is(t, "FLOCK"))
        return false;
    if (!next_token(&at, end, &t) || !token_is(t, "ADVISORY"))
        return false;
    if (!next_token(&at, end, &t) || !token_is(t, "WRITE"))
        return false;
    // The pid of the taker, which a lock outlives: not looked at.
    if (!next_token(&at, end, &t) || !next_token(&at, end, &t))
        return false;
    struct lock_key found;
    return parse_lock_key(t, &found) && found.dev_major == key->dev_major && found.dev_minor == key->dev_minor &&
           found.ino == key->ino;
}

int find_held_flock(int fd, const struct lock_key *keys, size_t count, const char *prefix)
{
    struct lock_search search = {keys, count, prefix};
    return scan_lines(fd, visit_lock_line, &search);
}

bool parse_fdinfo_mnt_id(const char *text, size_t len, unsigned int *mnt_id)
{
    const char *end = text + len;
    for (const char *line = text; line < end;) {
        const char *newline = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *line_end = newline ? newline : end;
        const char *at = line + 7;
        struct token t;
        uint64_t id;
        if (line_end - line > 7 && memcmp(line, "mnt_id:", 7) == 0 && next_token(&at, line_end, &t) &&
            parse_number(t.p, t.p + t.len, 10, UINT_MAX, &id)) {
            *mnt_id = static_cast<unsigned int>(id);
            return true;
        }
        line = line_end + 1;
    }
    return false;
}

bool parse_mountinfo_line(const char *line, size_t len, unsigned int mnt_id, unsigned int *dev_major,
                          unsigned int *dev_minor)
{
    const char *at = line;
    const char *end = line + len;
    struct token id, parent, dev;
    uint64_t value, major_number, minor_number;
    if (!next_token(&at, end, &id) || !parse_number(id.p, id.p + id.len, 10, UINT_MAX, &value) || value != mnt_id ||
        !next_token(&at, end, &parent) || !next_token(&at, end, &dev))
        return false;
    const char *colon = static_cast<const char *>(memchr(dev.p, ':', dev.len));
    if (colon == nullptr || !parse_number(dev.p, colon, 10, UINT_MAX, &major_number) ||
        !parse_number(colon + 1, dev.p + dev.len, 10, UINT_MAX, &minor_number))
        return false;
    *dev_major = static_cast<unsigned int>(major_number);
    *dev_minor = static_cast<unsigned int>(minor_number);
    return true;
}

bool parse_proc_stat(const char *text, size_t len, struct proc_stat_fields *fields)
{
    const char *paren = static_cast<const char *>(memrchr(text, ')', len));
    if (paren == nullptr)
        return false;
    const char *at = paren + 1;
    const char *end = text + len;
    struct token t;
    uint64_t ppid, start;
    // After the name: the state (field 3), the parent (4), ... the start
    // time (22).
    if (!next_token(&at, end, &t) || t.len != 1)
        return false;
    fields->state = t.p[0];
    if (!next_token(&at, end, &t) || !parse_number(t.p, t.p + t.len, 10, INT_MAX, &ppid))
        return false;
    for (int field = 5; field <= 22; field++)
        if (!next_token(&at, end, &t))
            return false;
    if (!parse_number(t.p, t.p + t.len, 10, UINT64_MAX, &start))
        return false;
    fields->ppid = static_cast<pid_t>(ppid);
    fields->start_ticks = start;
    return true;
}

bool parse_uptime(const char *text, size_t len, unsigned long long *centisecs)
{
    const char *end = text + len;
    const char *p = text;
    while (p < end && *p >= '0' && *p <= '9')
        p++;
    uint64_t secs;
    if (!parse_number(text, p, 10, UINT64_MAX / 100 - 1, &secs))
        return false;
    uint64_t hundredths = 0;
    if (p < end && *p == '.') {
        p++;
        for (int place = 0; place < 2; place++) {
            hundredths *= 10;
            if (p < end && *p >= '0' && *p <= '9')
                hundredths += static_cast<uint64_t>(*p++ - '0');
        }
        while (p < end && *p >= '0' && *p <= '9')
            p++;
    }
    if (p < end && *p != ' ' && *p != '\n')
        return false;
    *centisecs = secs * 100 + hundredths;
    return true;
}

unsigned long long seconds_up(unsigned long long uptime_centisecs, unsigned long long start_ticks, long ticks_per_sec)
{
    if (ticks_per_sec <= 0)
        return 0;
    auto ticks = static_cast<unsigned long long>(ticks_per_sec);
    if (uptime_centisecs / 100 > ULLONG_MAX / ticks - 1)
        return 0;
    unsigned long long now = uptime_centisecs / 100 * ticks + uptime_centisecs % 100 * ticks / 100;
    return now > start_ticks ? (now - start_ticks) / ticks : 0;
}

pid_t parse_pidfile_text(const char *text, size_t len)
{
    uint64_t pid;
    if (len < 2 || text[len - 1] != '\n' || !parse_number(text, text + len - 1, 10, INT_MAX, &pid) || pid == 0)
        return -1;
    return static_cast<pid_t>(pid);
}

void query_and_exit(const struct supervisor_state *state)
{
    // A plain short command: a timeout's SIGTERM ends it.
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal_state_restore();

    bool exec_only = state->run_mode == MODE_EXEC_ONLY;
    // With both files, the supervisor's tells the state.
    const char *path = state->supervisor_pidfile ? state->supervisor_pidfile : state->child_pidfile;
    struct pidfile_view view;
    examine(path, state->supervisor_pidfile != nullptr || exec_only, &view);

    struct field_line line = {};
    append(&line, "state=%s", state_name(view.state));
    if (view.state == STATUS_QUERY_RUNNING) {
        if (exec_only) {
            append_holder(&line, "command", view.pid);
        } else {
            pid_t supervisor = -1;
            if (state->supervisor_pidfile != nullptr)
                supervisor = append_holder(&line, "supervisor", view.pid);
            if (state->child_pidfile != nullptr)
                append_child(&line, state, supervisor);
        }
    }
    append(&line, "\n");
    if (fwrite(line.text, 1, line.len, stdout) != line.len || fflush(stdout) != 0) {
        warn("stdout");
        exit(STATUS_QUERY_UNKNOWN);
    }
    exit(view.state);
}
