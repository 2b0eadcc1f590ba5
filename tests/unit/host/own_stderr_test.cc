#include "host/own_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace {

// What `body` returns, run in a child whose fd 2 is `fd`; 100 + the signal
// when the child was killed, 99 when it hung.
int with_stderr(int fd, const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        if (dup2(fd, STDERR_FILENO) == -1)
            _exit(98);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? 99 : 100 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool same_description(int a, int b)
{
    // A flag set through one is seen through the other only when both are
    // the same open file description.
    int before = fcntl(b, F_GETFL);
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) ^ O_APPEND);
    bool same = fcntl(b, F_GETFL) != before;
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) ^ O_APPEND);
    return same;
}

TEST(OwnStderr, AFullPipeLosesTheMessageAndTheGivenDescriptionComesBack)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Nobody reads: the pipe is filled before the child starts.
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    char block[4096];
    memset(block, 'x', sizeof block);
    while (write(pipe_fds[1], block, sizeof block) > 0) {
    }
    fcntl(pipe_fds[1], F_SETFL, 0);

    int result = with_stderr(pipe_fds[1], [&] {
        int given = dup(STDERR_FILENO);
        own_stderr_open();
        if (same_description(STDERR_FILENO, given))
            return 1;
        if ((fcntl(given, F_GETFL) & O_NONBLOCK) != 0)
            return 2;
        // Would wait for ever on the given description.
        fprintf(stderr, "a message nobody has room for\n");
        own_stderr_restore();
        if (!same_description(STDERR_FILENO, given))
            return 3;
        if ((fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC) != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0) << "1: not a description of its own, 2: the given one changed, 99: the write waited, "
                            "3, 4: the given one not back at fd 2, or close-on-exec";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(OwnStderr, AFileIsLeftAsItIs)
{
    char name[] = "/tmp/own-stderr-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    int result = with_stderr(fd, [&] {
        int given = dup(STDERR_FILENO);
        own_stderr_open();
        bool same = same_description(STDERR_FILENO, given);
        own_stderr_restore();
        return same && same_description(STDERR_FILENO, given) ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    close(fd);
}

} // namespace
