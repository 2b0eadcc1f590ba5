#include "host/login_cap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

const char *login_defs_path = "/etc/login.defs";

namespace {

constexpr size_t LINE_SIZE = 4096;

struct login_defs {
    bool has_umask;
    mode_t umask;
    bool usergroups;
    bool has_path;
    char path[LINE_SIZE];
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

void take_setting(login_defs *defs, const char *name, const char *value, bool superuser)
{
    if (strcmp(name, "UMASK") == 0) {
        char *end;
        unsigned long mask = strtoul(value, &end, 8);
        if (end != value && *end == '\0' && mask <= 0777) {
            defs->has_umask = true;
            defs->umask = mask;
        }
    } else if (strcmp(name, "USERGROUPS_ENAB") == 0) {
        defs->usergroups = strcasecmp(value, "yes") == 0;
    } else if (strcmp(name, superuser ? "ENV_SUPATH" : "ENV_PATH") == 0) {
        if (strncmp(value, "PATH=", 5) == 0)
            value += 5;
        memcpy(defs->path, value, strlen(value) + 1);
        defs->has_path = true;
    }
}

void parse_line(char *line, login_defs *defs, bool superuser)
{
    while (is_blank(*line))
        line++;
    if (*line == '#' || *line == '\0')
        return;
    char *name = line;
    char *value = name + strcspn(name, " \t\r");
    char *name_end = value;
    while (is_blank(*value))
        value++;
    size_t value_len = strlen(value);
    while (value_len > 0 && is_blank(value[value_len - 1]))
        value[--value_len] = '\0';
    *name_end = '\0';
    take_setting(defs, name, value, superuser);
}

// A missing or unreadable file gives no settings: login would run on
// without it too.
void read_login_defs(login_defs *defs, bool superuser)
{
    int fd = open(login_defs_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[LINE_SIZE];
    size_t used = 0;
    // Set while the rest of a line too long for the buffer is skipped, so no
    // cut-off piece of it is taken for a setting.
    bool overlong = false;
    for (;;) {
        ssize_t n = read(fd, line + used, sizeof line - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += n;
        char *start = line;
        char *newline;
        while ((newline = static_cast<char *>(memchr(start, '\n', line + used - start)))) {
            *newline = '\0';
            if (!overlong)
                parse_line(start, defs, superuser);
            overlong = false;
            start = newline + 1;
        }
        used -= start - line;
        memmove(line, start, used);
        if (used == sizeof line - 1) {
            overlong = true;
            used = 0;
        }
    }
    close(fd);
    if (used > 0 && !overlong) {
        line[used] = '\0';
        parse_line(line, defs, superuser);
    }
}

bool has_user_group(const struct passwd *pwd)
{
    const struct group *gr = getgrgid(pwd->pw_gid);
    return gr && strcmp(gr->gr_name, pwd->pw_name) == 0;
}

// The owner's bits stand for the group's too, as with pam_umask's
// usergroups: 022 becomes 002, 077 becomes 007.
mode_t usergroup_mask(mode_t mask)
{
    return (mask & ~static_cast<mode_t>(070)) | ((mask >> 3) & 070);
}

int verify_switch(const struct passwd *pwd, uid_t uid, unsigned int flags)
{
    if (flags & LOGIN_SETGROUP) {
        gid_t rgid, egid, sgid;
        if (getresgid(&rgid, &egid, &sgid) < 0)
            return -1;
        if (rgid != pwd->pw_gid || egid != pwd->pw_gid || sgid != pwd->pw_gid) {
            errno = EPERM;
            return -1;
        }
    }
    if (flags & LOGIN_SETUSER) {
        uid_t ruid, euid, suid;
        if (getresuid(&ruid, &euid, &suid) < 0)
            return -1;
        if (ruid != uid || euid != uid || suid != uid) {
            errno = EPERM;
            return -1;
        }
        // Capabilities kept across the switch (securebits, a security module)
        // would leave the user free to be root again.
        if (uid != 0 && setuid(0) == 0) {
            errno = EPERM;
            return -1;
        }
    }
    return 0;
}

// The kernel's capability sets (linux/capability.h, version 3: two words
// per set), spelt out here: a C library need not ship the kernel's headers.
constexpr uint32_t CAPABILITY_VERSION_3 = 0x20080522;
constexpr int CAP_SETGID_BIT = 6;
constexpr int CAP_SETUID_BIT = 7;

struct capability_header {
    uint32_t version;
    int pid;
};

struct capability_data {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};

bool has_effective_capability(int cap)
{
    capability_header header = {CAPABILITY_VERSION_3, 0};
    capability_data data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[cap / 32].effective >> (cap % 32)) & 1;
}

// Every group of `a` but `primary` is in `b`.
bool groups_cover(const gid_t *a, int a_count, const gid_t *b, int b_count, gid_t primary)
{
    for (int i = 0; i < a_count; i++) {
        bool found = a[i] == primary;
        for (int j = 0; j < b_count && !found; j++)
            found = b[j] == a[i];
        if (!found)
            return false;
    }
    return true;
}

// The user's groups as initgroups() sets them, in *count entries of a
// malloc'ed array; null when they cannot be looked up.
gid_t *login_groups(const struct passwd *pwd, int *count)
{
    int room = 32;
    for (;;) {
        auto *list = static_cast<gid_t *>(malloc(static_cast<size_t>(room) * sizeof(gid_t)));
        if (!list)
            return nullptr;
        int found = room;
        if (getgrouplist(pwd->pw_name, pwd->pw_gid, list, &found) >= 0) {
            *count = found;
            return list;
        }
        free(list);
        // The list needs `found` entries; one that asks for no more room
        // than it had is a failure of its own.
        if (found <= room)
            return nullptr;
        room = found;
    }
}

bool groups_differ(const struct passwd *pwd)
{
    int held = getgroups(0, nullptr);
    if (held < 0)
        return true;
    auto *own = static_cast<gid_t *>(malloc(static_cast<size_t>(held + 1) * sizeof(gid_t)));
    int wanted = 0;
    gid_t *login = own ? login_groups(pwd, &wanted) : nullptr;
    bool differ = !login || getgroups(held, own) != held ||
                  !groups_cover(own, held, login, wanted, pwd->pw_gid) ||
                  !groups_cover(login, wanted, own, held, pwd->pw_gid);
    free(login);
    free(own);
    return differ;
}

} // namespace

unsigned usercontext_changes(const struct passwd *pwd, uid_t uid)
{
    unsigned changes = 0;
    uid_t ruid, euid, suid;
    if (getresuid(&ruid, &euid, &suid) < 0 || ruid != uid || euid != uid || suid != uid)
        changes |= LOGIN_SETUSER;
    gid_t rgid, egid, sgid;
    if (getresgid(&rgid, &egid, &sgid) < 0 || rgid != pwd->pw_gid || egid != pwd->pw_gid ||
        sgid != pwd->pw_gid || groups_differ(pwd))
        changes |= LOGIN_SETGROUP;
    return changes;
}

unsigned usercontext_refused(uid_t uid, unsigned changes)
{
    unsigned refused = 0;
    if ((changes & LOGIN_SETUSER) && !has_effective_capability(CAP_SETUID_BIT)) {
        // Without the capability the kernel still lets a process take one
        // of the uids it has.
        uid_t ruid, euid, suid;
        if (getresuid(&ruid, &euid, &suid) < 0 || (uid != ruid && uid != euid && uid != suid))
            refused |= LOGIN_SETUSER;
    }
    if ((changes & LOGIN_SETGROUP) && !has_effective_capability(CAP_SETGID_BIT))
        refused |= LOGIN_SETGROUP;
    return refused;
}

int setusercontext(login_cap_t *, const struct passwd *pwd, uid_t uid, unsigned int flags)
{
    if (!pwd) {
        errno = EINVAL;
        return -1;
    }

    // Read while still privileged: the file may be closed to the user.
    login_defs defs = {};
    if (flags & (LOGIN_SETUMASK | LOGIN_SETPATH))
        read_login_defs(&defs, uid == 0);
    if ((flags & LOGIN_SETUMASK) && defs.has_umask) {
        bool own_group = defs.usergroups && uid != 0 && has_user_group(pwd);
        umask(own_group ? usergroup_mask(defs.umask) : defs.umask);
    }
    if ((flags & LOGIN_SETPATH) && defs.has_path && setenv("PATH", defs.path, 1) < 0)
        return -1;

    // Linux keeps no login classes: priority, resources, environment, MAC
    // label, CPU mask, login name and class have nothing to be set from.
    if (flags & LOGIN_SETGROUP) {
        if (initgroups(pwd->pw_name, pwd->pw_gid) < 0)
            return -1;
        if (setresgid(pwd->pw_gid, pwd->pw_gid, pwd->pw_gid) < 0)
            return -1;
    }
    if ((flags & LOGIN_SETUSER) && setresuid(uid, uid, uid) < 0)
        return -1;
    return verify_switch(pwd, uid, flags);
}
