#include "host/reaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace {

// A process that leads a group of its own and sleeps until killed.
pid_t group_leader()
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(pid, pid);
    return pid;
}

TEST(Reaper, AGroupRunsWhileAProcessOfItRunsZombiesAside)
{
    pid_t leader = group_leader();
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(process_group_running(leader));

    kill(leader, SIGKILL);
    siginfo_t info = {};
    // Ended but not reaped: a zombie is no running process.
    ASSERT_EQ(waitid(P_PID, leader, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_group_running(leader));
    waitpid(leader, nullptr, 0);
    EXPECT_FALSE(process_group_running(leader));
}

TEST(Reaper, WhatALeaderLeavesBehindKeepsItsGroupAndComesToTheReaper)
{
    EXPECT_TRUE(in_child([] {
        ASSERT_EQ(reaper_acquire(), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t leader = fork();
        if (leader == 0) {
            setpgid(0, 0);
            pid_t left = fork();
            if (left == 0) {
                close(ready[0]);
                pause();
                _exit(0);
            }
            // The pid of what it leaves behind, then the leader ends.
            if (write(ready[1], &left, sizeof left) != sizeof left)
                _exit(1);
            _exit(0);
        }
        close(ready[1]);
        pid_t left = 0;
        ASSERT_EQ(read(ready[0], &left, sizeof left), static_cast<ssize_t>(sizeof left));
        ASSERT_EQ(waitpid(leader, nullptr, 0), leader);
        EXPECT_TRUE(process_group_running(leader));
        // Reparented here, not to init: ours to wait for.
        kill(left, SIGKILL);
        EXPECT_EQ(waitpid(left, nullptr, 0), left);
        EXPECT_FALSE(process_group_running(leader));
    }));
}

// A group whose only member keeps forking a successor and ending: at every
// instant one of its processes runs, and every look must see one.
TEST(Reaper, AGroupThatForksAndEndsInALoopIsNeverSeenGone)
{
    EXPECT_TRUE(in_child([] {
        // The ended members come here to be reaped, not to init.
        ASSERT_EQ(reaper_acquire(), 0);
        pid_t leader = fork();
        if (leader == 0) {
            setpgid(0, 0);
            for (;;) {
                usleep(100);
                // The successor goes on; a failed fork is tried again.
                if (fork() > 0)
                    _exit(0);
            }
        }
        ASSERT_GT(leader, 0);
        setpgid(leader, leader);
        int misses = 0;
        for (int i = 0; i < 300; i++) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            misses += !process_group_running(leader);
        }
        kill(-leader, SIGKILL);
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = !process_group_running(leader)); i++) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            usleep(10000);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        EXPECT_EQ(misses, 0);
        EXPECT_TRUE(gone);
    }));
}

TEST(Reaper, AScanNamesTheRunningMembers)
{
    pid_t leader = group_leader();
    ASSERT_GT(leader, 0);
    pid_t seen[4] = {};
    EXPECT_EQ(process_group_scan(leader, seen, 4), 1);
    EXPECT_EQ(seen[0], leader);
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    EXPECT_EQ(process_group_scan(leader, seen, 4), 0);
}

} // namespace
