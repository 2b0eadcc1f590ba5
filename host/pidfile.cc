#include "host/pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct pidfh {
    int lock_fd;
    int write_fd;
    int dir_fd;
    dev_t dev;
    ino_t ino;
    char name[NAME_MAX + 1];
};

namespace {

// A holder removing its pidfile unlinks it while still holding the lock, so
// a lock taken right after that is on a file no longer at the path.
constexpr int OPEN_ATTEMPTS = 8;

enum class attempt { LOCKED, RETRY, FAILED };

void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_parent(const char *path, char *name)
{
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t base_len = strlen(base);
    if (base_len == 0) {
        errno = *path ? EISDIR : ENOENT;
        return -1;
    }
    if (base_len > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, base, base_len + 1);

    if (!slash)
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (slash == path)
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // On the heap: a path-sized buffer on the stack would stay a resident
    // page of the supervisor for the rest of its life.
    char *dir = strndup(path, static_cast<size_t>(slash - path));
    if (!dir)
        return -1;
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int open_errno = errno;
    free(dir);
    errno = open_errno;
    return fd;
}

pid_t parse_pid(const char *text)
{
    long long value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return -1;
    }
    if (p == text || value == 0)
        return -1;
    if (*p == '\n')
        p++;
    return *p ? -1 : static_cast<pid_t>(value);
}

pid_t recorded_pid(int fd)
{
    char buf[32];
    ssize_t n;
    for (int step = 0;; step++) {
        n = pread(fd, buf, sizeof buf - 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 0 || step == PIDFILE_EMPTY_STEPS)
            break;
        struct timespec pause = {0, PIDFILE_EMPTY_STEP_NS};
        nanosleep(&pause, nullptr);
    }
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return parse_pid(buf);
}

int clear_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A failed open leaves behind no file it created. Only under the lock: a
// process that took the lock first made the file its own. And only while the
// path still names the file, unless the file cannot be told apart.
void remove_created(const struct pidfh *pfh, int lock_fd)
{
    int saved = errno;
    struct stat held, named;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0
        && (fstat(lock_fd, &held) < 0
            || (fstatat(pfh->dir_fd, pfh->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))))
        unlinkat(pfh->dir_fd, pfh->name, 0);
    errno = saved;
}

attempt fail_closing(const struct pidfh *pfh, bool created, int lock_fd, int write_fd = -1)
{
    if (write_fd >= 0)
        close_keeping_errno(write_fd);
    if (created)
        remove_created(pfh, lock_fd);
    close_keeping_errno(lock_fd);
    return attempt::FAILED;
}

// The read-only descriptor creates the file and carries the lock; the
// write-only one is opened only once the lock is ours and must be the very
// file that is locked and still named by the path. O_EXCL tells whether the
// file is ours to remove when a later step fails.
attempt try_lock(struct pidfh *pfh, mode_t mode, pid_t *pidptr)
{
    constexpr int LOCK_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    int lock_fd = openat(pfh->dir_fd, pfh->name, LOCK_FLAGS);
    if (lock_fd < 0 && errno == ENOENT) {
        lock_fd = openat(pfh->dir_fd, pfh->name, LOCK_FLAGS | O_CREAT | O_EXCL, mode);
        if (lock_fd < 0 && errno == EEXIST)
            return attempt::RETRY;
        created = lock_fd >= 0;
    }
    if (lock_fd < 0)
        return attempt::FAILED;

    struct stat locked;
    if (fstat(lock_fd, &locked) < 0)
        return fail_closing(pfh, created, lock_fd);
    if (!S_ISREG(locked.st_mode)) {
        close(lock_fd);
        errno = S_ISDIR(locked.st_mode) ? EISDIR : EINVAL;
        return attempt::FAILED;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK) {
            if (pidptr)
                *pidptr = recorded_pid(lock_fd);
            errno = EEXIST;
        }
        close_keeping_errno(lock_fd);
        return attempt::FAILED;
    }

    struct stat named;
    if (fstatat(pfh->dir_fd, pfh->name, &named, AT_SYMLINK_NOFOLLOW) < 0) {
        bool gone = errno == ENOENT;
        close_keeping_errno(lock_fd);
        return gone ? attempt::RETRY : attempt::FAILED;
    }
    if (!same_file(named, locked)) {
        close(lock_fd);
        return attempt::RETRY;
    }

    int write_fd = openat(pfh->dir_fd, pfh->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (write_fd < 0) {
        if (errno != ENOENT)
            return fail_closing(pfh, created, lock_fd);
        close(lock_fd);
        return attempt::RETRY;
    }
    struct stat written;
    if (fstat(write_fd, &written) < 0)
        return fail_closing(pfh, created, lock_fd, write_fd);
    if (!same_file(written, locked)) {
        close(write_fd);
        close(lock_fd);
        return attempt::RETRY;
    }

    if (clear_nonblock(lock_fd) < 0 || clear_nonblock(write_fd) < 0 || ftruncate(write_fd, 0) < 0)
        return fail_closing(pfh, created, lock_fd, write_fd);
    pfh->lock_fd = lock_fd;
    pfh->write_fd = write_fd;
    pfh->dev = locked.st_dev;
    pfh->ino = locked.st_ino;
    return attempt::LOCKED;
}

void release(struct pidfh *pfh)
{
    int saved = errno;
    close(pfh->write_fd);
    close(pfh->dir_fd);
    // Last: the lock goes with the final descriptor of its open file description.
    close(pfh->lock_fd);
    free(pfh);
    errno = saved;
}

} // namespace

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    auto *pfh = static_cast<struct pidfh *>(malloc(sizeof(struct pidfh)));
    if (!pfh)
        return nullptr;
    pfh->dir_fd = open_parent(path, pfh->name);
    if (pfh->dir_fd < 0) {
        int saved = errno;
        free(pfh);
        errno = saved;
        return nullptr;
    }

    attempt result = attempt::RETRY;
    for (int i = 0; i < OPEN_ATTEMPTS && result == attempt::RETRY; i++)
        result = try_lock(pfh, mode, pidptr);
    if (result == attempt::LOCKED)
        return pfh;

    int saved = result == attempt::RETRY ? EAGAIN : errno;
    close(pfh->dir_fd);
    free(pfh);
    errno = saved;
    return nullptr;
}

int pidfile_write(struct pidfh *pfh)
{
    return pidfile_write_pid(pfh, getpid());
}

int pidfile_write_pid(struct pidfh *pfh, pid_t pid)
{
    if (!pfh) {
        errno = EINVAL;
        return -1;
    }
    char buf[24];
    int len = snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(pid));
    // Emptied already when the lock was taken, or between two runs: the
    // truncation of an empty file costs a journalling file system's
    // metadata work, and an invoker writes the file just before it returns.
    struct stat st;
    if ((fstat(pfh->write_fd, &st) < 0 || st.st_size != 0) && ftruncate(pfh->write_fd, 0) < 0)
        return -1;
    for (int done = 0; done < len;) {
        ssize_t n = pwrite(pfh->write_fd, buf + done, static_cast<size_t>(len - done), done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return 0;
}

int pidfile_close(struct pidfh *pfh)
{
    if (!pfh) {
        errno = EINVAL;
        return -1;
    }
    release(pfh);
    return 0;
}

int pidfile_remove(struct pidfh *pfh)
{
    if (!pfh) {
        errno = EINVAL;
        return -1;
    }
    int result = 0;
    struct stat named;
    if (fstatat(pfh->dir_fd, pfh->name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        // Unlinked while the lock is still held: whoever opened this file
        // meanwhile finds it gone from the path once the lock is theirs.
        if (named.st_dev == pfh->dev && named.st_ino == pfh->ino
            && unlinkat(pfh->dir_fd, pfh->name, 0) < 0)
            result = -1;
    } else if (errno != ENOENT) {
        result = -1;
    }
    release(pfh);
    return result;
}

int pidfile_fileno(const struct pidfh *pfh)
{
    if (!pfh) {
        errno = EINVAL;
        return -1;
    }
    return pfh->write_fd;
}

int pidfile_keep_lock_on_exec(struct pidfh *pfh)
{
    if (!pfh) {
        errno = EINVAL;
        return -1;
    }
    int flags = fcntl(pfh->lock_fd, F_GETFD);
    if (flags < 0)
        return -1;
    return fcntl(pfh->lock_fd, F_SETFD, flags & ~FD_CLOEXEC);
}
