/*
 * Checks setusercontext, usercontext_changes and usercontext_refused by really changing the
 * process's identity and then asking the kernel for the resulting ids, groups and umask, and the
 * environment for PATH. Expected users and groups come from the system's databases and are looked
 * up before the body handed to in_child gives up root, since that step cannot be undone in the
 * same process. The shared fixture skips everything when not root and picks a login.defs path of
 * its own, which the tests that call setusercontext store in login_defs_path. The table-driven
 * suites build on that fixture, each row pairing a starting point with the result it must give.
 */
#include "host/login_cap.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace {

constexpr uid_t NOBODY = 65534;
// Differs from every umask the login.defs texts below ask for, so a result of 0123 means the umask
// was left alone.
constexpr mode_t START_UMASK = 0123;
const char START_PATH[] = "/start/bin";



// The groups the group database gives the user, as id(1) lists them.
std::set<gid_t> groups_of(const std::string &user)
{
    // Reading stops at the first thing that is not a number, so a lookup that prints no ids gives
    // an empty set. Being a set, the result ignores order and duplicates, which lets it be
    // compared directly with current_groups().
    std::istringstream ids(run("id -G -- " + user));
    std::set<gid_t> groups;
    for (gid_t g; ids >> g;)
        groups.insert(g);
    return groups;
}

std::set<gid_t> current_groups()
{
    gid_t list[NGROUPS_MAX];
    int n = getgroups(NGROUPS_MAX, list);
    // getgroups returns -1 on failure; raising that to 0 gives an empty set instead of a range
    // that ends before it begins.
    return std::set<gid_t>(list, list + std::max(n, 0));
}

mode_t current_umask()
{
    // The umask can only be read by setting it, so it is 0 for a moment until the second call puts
    // the old value back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Reads the hexadecimal effective capability mask from /proc and tests one bit. For CAP_SETPCAP,
// which is 8, a mask of 0x100 shifted right by 8 leaves 1, so the result is true. Without a CapEff
// line the answer is false.
bool effective_cap(int cap)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
    return false;
}

// A user whose primary group bears its own name, as USERGROUPS_ENAB makes them.
std::optional<std::string> user_with_own_group()
{
    std::optional<std::string> found;
    setpwent();
    while (const passwd *pw = getpwent()) {
        // Looking up a group here does not disturb the getpwent walk: passwd and group entries
        // have separate static storage, so pw stays valid. Root is passed over, because the
        // usergroups cases need an ordinary user.
        const group *gr = getgrgid(pw->pw_gid);
        if (pw->pw_uid != 0 && gr && strcmp(gr->gr_name, pw->pw_name) == 0) {
            // Copies the name into a string, since the entry belongs to the C library and may be
            // overwritten by later passwd calls.
            found = pw->pw_name;
            break;
        }
    }
    endpwent();
    return found;
}

// A user the group database gives more groups than its primary one.
std::optional<std::string> user_with_supplementary_groups()
{
    std::optional<std::string> found;
    setgrent();
    while (const group *gr = getgrent()) {
        // The !found test ends the member loop after the first match, and the check after the loop
        // then ends the walk over groups. A member whose primary gid equals this group does not
        // count, as the group adds nothing to what that user already has.
        for (char **member = gr->gr_mem; *member && !found; member++) {
            const passwd *pw = getpwnam(*member);
            if (pw && pw->pw_uid != 0 && pw->pw_gid != gr->gr_gid)
                found = *member;
        }
        if (found)
            break;
    }
    endgrent();
    return found;
}

// Common ground for all suites here: demands root, and hands out a login.defs path at which no
// file exists until a test calls write_defs.
class SetUserContext : public testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp with defs_path still empty, which is what TearDown checks
        // before it unlinks.
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: no user to switch to";
        // The pid keeps test processes that run at the same time from sharing one file. A leftover
        // under the same name is removed, because the missing_file case depends on there being
        // none.
        defs_path = testing::TempDir() + "procward_login_defs_" + std::to_string(getpid());
        unlink(defs_path.c_str());
    }

    void TearDown() override
    {
        if (!defs_path.empty())
            unlink(defs_path.c_str());
    }

    void write_defs(const std::string &content)
    {
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before setusercontext reads it.
        std::ofstream(defs_path) << content;
    }

    std::string defs_path;
};

TEST_F(SetUserContext, BecomesNobodyForGood)
{
    // Looked up while still root and outside the child body, so the expectation does not depend on
    // what the switched process can do.
    std::set<gid_t> groups = groups_of("nobody");
    ASSERT_FALSE(groups.empty());
    EXPECT_TRUE(in_child([&] {
        login_defs_path = defs_path.c_str();
        const passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(pw->pw_uid, NOBODY);
        ASSERT_EQ(setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL), 0) << strerror(errno);
        // All three uids matter: a saved uid of 0 would let seteuid(0) succeed even though the
        // real and effective ones are nobody's. The two calls at the end try exactly that way
        // back.
        uid_t r, e, s;
        ASSERT_EQ(getresuid(&r, &e, &s), 0);
        EXPECT_EQ(r, NOBODY);
        EXPECT_EQ(e, NOBODY);
        EXPECT_EQ(s, NOBODY);
        gid_t rg, eg, sg;
        ASSERT_EQ(getresgid(&rg, &eg, &sg), 0);
        EXPECT_EQ(rg, pw->pw_gid);
        EXPECT_EQ(eg, pw->pw_gid);
        EXPECT_EQ(sg, pw->pw_gid);
        EXPECT_EQ(current_groups(), groups);
        EXPECT_EQ(setuid(0), -1);
        EXPECT_EQ(seteuid(0), -1);
    }));
}

// One combination of flags; the expected ids and groups are worked out in the test from the flags
// themselves.
struct ids_case {
    const char *name;
    unsigned flags;
    bool supplementary; // a user with more groups than its primary one
};

// googletest finds this overload through the argument's type and prints the row's name instead of
// its raw bytes.
void PrintTo(const ids_case &c, std::ostream *os)
{
    *os << c.name;
}

class SetUserContextIds : public SetUserContext, public testing::WithParamInterface<ids_case> {};

TEST_P(SetUserContextIds, ChangesOnlyWhatTheFlagsName)
{
    const ids_case &c = GetParam();
    std::string user = "nobody";
    if (c.supplementary) {
        std::optional<std::string> found = user_with_supplementary_groups();
        if (!found)
            GTEST_SKIP() << "no user with supplementary groups in the group database";
        user = *found;
    }
    std::set<gid_t> user_groups = groups_of(user);
    // The child starts with these groups, so they are what it must still have when LOGIN_SETGROUP
    // is not given.
    std::set<gid_t> root_groups = current_groups();
    EXPECT_TRUE(in_child([&] {
        login_defs_path = defs_path.c_str();
        const passwd *pw = getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        ASSERT_EQ(setusercontext(nullptr, pw, uid, c.flags), 0) << strerror(errno);
        // An id whose flag is absent must stay 0, as the test runs as root. With LOGIN_SETGROUP
        // alone for nobody, the uids stay 0 while the gids and the supplementary groups become
        // nobody's.
        uid_t want_uid = c.flags & LOGIN_SETUSER ? uid : 0;
        gid_t want_gid = c.flags & LOGIN_SETGROUP ? gid : 0;
        uid_t r, e, s;
        ASSERT_EQ(getresuid(&r, &e, &s), 0);
        EXPECT_TRUE(r == want_uid && e == want_uid && s == want_uid) << r << " " << e << " " << s;
        gid_t rg, eg, sg;
        ASSERT_EQ(getresgid(&rg, &eg, &sg), 0);
        EXPECT_TRUE(rg == want_gid && eg == want_gid && sg == want_gid) << rg << " " << eg << " " << sg;
        EXPECT_EQ(current_groups(), c.flags & LOGIN_SETGROUP ? user_groups : root_groups);
    }));
}

// The empty prefix leaves the suite name bare, and the lambda uses the row's name as the test's
// suffix. googletest needs these names to be unique within a suite and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(, SetUserContextIds,
    testing::Values(ids_case{"all", LOGIN_SETALL, false},
                    ids_case{"group_only", LOGIN_SETGROUP, false},
                    ids_case{"user_only", LOGIN_SETUSER, false},
                    ids_case{"umask_and_path_only", LOGIN_SETUMASK | LOGIN_SETPATH, false},
                    ids_case{"supplementary_groups", LOGIN_SETALL, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Which user a settings row switches to. own_group has no fixed name: it is searched for at run
// time, and the case is skipped if the system has no such user.
enum class target { nobody, root, own_group };

// A login.defs text with the umask and PATH that must be in force afterwards. START_UMASK and
// START_PATH in a row mean that the setting must not be touched.
struct settings_case {
    const char *name;
    target user;
    unsigned flags;
    std::optional<std::string> defs; // none: no login.defs at all
    mode_t umask;
    const char *path;
};

void PrintTo(const settings_case &c, std::ostream *os)
{
    *os << c.name;
}

// A well-formed ENV_PATH line of 6011 characters, newline included. It must stay defined above
// SETTINGS, which uses it during initialization; within one source file that follows the order of
// definition.
const std::string OVERLONG = "ENV_PATH /" + std::string(6000, 'x') + "\n";

// With USERGROUPS_ENAB on and a user whose group bears the same name, the group digit of the umask
// takes the owner digit's value: 022 becomes 002 and 077 becomes 007, whichever key comes first.
// Root and users with another group keep the umask as written. Root takes its path from ENV_SUPATH
// and others from ENV_PATH, with or without a leading PATH=. The layout row mixes comments, blank
// lines, tabs, a carriage return and the longer key UMASKS, which must not pass for UMASK; 0027 is
// read as octal.
const settings_case SETTINGS[] = {
    {"umask", target::nobody, LOGIN_SETALL, "UMASK 027\n", 027, START_PATH},
    {"usergroups_other_group", target::nobody, LOGIN_SETALL, "UMASK 022\nUSERGROUPS_ENAB yes\n", 022, START_PATH},
    {"usergroups_own_group", target::own_group, LOGIN_SETALL, "UMASK 022\nUSERGROUPS_ENAB yes\n", 002, START_PATH},
    {"usergroups_own_group_077", target::own_group, LOGIN_SETALL, "USERGROUPS_ENAB yes\nUMASK 077\n", 007, START_PATH},
    {"usergroups_off", target::own_group, LOGIN_SETALL, "UMASK 022\nUSERGROUPS_ENAB no\n", 022, START_PATH},
    {"usergroups_not_for_root", target::root, LOGIN_SETALL, "UMASK 022\nUSERGROUPS_ENAB yes\n", 022, START_PATH},
    {"env_path_prefixed", target::nobody, LOGIN_SETALL, "ENV_SUPATH PATH=/su\nENV_PATH PATH=/a:/b\n", START_UMASK, "/a:/b"},
    {"env_path_bare", target::nobody, LOGIN_SETALL, "ENV_PATH /a:/b\n", START_UMASK, "/a:/b"},
    {"env_supath_prefixed", target::root, LOGIN_SETALL, "ENV_PATH PATH=/a\nENV_SUPATH PATH=/su:/sbin\n", START_UMASK, "/su:/sbin"},
    {"env_supath_bare", target::root, LOGIN_SETALL, "ENV_SUPATH /su\n", START_UMASK, "/su"},
    {"root_ignores_env_path", target::root, LOGIN_SETALL, "ENV_PATH /a\n", START_UMASK, START_PATH},
    {"layout", target::nobody, LOGIN_SETALL,
     "# UMASK 077\n\n   \n\tUMASK\t\t0027  \nUMASKS 0777\n#ENV_PATH /no\nENV_PATH \t PATH=/x:/y \r\n", 027, "/x:/y"},
    {"last_line_unterminated", target::nobody, LOGIN_SETALL, "UMASK 027\nENV_PATH /tail", 027, "/tail"},
    {"overlong_line_skipped", target::nobody, LOGIN_SETALL, "UMASK 027\n" + OVERLONG + "#\n", 027, START_PATH},
    {"missing_keys", target::nobody, LOGIN_SETALL, "MAIL_DIR /var/mail\n", START_UMASK, START_PATH},
    {"missing_file", target::nobody, LOGIN_SETALL, std::nullopt, START_UMASK, START_PATH},
    {"umask_flag_only", target::nobody, LOGIN_SETUMASK, "UMASK 027\nENV_PATH /a\n", 027, START_PATH},
    {"path_flag_only", target::nobody, LOGIN_SETPATH, "UMASK 027\nENV_PATH /a\n", START_UMASK, "/a"},
    {"neither_flag", target::nobody, LOGIN_SETUSER | LOGIN_SETGROUP, "UMASK 027\nENV_PATH /a\n", START_UMASK,
     START_PATH},
};

class SetUserContextSettings : public SetUserContext, public testing::WithParamInterface<settings_case> {};

TEST_P(SetUserContextSettings, AppliesLoginDefs)
{
    const settings_case &c = GetParam();
    std::string user = c.user == target::root ? "root" : "nobody";
    if (c.user == target::own_group) {
        std::optional<std::string> found = user_with_own_group();
        if (!found)
            GTEST_SKIP() << "no user whose primary group has its name";
        user = *found;
    }
    // Without a text no file is created, so setusercontext meets a path that does not exist. An
    // empty string would be a different case, an existing file with no lines.
    if (c.defs)
        write_defs(*c.defs);
    EXPECT_TRUE(in_child([&] {
        // Umask and PATH get known values before the switch, so that an untouched setting can be
        // told from one that was applied whatever environment the tests were started in.
        umask(START_UMASK);
        ASSERT_EQ(setenv("PATH", START_PATH, 1), 0);
        login_defs_path = defs_path.c_str();
        const passwd *pw = getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(setusercontext(nullptr, pw, pw->pw_uid, c.flags), 0) << strerror(errno);
        EXPECT_EQ(current_umask(), c.umask) << std::oct << current_umask();
        const char *path = getenv("PATH");
        // EXPECT_STREQ accepts a null pointer, so an unset PATH is reported as a mismatch rather
        // than crashing the child.
        EXPECT_STREQ(path, c.path);
    }));
}

INSTANTIATE_TEST_SUITE_P(, SetUserContextSettings, testing::ValuesIn(SETTINGS),
    [](const auto &info) { return std::string(info.param.name); });

class SetUserContextRefused : public SetUserContext, public testing::WithParamInterface<unsigned> {};

TEST_P(SetUserContextRefused, NobodyCannotBecomeRoot)
{
    unsigned flags = GetParam();
    EXPECT_TRUE(in_child([&] {
        login_defs_path = defs_path.c_str();
        gid_t nogroup = 65534;
        // Groups and gids go first and the uids last: once all uids are nobody's, the capability
        // needed to change groups is gone and the first two calls would fail.
        ASSERT_EQ(setgroups(1, &nogroup), 0);
        ASSERT_EQ(setresgid(nogroup, nogroup, nogroup), 0);
        ASSERT_EQ(setresuid(NOBODY, NOBODY, NOBODY), 0);
        const passwd *root = getpwuid(0);
        ASSERT_NE(root, nullptr);
        // Cleared so that the EPERM checked below must come from setusercontext and not from an
        // earlier call.
        errno = 0;
        EXPECT_EQ(setusercontext(nullptr, root, 0, flags), -1);
        EXPECT_EQ(errno, EPERM) << strerror(errno);
        EXPECT_EQ(geteuid(), NOBODY);
    }));
}

INSTANTIATE_TEST_SUITE_P(, SetUserContextRefused, testing::Values(LOGIN_SETALL, LOGIN_SETUSER, LOGIN_SETGROUP),
    [](const auto &info) {
        // Compared by equality, not by bits, because the parameter is exactly one of the three
        // values listed above.
        return std::string(info.param == LOGIN_SETALL ? "all" : info.param == LOGIN_SETUSER ? "user" : "group");
    });

// With SECBIT_NO_SETUID_FIXUP the kernel leaves the capabilities in place
// when the uid changes: the ids are the user's, yet root is one call away.
TEST_F(SetUserContext, RefusesASwitchThatKeepsRootWithinReach)
{
    // Setting securebits needs CAP_SETPCAP, which even root may lack, for instance in a container
    // with reduced capabilities.
    if (!effective_cap(CAP_SETPCAP))
        GTEST_SKIP() << "no CAP_SETPCAP to set securebits with";
    EXPECT_TRUE(in_child([&] {
        login_defs_path = defs_path.c_str();
        // Has to come before the switch, as the kernel looks at this bit at the moment the uids
        // change. The refusal must hold although the process is privileged enough to change every
        // id.
        ASSERT_EQ(prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP), 0) << strerror(errno);
        const passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        errno = 0;
        EXPECT_EQ(setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL), -1);
        EXPECT_EQ(errno, EPERM) << strerror(errno);
    }));
}

// What the process is before it asks: groups, gids, uids.
struct identity {
    std::vector<gid_t> groups;
    // Used for the real, effective and saved gid alike, whereas the uids are given one by one so
    // that a row can leave only the saved uid at 0.
    gid_t gid;
    uid_t ruid, euid, suid;
};

// changes and refused are masks of LOGIN_SETUSER and LOGIN_SETGROUP: first what differs from the
// wanted user, then which of those differences the process may not bring about.
struct switch_case {
    const char *name;
    std::optional<identity> before; // none: root as the test runs
    const char *user;
    unsigned changes;
    unsigned refused;
};

void PrintTo(const switch_case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr gid_t NOGROUP = 65534;
constexpr unsigned BOTH = LOGIN_SETUSER | LOGIN_SETGROUP;

// An empty supplementary list with nobody's own gid counts as no change, since the primary group
// is covered by the gid. An extra group 0 or a gid of 0 does count, and nobody may not correct
// either, so the same flag appears in both columns. In the last row the saved uid 0 makes the uid
// change possible, but the group change still needs a capability that is not in effect.
const switch_case SWITCHES[] = {
    {"root_to_nobody", std::nullopt, "nobody", BOTH, 0},
    {"nobody_to_itself", identity{{NOGROUP}, NOGROUP, NOBODY, NOBODY, NOBODY}, "nobody", 0, 0},
    {"nobody_without_groups_to_itself", identity{{}, NOGROUP, NOBODY, NOBODY, NOBODY}, "nobody", 0, 0},
    {"nobody_with_another_group_to_itself", identity{{NOGROUP, 0}, NOGROUP, NOBODY, NOBODY, NOBODY}, "nobody",
     LOGIN_SETGROUP, LOGIN_SETGROUP},
    {"nobody_with_another_gid_to_itself", identity{{NOGROUP}, 0, NOBODY, NOBODY, NOBODY}, "nobody",
     LOGIN_SETGROUP, LOGIN_SETGROUP},
    {"nobody_to_root", identity{{NOGROUP}, NOGROUP, NOBODY, NOBODY, NOBODY}, "root", BOTH, BOTH},
    // Without CAP_SETUID a process may still take a uid it has.
    {"nobody_with_root_saved_to_root", identity{{NOGROUP}, NOGROUP, NOBODY, NOBODY, 0}, "root", BOTH,
     LOGIN_SETGROUP},
};

class UserContextSwitch : public SetUserContext, public testing::WithParamInterface<switch_case> {};

TEST_P(UserContextSwitch, SaysWhatWouldChangeAndWhatIsNotAllowed)
{
    const switch_case &c = GetParam();
    // The rows state nobody's groups as exactly this one; with more in the group database the
    // expected masks would not hold.
    if (groups_of("nobody") != std::set<gid_t>{NOGROUP})
        GTEST_SKIP() << "nobody has groups other than " << NOGROUP;
    EXPECT_TRUE(in_child([&] {
        if (c.before) {
            // Same order as in any drop of root: groups, gids, then uids. A size of 0 clears the
            // supplementary list, which is how the row without groups gets its state.
            ASSERT_EQ(setgroups(c.before->groups.size(), c.before->groups.data()), 0) << strerror(errno);
            ASSERT_EQ(setresgid(c.before->gid, c.before->gid, c.before->gid), 0) << strerror(errno);
            ASSERT_EQ(setresuid(c.before->ruid, c.before->euid, c.before->suid), 0) << strerror(errno);
        }
        const passwd *pw = getpwnam(c.user);
        ASSERT_NE(pw, nullptr);
        unsigned changes = usercontext_changes(pw, pw->pw_uid);
        EXPECT_EQ(changes, c.changes);
        // Takes the mask just computed, not the expected one, so the two functions are tested
        // together as a pair.
        EXPECT_EQ(usercontext_refused(pw->pw_uid, changes), c.refused);
    }));
}

INSTANTIATE_TEST_SUITE_P(, UserContextSwitch, testing::ValuesIn(SWITCHES),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
