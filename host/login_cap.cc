#include "host/login_cap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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
