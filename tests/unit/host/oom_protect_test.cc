/*
 * Checks what madvise with MADV_PROTECT does to the OOM score of the calling process, read back
 * through /proc. Test bodies run through in_child because they change the score, the capabilities
 * or the user of the process they run in. One test needs CAP_SYS_RESOURCE and follows the score
 * down to -1000 and back. The parameterized one gives the privilege up first and expects a refusal
 * that leaves the score alone.
 */
#include "host/oom_protect.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace {

const char SCORE[] = "/proc/self/oom_score_adj";

int score()
{
    std::ifstream in(SCORE);
    // If the file cannot be opened, 12345 stays in place. It lies outside the kernel's range of
    // -1000 to 1000, so it cannot pass for a real score.
    int value = 12345;
    in >> value;
    return value;
}

void set_score(int value)
{
    std::ofstream out(SCORE);
    out << value << "\n";
    // The kernel judges the value at the write itself, so the stream has to be flushed before
    // good() can tell whether it was accepted.
    out.flush();
    ASSERT_TRUE(out.good()) << "cannot write " << value << " to " << SCORE;
}

bool has_cap_sys_resource()
{
    std::ifstream status("/proc/self/status");
    // CapEff is a hexadecimal mask with one bit per capability. CAP_SYS_RESOURCE is bit 24, so
    // 0000000001000000 gives true.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RESOURCE) & 1;
    return false;
}

void drop_cap_sys_resource()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0) << strerror(errno);
    // Clears the bit in the effective set alone, which is the set the kernel checks. Bit 24 falls
    // in the first 32-bit word, data[0].
    data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0) << strerror(errno);
}

void become_nobody()
{
    gid_t nogroup = 65534;
    // The groups go before the user: once setuid has left root, the process may no longer change
    // them.
    ASSERT_EQ(setgroups(1, &nogroup), 0) << strerror(errno);
    ASSERT_EQ(setgid(65534), 0) << strerror(errno);
    ASSERT_EQ(setuid(65534), 0) << strerror(errno);
}


TEST(MadviseProtect, ProtectsAndUndoesToTheFirstScore)
{
    if (!has_cap_sys_resource())
        GTEST_SKIP() << "no CAP_SYS_RESOURCE here: the score cannot be lowered to -1000";
    EXPECT_TRUE(in_child([] {
        set_score(500);
        EXPECT_EQ(madvise(nullptr, 0, MADV_PROTECT), 0) << strerror(errno);
        EXPECT_EQ(score(), -1000);
        // The second call must not take -1000 for the score to go back to.
        EXPECT_EQ(madvise(nullptr, 0, MADV_PROTECT), 0) << strerror(errno);
        madvise_protect_undo();
        EXPECT_EQ(score(), 500);
    }));
}

struct unprivileged_case {
    const char *name;
    void (*lose_privilege)();
    bool needs_root;
};

void PrintTo(const unprivileged_case &c, std::ostream *os)
{
    *os << c.name;
}

class MadviseProtectUnprivileged : public testing::TestWithParam<unprivileged_case> {};

TEST_P(MadviseProtectUnprivileged, FailsAndLeavesTheScore)
{
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "not root";
    EXPECT_TRUE(in_child([] {
        // Raised first, so the score is one no default could mimic; raising
        // needs no privilege.
        set_score(500);
        GetParam().lose_privilege();
        // A failed ASSERT in lose_privilege returns from that function alone, so the body has to
        // stop here itself.
        if (testing::Test::HasFatalFailure())
            return;
        errno = 0;
        EXPECT_EQ(madvise(nullptr, 0, MADV_PROTECT), -1);
        EXPECT_EQ(errno, EACCES) << strerror(errno);
        EXPECT_EQ(score(), 500);
        // With no successful protect before it, undo has no score to restore and must leave 500 in
        // place.
        madvise_protect_undo();
        EXPECT_EQ(score(), 500);
    }));
}

INSTANTIATE_TEST_SUITE_P(, MadviseProtectUnprivileged,
    testing::Values(unprivileged_case{"without_cap_sys_resource", drop_cap_sys_resource, false},
                    unprivileged_case{"as_nobody", become_nobody, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
