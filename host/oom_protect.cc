/*
 * Lowers the calling process's own OOM score and remembers the text it replaced, so that undo can
 * write it back. The saved text lives in statics, which a forked child inherits: that is how a
 * child can undo what its parent set.
 */
#include "host/oom_protect.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char SCORE_PATH[] = "/proc/self/oom_score_adj";
constexpr char PROTECTED[] = "-1000";

// Kept as the kernel wrote it, so undo puts back exactly that.
char original[16];
// The saved text has no terminating NUL, so its length is kept beside it.
size_t original_len;
bool have_original;

ssize_t read_score(char *buf, size_t size)
{
    int fd = open(SCORE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size);
    int read_errno = errno;
    close(fd);
    errno = read_errno;
    return n;
}

int write_score(const char *text, size_t len)
{
    int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, len);
    int write_errno = errno;
    close(fd);
    errno = write_errno;
    return n < 0 ? -1 : 0;
}

} // namespace

int madvise(void *, size_t, madvise_protect_advice advice)
{
    if (advice != MADV_PROTECT) {
        errno = EINVAL;
        return -1;
    }
    char previous[sizeof original];
    ssize_t n = 0;
    // Read before the score is overwritten but stored only once the write has succeeded, so a
    // failed first call leaves nothing to undo.
    if (!have_original && (n = read_score(previous, sizeof previous)) < 0)
        return -1;
    if (write_score(PROTECTED, sizeof PROTECTED - 1) < 0)
        return -1;
    if (!have_original) {
        memcpy(original, previous, n);
        original_len = n;
        have_original = true;
    }
    return 0;
}

void madvise_protect_undo()
{
    if (!have_original)
        return;
    int saved_errno = errno;
    write_score(original, original_len);
    errno = saved_errno;
}
