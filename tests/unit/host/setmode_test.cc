/*
 * Compares setmode and getmode with the chmod command, over tables of mode strings. The fixture
 * makes a scratch file and directory; for each mode, one path has chmod change a scratch entry and
 * reads back its bits, the other has getmode compute them from the same starting bits. The process
 * umask is an input to both, so a test sets it before it calls applied and hands the same mask to
 * the chmod child. A few results are also written out, which pins the functions down apart from
 * the command.
 */
#include "host/setmode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Two masks, so that an ignored umask shows: "=rw" from mode 0 gives 0644 under 022 but 0600 under
// 077.
constexpr mode_t UMASKS[] = {022, 077};

// chmod(1) is the reference: each mode is applied with it to a scratch file
// and the result compared with what getmode computes from the same start.
class Setmode : public testing::Test {
protected:
    void SetUp() override
    {
        // umask returns the mask it replaces. It is process-wide and the tests change it, so
        // TearDown has to put this one back.
        saved_umask = umask(022);
        char pattern[] = "/tmp/setmode_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir + "/file";
        subdir = dir + "/dir";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
        // 127 is what the child of run_chmod exits with when the exec fails. The mode this probe
        // leaves on the file does not matter: each comparison sets its own start first.
        if (run_chmod("0", file.c_str(), 0) == 127)
            GTEST_SKIP() << "no chmod command to compare with";
    }

    // The file and the subdirectory go first, since rmdir takes only an empty directory.
    void TearDown() override
    {
        unlink(file.c_str());
        rmdir(subdir.c_str());
        rmdir(dir.c_str());
        umask(saved_umask);
    }

    // The child runs under child_umask; a mode that chmod finds valid can
    // still exit 1 when the umask keeps back bits ("new permissions are..."),
    // so validity is judged under umask 0, where that cannot happen.
    static int run_chmod(const char *mode, const char *path, mode_t child_umask)
    {
        pid_t pid = fork();
        if (pid == 0) {
            umask(child_umask);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            // The "--" ends the options; without it a mode such as "-w" or "-6000" would be read
            // as one.
            execlp("chmod", "chmod", "--", mode, path, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        // -1 stands for a failed fork or a child that did not exit by itself. It equals neither 0
        // nor 127, so callers take it for a refusal and not for a missing command.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // The exit status is left aside on purpose: under a umask chmod may exit 1 although it has
    // changed the mode. The bits on disk are the answer, with the file type masked off.
    static mode_t chmod_result(const std::string &path, mode_t start, const char *mode, mode_t mask)
    {
        EXPECT_EQ(chmod(path.c_str(), start), 0);
        run_chmod(mode, path.c_str(), mask);
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // A refused mode returns all bits set, which no result of chmod_result can equal, as those are
    // cut to 07777. The set belongs to the caller and is released with free.
    static mode_t applied(const char *mode, mode_t start)
    {
        void *set = setmode(mode);
        EXPECT_NE(set, nullptr);
        if (set == nullptr)
            return ~mode_t{0};
        mode_t result = getmode(set, start);
        free(set);
        return result & 07777;
    }

    mode_t saved_umask = 0;
    std::string dir;
    std::string file;
    std::string subdir;
};

struct mode_case {
    const char *mode;
    bool valid;
};

// Symbolic clauses may chain operators: "u=rw=r" sets 0600 and then 0400. An octal number may
// follow a bare operator, as in "=644", but neither a who ("u+7") nor a further operator in its
// clause ("=644+x"). A copied class stands alone, so "u=rwu" is refused.
const mode_case FROM_ZERO_CASES[] = {
    {"644", true},
    {"0644", true},
    {"7777", true},
    {"0", true},
    {"00644", true},
    {"000000000644", true},
    {"u=rw,g=r", true},
    {"=rw", true},
    {"+x", true},
    {"a+rwx", true},
    {"go-w", true},
    {"u+s", true},
    {"g+s", true},
    {"o+s", true},
    {"+s", true},
    {"+t", true},
    {"o+t", true},
    {"u+t", true},
    {"a=rwx,g-w", true},
    {"u=rwx,g=u,o=g", true},
    {"u+r,g=u", true},
    {"g=u+x", true},
    {"ug+X", true},
    {"u=", true},
    {"=", true},
    {"u+", true},
    {"+-=", true},
    {"ugo=rwx", true},
    {"uu+rr", true},
    {"a-r", true},
    {"+r,+w", true},
    {"u=rw,go=", true},
    {"u=rw=r", true},
    {"u+r-w+x", true},
    {"-w", true},
    {"=s", true},
    {"=rwxXst", true},
    {"a+w,-w", true},
    {"=u-r", true},
    {"=644", true},
    {"+7", true},
    {"-644", true},
    {"=0000644", true},
    {"+644,u=r", true},
    {"u=r,+7", true},
    {"8", false},
    {"999", false},
    {"17777", false},
    {"077777", false},
    {"77777777777777777777777", false},
    {"=17777", false},
    {"u+7", false},
    {"u=0644", false},
    {"=644+x", false},
    {"+7-w", false},
    {"=8", false},
    {"644,u+x", false},
    {"u+x,644", false},
    {",", false},
    {",,", false},
    {"u=rw,", false},
    {",u=rw", false},
    {"", false},
    {"bogus", false},
    {"u=z", false},
    {"u+R", false},
    {"U+r", false},
    {"644x", false},
    {"0x1a", false},
    {" 644", false},
    {"644 ", false},
    {"u =r", false},
    {"rwx", false},
    {"a", false},
    {"u=rwu", false},
    {"=ur", false},
    {"g=uo", false},
};

TEST_F(Setmode, AgreesWithChmodFromModeZero)
{
    for (mode_t mask : UMASKS) {
        umask(mask);
        for (const auto &c : FROM_ZERO_CASES) {
            SCOPED_TRACE(testing::Message() << "mode \"" << c.mode << "\" under umask 0"
                                            << std::oct << mask);
            // The case before may have left other bits on the file, so each one starts again from
            // zero.
            ASSERT_EQ(chmod(file.c_str(), 0), 0);
            // Validity is asked under umask 0 and the result compared under mask, in two separate
            // runs of chmod.
            bool chmod_accepts = run_chmod(c.mode, file.c_str(), 0) == 0;
            EXPECT_EQ(chmod_accepts, c.valid);
            if (c.valid) {
                EXPECT_EQ(applied(c.mode, 0), chmod_result(file, 0, c.mode, mask));
            } else {
                // Cleared first, so that EINVAL below can come only from this call.
                errno = 0;
                void *set = setmode(c.mode);
                EXPECT_EQ(set, nullptr);
                EXPECT_EQ(errno, EINVAL);
                free(set);
            }
        }
    }
}

// Modes whose outcome depends on the bits already there: X, copies, what '='
// and '-' do to bits the umask protects, and the setuid and setgid bits that
// chmod keeps on directories.
const char *const FROM_OTHER_MODES[] = {
    "=r", "-w", "+w", "=", "u=g", "g=o", "o=u", "-u", "=u", "+X", "a-x,+X", "u-x,+X", "a=X",
    "=rwx,u=s", "u=rw,go=r", "g=rx", "u-s", "-s", "o-t", "755", "0755", "00755", "4755", "=755",
    "-6000",
};

TEST_F(Setmode, AgreesWithChmodOnFilesAndDirectoriesThatHaveBits)
{
    // The type goes to getmode along with the permissions, because X and the handling of setuid
    // and setgid differ for directories.
    struct start {
        const std::string &path;
        mode_t type;
        mode_t perms;
    };
    const start starts[] = {
        {file, S_IFREG, 0755}, {file, S_IFREG, 0642}, {file, S_IFREG, 07777},
        {subdir, S_IFDIR, 0}, {subdir, S_IFDIR, 06644}, {subdir, S_IFDIR, 07777},
    };
    for (mode_t mask : UMASKS) {
        umask(mask);
        for (const auto &s : starts) {
            for (const char *mode : FROM_OTHER_MODES) {
                SCOPED_TRACE(testing::Message()
                             << "mode \"" << mode << "\" on " << (s.type == S_IFDIR ? "directory" : "file")
                             << " " << std::oct << s.perms << " under umask 0" << mask);
                EXPECT_EQ(applied(mode, s.type | s.perms), chmod_result(s.path, s.perms, mode, mask));
            }
        }
    }
}

TEST_F(Setmode, KnownResults)
{
    // With 027, "=rw" is 0666 less 0026, or 0640, and "+X" on a directory is 0111 less 0001, or
    // 0110. A regular file without an execute bit gets nothing from X.
    umask(027);
    EXPECT_EQ(applied("644", 0), 0644u);
    EXPECT_EQ(applied("u=rw,g=r", 0), 0640u);
    EXPECT_EQ(applied("=rw", 0), 0640u);
    EXPECT_EQ(applied("+X", S_IFDIR), 0110u);
    EXPECT_EQ(applied("+X", S_IFREG), 0u);
    EXPECT_EQ(setmode("bogus"), nullptr);
}

TEST_F(Setmode, LeavesTheUmaskUnchanged)
{
    for (const char *mode : {"=rw", "644", "u=rw", "bogus"}) {
        SCOPED_TRACE(mode);
        umask(027);
        free(setmode(mode));
        // The mask can be read only by setting another: the value returned here is the one setmode
        // left behind. "bogus" covers the failing way out.
        EXPECT_EQ(umask(022), 027u);
    }
}

} // namespace
