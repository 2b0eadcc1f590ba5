// User contexts, in the manner of login classes.
//
// setusercontext(nullptr, pwd, uid, flags) puts the calling process into the
// context of the user `pwd` for the settings named in `flags`. Linux keeps its
// per-host login settings in /etc/login.defs; what is applied:
//   LOGIN_SETGROUP     initgroups(), then the real, effective and saved gid
//   LOGIN_SETUSER      the real, effective and saved uid (`uid`), verified:
//                      the ids must be the user's, and a non-root user must
//                      not be able to get root back
//   LOGIN_SETUMASK     UMASK from login.defs, with its USERGROUPS_ENAB rule
//   LOGIN_SETPATH      PATH from ENV_PATH, or ENV_SUPATH for uid 0
// Linux has no login-class database for the other settings (priority,
// resources, environment, MAC label, CPU mask, login name, login class);
// those flags are accepted and change nothing.
// An unreadable login.defs counts as a missing one, and so does a UMASK that
// is not an octal value up to 0777. uid 0 (the argument) gets ENV_SUPATH and
// no USERGROUPS_ENAB rule.
// Returns 0 on success, -1 with errno set when any applied part fails
// (EINVAL for a null pwd).
//
// usercontext_changes(pwd, uid) says which of LOGIN_SETGROUP and
// LOGIN_SETUSER would change the calling process: LOGIN_SETUSER unless its
// real, effective and saved uid are all `uid`; LOGIN_SETGROUP unless its real,
// effective and saved gid are all pw_gid and its groups are those initgroups()
// gives the user, the primary group counting as listed or not (the kernel
// checks the effective gid apart from the list). Groups that cannot be looked
// up count as a change.
// usercontext_refused(uid, changes) is the part of `changes` the calling
// process has no right to make: LOGIN_SETUSER without CAP_SETUID in its
// effective set, unless `uid` is already one of its own uids; LOGIN_SETGROUP
// without CAP_SETGID, which setting the groups always needs. Other grounds the
// kernel may have to refuse (a user namespace without the uid, a security
// module) are not foreseen.
// Together they let a caller apply the login settings without the switch
// when the process already is the user, and refuse a switch it cannot make
// before it has started anything.
//
// login_defs_path is where the settings are read from; tests point it
// elsewhere.
#pragma once

#include <pwd.h>
#include <sys/types.h>

struct login_cap;
typedef struct login_cap login_cap_t;

constexpr unsigned LOGIN_SETGROUP = 0x001;
constexpr unsigned LOGIN_SETLOGIN = 0x002;
constexpr unsigned LOGIN_SETPATH = 0x004;
constexpr unsigned LOGIN_SETPRIORITY = 0x008;
constexpr unsigned LOGIN_SETRESOURCES = 0x010;
constexpr unsigned LOGIN_SETUMASK = 0x020;
constexpr unsigned LOGIN_SETUSER = 0x040;
constexpr unsigned LOGIN_SETENV = 0x080;
constexpr unsigned LOGIN_SETMAC = 0x100;
constexpr unsigned LOGIN_SETCPUMASK = 0x200;
constexpr unsigned LOGIN_SETLOGINCLASS = 0x400;
constexpr unsigned LOGIN_SETALL = 0x7ff;

extern const char *login_defs_path;

int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid, unsigned int flags);
unsigned usercontext_changes(const struct passwd *pwd, uid_t uid);
unsigned usercontext_refused(uid_t uid, unsigned changes);
