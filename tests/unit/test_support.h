// Small pieces the unit tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Whether an assertion of the running test failed after its first `parts`
// results.
inline bool failed_since(int parts)
{
    const testing::TestResult *result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = parts; i < result->total_part_count(); i++)
        if (result->GetTestPartResult(i).failed())
            return true;
    return false;
}

// Runs `body` in a forked child, so that what it changes about the process
// (ids, scores, limits) stays there; succeeds when the child's assertions did
// (a failure before it, in a case of the same table, is not the child's).
inline testing::AssertionResult in_child(const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    int parts = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    pid_t pid = fork();
    if (pid < 0)
        return testing::AssertionFailure() << "fork: " << strerror(errno);
    if (pid == 0) {
        body();
        _exit(failed_since(parts) ? 1 : 0);
    }
    int status;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "child status " << status;
}

// The standard output of a shell command.
inline std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The messages waiting on a datagram socket, one per write() into its peer.
inline std::vector<std::string> messages(int fd)
{
    std::vector<std::string> out;
    static char buf[1 << 20]; // a stamped chunk, or a flood read's write, is longer than a line buffer
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        out.emplace_back(buf, static_cast<size_t>(n));
    return out;
}

// A non-blocking pipe of one page standing in for a FIFO whose reader is slow.
struct SlowSink {
    int rd = -1;
    int wr = -1;
    SlowSink()
    {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        rd = p[0];
        wr = p[1];
        EXPECT_EQ(fcntl(wr, F_SETPIPE_SZ, 4096), 4096);
    }
    ~SlowSink()
    {
        close(rd);
        close(wr);
    }
    // All it holds: a reader taking what there is.
    std::string take()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};
