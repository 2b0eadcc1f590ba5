/*
 * Exercises the pid file handle: what is written, who holds the lock, and what is left after
 * close, remove, exec or a failed open. Most tests hold a handle in this process and probe the
 * same path with open_elsewhere, which forks a process that tries its own pidfile_open and sends
 * the outcome back through a pipe. Since the probe exits right after reporting, a lock it gained
 * is free again when the call returns. The fixture gives each test a new directory, and waits on
 * children are bounded by CHILD_DEADLINE, so a hang becomes a failure.
 */
#include "host/pidfile.h"

#include "tests/unit/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto CHILD_DEADLINE = 30s;

std::string read_file(const std::string &path)
{
    // A missing file reads as an empty string, the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Exit status of `pid`, or -1 when it outlived the deadline (it is killed).
int wait_child(pid_t pid)
{
    auto deadline = steady::now() + CHILD_DEADLINE;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        // An error such as ECHILD also gives -1. That value satisfies neither WIFEXITED nor
        // WIFSIGNALED, so callers that test the status with those macros fail as they should.
        if (r < 0 && errno != EINTR)
            return -1;
        if (steady::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Reads exactly `len` bytes, or fewer at end of file; -1 past the deadline.
ssize_t read_with_deadline(int fd, void *buf, size_t len)
{
    auto deadline = steady::now() + CHILD_DEADLINE;
    size_t got = 0;
    while (got < len) {
        // Worked out anew in each round, so that signals and partial reads do not extend the total
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left <= 0ms)
            return -1;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop, and the caller gets the count so far. A
        // return of 0 therefore means that the other side closed without writing.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// No padding: the whole struct crosses a pipe.
struct open_result {
    // 1 when pidfile_open returned a handle, 0 when it returned null. The error is the errno seen
    // right after the call.
    int opened;
    int error;
    pid_t pid;
};

// pidfile_open from a new process: its own open file description, as a
// second procward would have. `started` runs in this process meanwhile.
template <class F> open_result open_elsewhere(const std::string &path, F started)
{
    int fds[2];
    // A pid of -3 means that no result came from a child. It differs from the -2 preset in the
    // child and from the -1 that pidfile_open reports for unusable content.
    if (pipe2(fds, O_CLOEXEC) < 0)
        return {0, errno, -3};
    pid_t child = fork();
    if (child == 0) {
        // Still -2 in the result if pidfile_open did not store a pid.
        pid_t pid = -2;
        errno = 0;
        struct pidfh *pfh = pidfile_open(path.c_str(), 0600, &pid);
        open_result r = {pfh != nullptr, errno, pid};
        // _exit skips the test framework's shutdown and the stdio buffers inherited from the
        // parent. The handle is not closed explicitly; the end of the process does that.
        _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
    }
    // Without this the read below would not see end of file if the child died before writing.
    close(fds[1]);
    started(child);
    open_result r = {0, 0, -3};
    ssize_t n = read_with_deadline(fds[0], &r, sizeof r);
    close(fds[0]);
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof r)) << "pidfile_open did not return in time";
    // A child that sent no full result may be stuck in pidfile_open. Killing it keeps wait_child
    // from spending a second deadline on it.
    if (n != static_cast<ssize_t>(sizeof r))
        kill(child, SIGKILL);
    int status = wait_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return r;
}

open_result open_elsewhere(const std::string &path)
{
    return open_elsewhere(path, [](pid_t) {});
}

// Whether `pid` got to sleep (state S) before it ended or the deadline passed.
bool wait_until_sleeping(pid_t pid)
{
    auto deadline = steady::now() + CHILD_DEADLINE;
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    while (steady::now() < deadline) {
        std::string stat = read_file(stat_path);
        // The command name stands in parentheses and may itself hold spaces or a ')', so the last
        // one is taken. In "12 (a b) S 1" it is at index 7 and the state at index 9.
        size_t paren = stat.rfind(')');
        // An unreadable or short stat counts as ended. A child that has exited but was not yet
        // reaped shows Z by itself.
        char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 'Z';
        if (state == 'S' || state == 'Z')
            return state == 'S';
        std::this_thread::yield();
    }
    return false;
}

// Callers compare two of these sets for equality, which catches a leaked descriptor as well as one
// closed by mistake.
std::set<int> open_descriptors()
{
    std::set<int> fds;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    // The listing's own descriptor is closed by now.
    std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
    return fds;
}

bool same_inode(const std::string &a, const std::string &b)
{
    // Inode numbers are unique within one file system only, hence the device check. stat follows
    // links, so a /proc/PID/fd entry stands for the file it has open. If either path cannot be
    // read, the answer is false.
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Open-file flags of descriptor `fd` of process `pid`, from its fdinfo.
int fdinfo_flags(pid_t pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            // The value is octal: "0100001" masked with O_ACCMODE gives 1, O_WRONLY. The -1
            // returned when there is no such entry masks to 3, which is neither O_RDONLY, O_WRONLY
            // nor O_RDWR.
            return static_cast<int>(std::stol(octal, nullptr, 8));
        }
    }
    return -1;
}

// Forks a child that runs `before_exec` and then execs `sleep`; returns once
// the exec has happened, with the child's pid.
template <class F> pid_t spawn_sleeper(F before_exec)
{
    int fds[2];
    // O_CLOEXEC makes the pipe report the exec: a successful one closes the write end and the
    // parent reads 0 bytes, while a failed one sends errno.
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        before_exec();
        // 60 seconds is longer than CHILD_DEADLINE, so the sleeper does not end by itself while it
        // is examined. The caller has to kill and reap it.
        execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
        int error = errno;
        (void)!write(fds[1], &error, sizeof error);
        _exit(127);
    }
    // The parent's own write end would otherwise keep the read below from reaching end of file.
    close(fds[1]);
    int error = 0;
    ssize_t n = read_with_deadline(fds[0], &error, sizeof error);
    close(fds[0]);
    EXPECT_EQ(n, 0) << "exec of sleep failed or hung: " << strerror(error);
    return child;
}

// Gives each test a directory of its own and a pid file path in it that does not exist yet. Tests
// that need a file there create it themselves.
class PidfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/procward-pidfile-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the
        // directory's name is known only afterwards. The directory gets mode 0700.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/procward.pid";
    }

    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir, ignored);
    }

    std::string dir;
    std::string path;
};

TEST_F(PidfileTest, WritesPidAndNewlineLeavingNoOlderBytes)
{
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    // At 14 bytes this is longer than a Linux pid with its newline, which takes at most 8.
    // Overwriting without truncation would leave digits behind.
    std::string longer = "1234567890123\n";
    ASSERT_EQ(pwrite(pidfile_fileno(pfh), longer.data(), longer.size(), 0),
              static_cast<ssize_t>(longer.size()));

    ASSERT_EQ(pidfile_write(pfh), 0) << strerror(errno);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    // A second write must replace the first, not append to it.
    ASSERT_EQ(pidfile_write(pfh), 0) << strerror(errno);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    pidfile_close(pfh);
    // Closing gives up the handle but leaves the file; taking it away is the job of
    // pidfile_remove.
    EXPECT_TRUE(fs::exists(path));
}

// The invoker of a detach writes the pid of the process it forked, through
// the handle both share, before it returns.
TEST_F(PidfileTest, WritesAGivenPidForTheProcessItForked)
{
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    ASSERT_EQ(pidfile_write(pfh), 0) << strerror(errno);
    pid_t child = fork();
    if (child == 0) {
        // The child does nothing but keep its inherited copy of the handle open until it is
        // killed.
        pause();
        _exit(0);
    }
    ASSERT_EQ(pidfile_write_pid(pfh, child), 0) << strerror(errno);
    EXPECT_EQ(read_file(path), std::to_string(child) + "\n");
    ASSERT_EQ(pidfile_write_pid(pfh, 7), 0) << strerror(errno);
    EXPECT_EQ(read_file(path), "7\n") << "a shorter pid leaves nothing of the longer one";
    pidfile_close(pfh);
    // The child's copy of the handle keeps the lock: the file names a pid
    // that holds it.
    open_result held = open_elsewhere(path);
    EXPECT_FALSE(held.opened);
    // The pid reported is the one recorded in the file, not that of the process which really holds
    // the lock.
    EXPECT_EQ(held.pid, 7);
    kill(child, SIGKILL);
    wait_child(child);
}

TEST_F(PidfileTest, StaleContentEmptiedWhenLockTaken)
{
    write_file(path, "99999\n");
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    // The old pid has to be gone as soon as the open returns, before any write. Otherwise another
    // process could find the lock held and take the stale number for its holder.
    EXPECT_EQ(read_file(path), "");
    pidfile_close(pfh);
}

TEST_F(PidfileTest, LockStaysWithForkedChildWritingThroughInheritedHandle)
{
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    // The child reports on one pipe that it has written its pid, then blocks on the other until
    // the parent lets it go.
    int written[2], release[2];
    ASSERT_EQ(pipe2(written, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(written[0]);
        // If the child kept this end, its own read would not see end of file when the parent
        // closes the other copy.
        close(release[1]);
        char ok = pidfile_write(pfh) == 0 ? 'y' : 'n';
        (void)!write(written[1], &ok, 1);
        (void)!read(release[0], &ok, 1);
        _exit(0);
    }
    close(written[1]);
    close(release[0]);
    char ok = 0;
    EXPECT_EQ(read_with_deadline(written[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(written[0]);
    EXPECT_EQ(read_file(path), std::to_string(child) + "\n");

    open_result while_both = open_elsewhere(path);
    EXPECT_FALSE(while_both.opened);
    EXPECT_EQ(while_both.error, EEXIST);
    EXPECT_EQ(while_both.pid, child);

    // As after daemon(): the parent's copy goes, the child's copy keeps the lock.
    pidfile_close(pfh);
    // The parent closed only its own descriptors. The child's copies refer to the same open file
    // description, so the lock must still be held.
    open_result child_only = open_elsewhere(path);
    EXPECT_FALSE(child_only.opened);
    EXPECT_EQ(child_only.error, EEXIST);
    EXPECT_EQ(child_only.pid, child);

    // Nothing is sent: the close gives the child end of file, it exits, and the last copy of the
    // handle goes with it.
    close(release[1]);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(open_elsewhere(path).opened);
}

TEST_F(PidfileTest, LockedFileReportsRecordedPid)
{
    struct Case {
        std::string content;
        pid_t pid;
    };
    // One trailing newline is optional and more is an error. Empty, non-numeric, zero and negative
    // contents give -1, and so does 99999999999, which does not fit a 32-bit pid_t.
    const Case cases[] = {
        {"4242\n", 4242}, {"4242", 4242}, {"", -1}, {"\n", -1},
        {"42x\n", -1}, {"-5\n", -1}, {"0\n", -1}, {"99999999999\n", -1},
        {"42\n\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("content \"" + c.content + "\"");
        // Opening empties the file, so the 4 bytes of "4242" do not inherit the newline of the
        // case before.
        struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
        ASSERT_NE(pfh, nullptr) << strerror(errno);
        // Written past pidfile_write, which could not produce the malformed contents.
        ASSERT_EQ(pwrite(pidfile_fileno(pfh), c.content.data(), c.content.size(), 0),
                  static_cast<ssize_t>(c.content.size()));
        open_result r = open_elsewhere(path);
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.error, EEXIST);
        EXPECT_EQ(r.pid, c.pid);
        pidfile_close(pfh);
    }
}

TEST_F(PidfileTest, WaitsBrieflyForHolderToWritePid)
{
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    // The other process sleeps only while it waits for the empty file to fill.
    open_result r = open_elsewhere(path, [&](pid_t other) {
        // If the other process gave up at once instead of waiting, it would turn into a zombie and
        // this would be false.
        EXPECT_TRUE(wait_until_sleeping(other));
        EXPECT_EQ(pidfile_write(pfh), 0) << strerror(errno);
    });
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.pid, getpid());
    pidfile_close(pfh);
}

TEST_F(PidfileTest, RemoveFindsFileAfterChdir)
{
    // A descriptor leads back to the starting directory whatever its path is.
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct pidfh *pfh = pidfile_open("procward.pid", 0600, nullptr);
    // errno is saved and the results are checked after the fchdir, so that a failed open or remove
    // does not leave later tests in another directory.
    int open_error = errno;
    // From here the relative name "procward.pid" no longer leads to the file, so the removal has
    // to rely on the directory it was opened in.
    ASSERT_EQ(chdir("/"), 0);
    int removed = pfh ? pidfile_remove(pfh) : -1;
    int remove_error = errno;
    ASSERT_EQ(fchdir(cwd), 0);
    close(cwd);

    ASSERT_NE(pfh, nullptr) << strerror(open_error);
    EXPECT_EQ(removed, 0) << strerror(remove_error);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PidfileTest, RemoveLeavesFileSwappedInAlone)
{
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    std::string other = dir + "/other";
    write_file(other, "someone else\n");
    // The rename puts another inode under the name, while the handle still refers to the old one,
    // which now has no name. Removing by name alone would delete the wrong file.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);

    EXPECT_EQ(pidfile_remove(pfh), 0);
    EXPECT_EQ(read_file(path), "someone else\n");
}

TEST_F(PidfileTest, RefusesAnythingButRegularFile)
{
    std::string target = dir + "/target";
    struct Case {
        const char *what;
        int (*plant)(const std::string &path, const std::string &target);
        int error;
    };
    const Case cases[] = {
        {"symlink", [](const std::string &p, const std::string &t) { return symlink(t.c_str(), p.c_str()); },
         ELOOP},
        {"dangling symlink",
         [](const std::string &p, const std::string &t) { return symlink((t + ".none").c_str(), p.c_str()); },
         ELOOP},
        {"fifo", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600); }, EINVAL},
        {"directory", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700); }, EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Clears what the previous case planted. remove_all takes a symlink away without following
        // it.
        fs::remove_all(path, ignored);
        write_file(target, "keep\n");
        ASSERT_EQ(c.plant(path, target), 0) << strerror(errno);
        struct stat before;
        // lstat looks at the planted object itself. With stat, the dangling link would fail and
        // the other one would give the inode of its target.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        // Run in another process under a deadline, because opening a fifo for writing may block
        // while nobody reads from it.
        open_result r = open_elsewhere(path);
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.error, c.error) << strerror(r.error);

        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // The same inode shows that the object was refused and not replaced by a regular file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(target), "keep\n");
        // Creating through the dangling link would have made this file.
        EXPECT_FALSE(fs::exists(target + ".none"));
    }
}

TEST_F(PidfileTest, FailuresLeaveNoDescriptors)
{
    struct pidfh *holder = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(holder, nullptr) << strerror(errno);
    std::string link = dir + "/link", fifo = dir + "/fifo", subdir = dir + "/subdir";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    // The first path is locked by holder, although in this same process. The last has a 300
    // character name, over the Linux limit of 255.
    const std::string failing[] = {
        path, link, fifo, subdir, dir + "/missing/procward.pid", dir + "/", "",
        dir + "/" + std::string(300, 'x'),
    };

    // Taken after holder is open, so its descriptors belong to the expected set.
    std::set<int> before = open_descriptors();
    for (const std::string &p : failing) {
        SCOPED_TRACE("path \"" + p + "\"");
        errno = 0;
        EXPECT_EQ(pidfile_open(p.c_str(), 0600, nullptr), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(open_descriptors(), before);
    }
    pidfile_close(holder);
}

// A mode without write permission lets the file be created but not opened
// for writing (as anyone but root): the open fails after the creation, and
// must take the file away again.
TEST_F(PidfileTest, FailedOpenRemovesTheFileItCreated)
{
    // mkdtemp gave the directory mode 0700. The unprivileged user must be able to create and
    // remove names in it.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_TRUE(in_child([&] {
        // Root ignores file modes, so the open would succeed. Any other user can run the checks as
        // is.
        if (geteuid() == 0) {
            gid_t nogroup = 65534;
            ASSERT_EQ(setgroups(1, &nogroup), 0) << strerror(errno);
            ASSERT_EQ(setgid(65534), 0) << strerror(errno);
            ASSERT_EQ(setuid(65534), 0) << strerror(errno);
        }
        errno = 0;
        EXPECT_EQ(pidfile_open(path.c_str(), 0400, nullptr), nullptr);
        EXPECT_EQ(errno, EACCES) << strerror(errno);
        EXPECT_FALSE(fs::exists(path));

        // One that was there before is left as it was.
        write_file(path, "kept\n");
        ASSERT_EQ(chmod(path.c_str(), 0400), 0);
        EXPECT_EQ(pidfile_open(path.c_str(), 0400, nullptr), nullptr);
        EXPECT_EQ(errno, EACCES) << strerror(errno);
        // Mode 0400 still lets the owner read the file, so its content can be checked.
        EXPECT_EQ(read_file(path), "kept\n");
    }));
}

TEST_F(PidfileTest, CreatesWithGivenMode)
{
    // A umask would take bits away from the mode: 077 would turn 0644 into 0600.
    mode_t old_umask = umask(0);
    for (mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Closing leaves the file in place, and opening an existing file does not apply a new
        // mode.
        unlink(path.c_str());
        struct pidfh *pfh = pidfile_open(path.c_str(), mode, nullptr);
        // EXPECT rather than ASSERT, so that the loop runs on and the umask is restored below.
        EXPECT_NE(pfh, nullptr) << strerror(errno);
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        pidfile_close(pfh);
    }
    umask(old_umask);
}

TEST_F(PidfileTest, OnlyReadOnlyLockDescriptorCanOutliveExec)
{
    std::set<int> before = open_descriptors();
    struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    // The descriptors that belong to the handle, found by comparing the listings before and after
    // the open.
    std::vector<int> added;
    for (int fd : open_descriptors())
        if (!before.count(fd))
            added.push_back(fd);

    for (int fd : added) {
        // Until the lock is kept on purpose, no descriptor of the handle may pass to an executed
        // program.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "descriptor " << fd;
    }
    int write_fd = pidfile_fileno(pfh);
    EXPECT_EQ(fcntl(write_fd, F_GETFL) & O_ACCMODE, O_WRONLY);

    ASSERT_EQ(pidfile_keep_lock_on_exec(pfh), 0) << strerror(errno);
    std::vector<int> inherited;
    for (int fd : added)
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            inherited.push_back(fd);
    ASSERT_EQ(inherited.size(), 1u);
    EXPECT_NE(inherited[0], write_fd);
    // Read-only is enough to hold the lock, and the executed program cannot change the recorded
    // pid through it.
    EXPECT_EQ(fcntl(inherited[0], F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(same_inode("/proc/self/fd/" + std::to_string(inherited[0]), path));
    pidfile_close(pfh);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PidfileTest, LockReachesExecedProgramOnlyWhenKept)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        unlink(path.c_str());
        struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
        ASSERT_NE(pfh, nullptr) << strerror(errno);
        // Runs in the child after the fork. Close-on-exec flags belong to each process's own
        // descriptors, so the parent's handle is not affected.
        pid_t child = spawn_sleeper([&] {
            if (pidfile_write(pfh) < 0 || (keep && pidfile_keep_lock_on_exec(pfh) < 0))
                _exit(126);
        });
        ASSERT_GT(child, 0);
        // Leaves the child as the only possible holder of the lock.
        pidfile_close(pfh);

        std::vector<int> reached;
        bool dir_reached = false;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
            std::string link = entry.path().string();
            if (same_inode(link, path))
                reached.push_back(std::stoi(entry.path().filename().string()));
            // The handle may also have the directory open, and that descriptor must not reach the
            // program in either case.
            dir_reached |= same_inode(link, dir);
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(dir_reached);
        if (keep) {
            ASSERT_EQ(reached.size(), 1u);
            EXPECT_EQ(fdinfo_flags(child, reached[0]) & O_ACCMODE, O_RDONLY);
            open_result r = open_elsewhere(path);
            EXPECT_FALSE(r.opened);
            EXPECT_EQ(r.error, EEXIST);
            EXPECT_EQ(r.pid, child);
        } else {
            EXPECT_TRUE(reached.empty());
            // The exec closed the child's copies, so the lock is free although the process that
            // wrote its pid still runs.
            EXPECT_TRUE(open_elsewhere(path).opened);
        }

        kill(child, SIGKILL);
        int status = wait_child(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // With the sleeper gone the lock must be free in both cases.
        EXPECT_TRUE(open_elsewhere(path).opened);
    }
}

TEST(Pidfile, NullHandle)
{
    EXPECT_EQ(pidfile_fileno(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pidfile_write(nullptr), -1);
    EXPECT_EQ(pidfile_write_pid(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pidfile_keep_lock_on_exec(nullptr), -1);
    // Neither call is checked for a result; the test passes here if both return on a null handle.
    pidfile_close(nullptr);
    pidfile_remove(nullptr);
}

} // namespace
