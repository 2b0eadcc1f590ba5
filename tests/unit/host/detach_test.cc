/*
 * Runs the detaching calls in processes set apart for them and checks from outside what those
 * calls leave behind. The two tests that fork get their results as raw bytes over a pipe, because
 * the process that goes on after detaching is not a child the test can wait for; the invoker is,
 * and its exit status is read. The in-place tests run inside in_child, compare what /proc/self/fd
 * shows before and after the call, and put the standard streams back before they assert.
 */
#include "host/detach.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/test_support.h"

namespace {

// readlink adds no terminator, so the string is built from the returned length. A closed
// descriptor has no link to read and gives a fixed text instead.
std::string fd_target(int fd)
{
    char link[64];
    char target[PATH_MAX] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n < 0 ? std::string("(closed)") : std::string(target, static_cast<size_t>(n));
}

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// F_GETFD fails on an unused number and opens nothing itself, so two counts can be compared.
// Numbers from 1024 up are not seen.
size_t open_descriptors()
{
    size_t n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

struct detached_ids {
    pid_t pid, sid, pgid, ppid;
    int detach_result;
};

TEST(Detach, ForksOnceIntoTheLeaderOfANewSession)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t invoker = fork();
    ASSERT_GE(invoker, 0);
    if (invoker == 0) {
        close(report[0]);
        setpgid(0, 0); // a process group leader cannot make a session: fork must come first
        detached_ids ids = {};
        ids.detach_result = detach(1, 1);
        ids.pid = getpid();
        ids.sid = getsid(0);
        ids.pgid = getpgid(0);
        ids.ppid = getppid();
        (void)!write(report[1], &ids, sizeof(ids));
        // _exit skips the stdio and gtest teardown that the forked copy inherited.
        _exit(0);
    }
    // While the test held this write end, the last read below would block instead of finding end
    // of file.
    close(report[1]);
    int status;
    ASSERT_EQ(waitpid(invoker, &status, 0), invoker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    detached_ids ids = {};
    ASSERT_EQ(read(report[0], &ids, sizeof(ids)), static_cast<ssize_t>(sizeof(ids)));
    // One report only: the process that returns from detach is the only one
    // that goes on.
    char more;
    // Zero means that no write end is left open, so this also waits for the new process to end.
    EXPECT_EQ(read(report[0], &more, 1), 0);
    close(report[0]);
    EXPECT_EQ(ids.detach_result, 0);
    EXPECT_NE(ids.pid, invoker);
    EXPECT_EQ(ids.sid, ids.pid);
    EXPECT_EQ(ids.pgid, ids.pid);
}

// What the invoker does with the new process's pid is done before the
// invoker's end, and its result is the invoker's status.
TEST(Detach, TheInvokerSettlesWhatItKnowsBeforeItEnds)
{
    // release holds the new process back until the invoker has ended. Without it the two pids
    // could arrive on report in either order.
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t invoker = fork();
    ASSERT_GE(invoker, 0);
    if (invoker == 0) {
        close(report[0]);
        // The new process inherits this closed state. A copy left open here would keep its read on
        // release from returning.
        close(release[1]);
        struct context {
            int fd;
            pid_t seen;
        } c = {report[1], 0};
        // Captures nothing, so it converts to a plain function pointer. The other exit in this
        // branch uses 0, so a status of 7 can be traced to this return value.
        auto note = [](pid_t child, void *arg) {
            auto *ctx = static_cast<context *>(arg);
            // The invoker's own idea of the child, sent before it ends.
            (void)!write(ctx->fd, &child, sizeof child);
            return 7;
        };
        if (detach_with(1, 1, note, &c) == 0) {
            // Only the new process gets here: it sends its own pid, once
            // the test has seen the invoker's end.
            char go;
            (void)!read(release[0], &go, 1);
            pid_t self = getpid();
            (void)!write(report[1], &self, sizeof self);
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    int status;
    ASSERT_EQ(waitpid(invoker, &status, 0), invoker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    pid_t told = 0, actual = 0;
    ASSERT_EQ(read(report[0], &told, sizeof told), static_cast<ssize_t>(sizeof told));
    // Closing the last write end is the release: the read in the new process returns 0 and it
    // sends its pid.
    close(release[1]);
    ASSERT_EQ(read(report[0], &actual, sizeof actual), static_cast<ssize_t>(sizeof actual));
    close(report[0]);
    EXPECT_EQ(told, actual);
    EXPECT_NE(actual, invoker);
}

TEST(DetachInPlace, DirectoryAndStreamsAsTheFlagsSay)
{
    struct row {
        int nochdir, noclose;
    };
    for (row r : {row{0, 0}, row{1, 0}, row{0, 1}, row{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "nochdir " << r.nochdir << " noclose " << r.noclose);
        EXPECT_TRUE(in_child([&] {
            ASSERT_EQ(chdir("/tmp"), 0);
            // The duplicates keep the original streams reachable while 0 to 2 may point to
            // /dev/null, and also serve as the other descriptors that must stay open.
            int saved[3];
            for (int fd = 0; fd < 3; fd++)
                saved[fd] = dup(fd);
            std::string before[3] = {fd_target(0), fd_target(1), fd_target(2)};
            pid_t sid = getsid(0);

            int result = detach_in_place(r.nochdir, r.noclose);
            std::string after[3] = {fd_target(0), fd_target(1), fd_target(2)};
            std::string dir = cwd();
            // The streams go back before the checks, or a failure message could end up in
            // /dev/null.
            for (int fd = 0; fd < 3; fd++)
                dup2(saved[fd], fd);

            EXPECT_EQ(result, 0);
            EXPECT_EQ(dir, r.nochdir ? "/tmp" : "/");
            for (int fd = 0; fd < 3; fd++)
                EXPECT_EQ(after[fd], r.noclose ? before[fd] : "/dev/null") << "fd " << fd;
            EXPECT_EQ(getsid(0), sid);
            EXPECT_EQ(fcntl(saved[0], F_GETFD), 0) << "other descriptors stay open";
        }));
    }
}

TEST(DetachInPlace, RefusesANullDeviceThatIsNotOne)
{
    char dir_template[] = "/tmp/procward-detach.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string regular = dir + "/null";
    // An empty regular file opens without trouble, so refusing it takes a look at what was opened.
    close(open(regular.c_str(), O_WRONLY | O_CREAT, 0666));

    struct row {
        std::string path;
        int error;
    };
    // /dev/zero is a character device, but not the null one.
    for (const row &r : {row{regular, ENODEV}, row{"/dev/zero", ENODEV}, row{dir + "/missing", ENOENT}}) {
        SCOPED_TRACE(r.path);
        EXPECT_TRUE(in_child([&] {
            detach_null_path = r.path.c_str();
            std::string before = fd_target(1);
            size_t descriptors = open_descriptors();
            errno = 0;
            // With nochdir 1 and noclose 0 the directory is left out, and the null device is what
            // can fail.
            EXPECT_EQ(detach_in_place(1, 0), -1);
            EXPECT_EQ(errno, r.error);
            EXPECT_EQ(fd_target(1), before) << "the streams are left alone";
            EXPECT_EQ(open_descriptors(), descriptors) << "the device's descriptor is closed again";
        }));
    }
    // rmdir takes an empty directory only, so the file goes first.
    unlink(regular.c_str());
    rmdir(dir.c_str());
}

} // namespace
