/*
 * Compares the title a process sets for itself with what /proc and ps show of it from outside. A
 * title overwrites the memory of the arguments and the environment, so setproctitle_init first has
 * to move both elsewhere. A title_child sets titles one at a time and stops in show() after each;
 * the parent waits in shown(), looks, and lets it go on with next(). The child checks its moved
 * strings itself and reports through its exit status.
 */
#include "host/proctitle.h"

#include <err.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

extern char **environ;

namespace {

const std::string PREFIX = "procward: ";
// The kernel shows at most a page of a title that runs past the arguments.
constexpr size_t TITLE_MAX = 4096;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}


// Fields 48 to 51 of /proc/PID/stat: where the kernel put the arguments and
// the environment.
struct kernel_areas {
    unsigned long arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

kernel_areas areas_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The text starts after the command name, at field 3, so field n is f[n - 3]: field 48 is
    // f[45] and field 51 is f[48].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;)
        f.push_back(s);
    // Stays all zero when stat is too short, and then kernel_sees_main_argv is false.
    kernel_areas a;
    if (f.size() >= 49) {
        a.arg_start = std::stoul(f[45]);
        a.arg_end = std::stoul(f[46]);
        a.env_start = std::stoul(f[47]);
        a.env_end = std::stoul(f[48]);
    }
    return a;
}

// main's argument strings, found again: glibc points program_invocation_name
// at argv[0], and the others follow it as /proc/self/cmdline lists them.
std::vector<char *> main_argv()
{
    // Has to be read before a title is set, since cmdline shows the title from then on.
    std::string cmdline = read_file("/proc/self/cmdline");
    std::vector<char *> argv;
    char *p = program_invocation_name;
    // Both advance by one string and its NUL, at first because it still needs the old p. For the 5
    // bytes "a\0bc\0" at goes 0, 2, 5 and two pointers are collected.
    for (size_t at = 0; at < cmdline.size(); at += strlen(p) + 1, p += strlen(p) + 1)
        argv.push_back(p);
    argv.push_back(nullptr);
    return argv;
}

// Compared without printing pages of NULs on failure.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were expected, first difference at "
                                       << at << ": " << testing::PrintToString(got.substr(at, 40)) << " instead of "
                                       << testing::PrintToString(want.substr(at, 40));
}

bool wait_byte(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    char c;
    // False after 60 seconds, and also at end of file, when poll returns 1 but read gives 0. That
    // is how each side notices that the other is gone.
    return poll(&pfd, 1, 60000) == 1 && read(fd, &c, 1) == 1;
}

void send_byte(int fd)
{
    char c = 0;
    ASSERT_EQ(write(fd, &c, 1), 1);
}

// What err(3) and warn(3) print while `body` runs.
template <typename F> std::string stderr_of(F body)
{
    int p[2];
    if (pipe(p) < 0)
        return "pipe failed";
    int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    // Nothing reads the pipe until body returns, so its output has to fit in the pipe's buffer.
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The last write end, after the dup2 above replaced the one on stderr. If it stayed open, the
    // read loop would not end.
    close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(p[0]);
    return out;
}

// A child that sets titles on cue; the parent looks at it from outside, as ps
// does. The child's own gtest failures decide its exit status.
class title_child {
public:
    template <typename F> explicit title_child(F body)
    {
        if (pipe(to_child) < 0 || pipe(from_child) < 0)
            return;
        // Empties the buffers before the fork, so that the child holds no copy of pending output.
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            // Each side closes the ends it does not use, or it would keep its own pipe alive and
            // miss the other's exit.
            close(to_child[1]);
            close(from_child[0]);
            body(*this);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        close(to_child[0]);
        close(from_child[1]);
    }

    ~title_child()
    {
        // Reached with a live child when the test stopped early, for instance at a failed ASSERT.
        // After finish() the pid is -1 and nothing is killed.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // In the child: tell the parent to look, and wait until it has.
    void show()
    {
        send_byte(from_child[1]);
        if (!wait_byte(to_child[0]))
            _exit(testing::Test::HasFailure() ? 1 : 0);
    }

    // In the parent.
    bool shown() { return wait_byte(from_child[0]); }
    void next() { send_byte(to_child[1]); }

    int finish()
    {
        // A child still waiting in show() gets end of file and exits, so the waitpid below does
        // not hang on it.
        close(to_child[1]);
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    pid_t pid = -1;

private:
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
};

// Under valgrind the client's arguments are not the ones the kernel reports,
// so only what the process itself sees can be checked.
bool kernel_sees_main_argv()
{
    return areas_of(getpid()).arg_start == reinterpret_cast<unsigned long>(program_invocation_name);
}

TEST(Setproctitle, ShowsTitleAndKeepsArgumentsAndEnvironment)
{
    std::string comm = read_file("/proc/self/comm");
    kernel_areas areas = areas_of(getpid());
    size_t args_len = areas.arg_end - areas.arg_start;
    // The title may run on into the environment only if that follows the arguments directly. With
    // arguments at 100 to 150 and environment at 150 to 400, args_len is 50 and area_len 300.
    size_t area_len = areas.env_start == areas.arg_end ? areas.env_end - areas.arg_start : args_len;
    bool visible = kernel_sees_main_argv();

    std::string digits;
    while (digits.size() < area_len + TITLE_MAX)
        digits += "0123456789";
    // The first title is set through a format of its own, the rest through
    // "%s"; each ends up "procward: TITLE", cut to what the area holds.
    std::vector<std::string> titles = {"sleep[4711]", digits, "b", ""};
    // Lengths around the end of the arguments, counted with the 10 byte prefix: a total of 50
    // takes 40 digits. The condition below also drops a total that wrapped around because args_len
    // was under 2.
    for (size_t total : {args_len - 2, args_len - 1, args_len, args_len + 1})
        if (total > PREFIX.size() && total < digits.size())
            titles.push_back(digits.substr(0, total - PREFIX.size()));
    titles.push_back("sleep[4711]");

    // The list of titles is complete before the fork, so parent and child go through the same one
    // in step.
    title_child child([&](title_child &self) {
        std::vector<char *> argv = main_argv();
        int argc = static_cast<int>(argv.size()) - 1;
        ASSERT_GT(argc, 0);
        std::vector<char *> old_argv = argv;
        // Copies of the text, to compare with once the original memory has been overwritten.
        std::vector<std::string> args(argv.begin(), argv.end() - 1);
        char **old_environ = environ;
        std::vector<std::string> env;
        for (char **e = environ; *e; e++)
            env.push_back(*e);
        std::string name = program_invocation_name;
        std::string short_name = program_invocation_short_name;

        setproctitle_init(argc, argv.data(), environ);

        for (int i = 0; i < argc; i++) {
            // A pointer left at its old address would show pieces of the title later.
            EXPECT_NE(argv[i], old_argv[i]) << "argv[" << i << "] was not moved";
            EXPECT_EQ(argv[i], args[i]);
        }
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_NE(environ, old_environ);
        for (size_t i = 0; i < env.size(); i++) {
            EXPECT_NE(environ[i], old_environ[i]) << env[i];
            std::string key = env[i].substr(0, env[i].find('='));
            // Looks the variable up through the C library, which must have switched to the moved
            // environment.
            const char *value = getenv(key.c_str());
            EXPECT_TRUE(value && key + "=" + value == env[i]) << env[i];
        }
        EXPECT_EQ(environ[env.size()], nullptr);

        // Gives "sleep[4711]", the first entry of titles, which is why the loop below starts at 1.
        setproctitle("%s[%d]", "sleep", 4711);
        self.show();
        for (size_t i = 1; i < titles.size(); i++) {
            setproctitle("%s", titles[i].c_str());
            self.show();
        }

        // Checked again after the long titles, which have run over the original strings.
        for (int i = 0; i < argc; i++)
            EXPECT_EQ(argv[i], args[i]);
        for (size_t i = 0; i < env.size(); i++)
            EXPECT_EQ(environ[i], env[i]);
        // This pointed into argv[0], which the title overwrites. The name must survive, as warn
        // and warnx print the short form of it.
        EXPECT_EQ(program_invocation_name, name);
        EXPECT_EQ(program_invocation_short_name, short_name);
        std::string messages = stderr_of([] {
            warnx("marker %d", 1);
            errno = ENOENT;
            warn("again");
        });
        EXPECT_EQ(messages, short_name + ": marker 1\n" + short_name + ": again: " + strerror(ENOENT) + "\n");
    });
    ASSERT_GT(child.pid, 0);

    std::string where = "/proc/" + std::to_string(child.pid);
    std::string ps = "ps -p " + std::to_string(child.pid);
    for (const std::string &title : titles) {
        ASSERT_TRUE(child.shown()) << "the child stopped before title \"" << title.substr(0, 40) << "\"";
        if (visible) {
            // One byte is kept for the closing NUL: an area of 300 bytes shows at most 299
            // characters.
            std::string expected = (PREFIX + title).substr(0, std::min(area_len, TITLE_MAX) - 1);
            EXPECT_EQ(read_file(where + "/cmdline"), expected + '\0') << "title of " << title.size() << " bytes";
            EXPECT_EQ(run(ps + " -o args="), expected + "\n") << "title of " << title.size() << " bytes";
            // What the title leaves of the area is NULs, whatever came before.
            std::string area = expected + std::string(area_len - expected.size(), '\0');
            if (area_len > args_len)
                EXPECT_TRUE(same_bytes(read_file(where + "/environ"), area.substr(args_len)))
                    << "title of " << title.size() << " bytes";
        }
        // The command name is kept apart from the arguments, so it must stay what it was before
        // the fork.
        EXPECT_EQ(run(ps + " -o comm="), comm);
        EXPECT_EQ(read_file(where + "/comm"), comm);
        child.next();
    }
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // Comes last, so that the child's own checks count even where cmdline cannot be compared.
    if (!visible)
        GTEST_SKIP() << "the kernel does not report main's arguments (valgrind?): /proc/PID/cmdline not checked";
}

TEST(Setproctitle, DoesNothingWithoutInit)
{
    title_child child([](title_child &self) {
        // Stops once before the call, so the parent can read the command line as it was and
        // compare it after the call.
        self.show();
        setproctitle("%s", "unclaimed");
        self.show();
    });
    ASSERT_GT(child.pid, 0);
    std::string where = "/proc/" + std::to_string(child.pid) + "/cmdline";
    ASSERT_TRUE(child.shown());
    std::string before = read_file(where);
    child.next();
    ASSERT_TRUE(child.shown());
    EXPECT_EQ(read_file(where), before);
    // Lets the child out of its second show(), so that its body can return and it exits by itself.
    child.next();
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace
