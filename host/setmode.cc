/*
 * Compiles a mode string into a flat array of actions and later runs that array over a mode. The
 * parsers settle everything that depends on the string and the umask, storing for each action its
 * bits and the masks that limit them. What depends on the file (copied permissions, X, directory
 * rules) is left to getmode, which applies the actions in order, each seeing the result of the one
 * before.
 */
#include "host/setmode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr mode_t ALL_BITS = 07777;
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;
constexpr mode_t EXEC_BITS = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr int NO_COPY = -1;

// The program is a flat array ended by an action whose op is 0, so the
// caller can release it with a single free().
struct mode_action {
    char op;
    signed char copy_shift;
    bool conditional_exec;
    // chmod leaves a directory's setuid and setgid bits alone under '=' and
    // under a short octal number unless they are named.
    bool keeps_dir_ids;
    // clear is what '=' wipes first; reach is what the action may touch at all. They differ when
    // the umask limits a clause.
    mode_t clear;
    mode_t reach;
    mode_t perms;
};

bool is_op(char c)
{
    return c == '+' || c == '-' || c == '=';
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// Leading zeros are allowed in any number, as chmod allows them.
const char *parse_octal(const char *p, mode_t *value)
{
    mode_t result = 0;
    for (; is_octal(*p); p++) {
        result = result * 8 + static_cast<mode_t>(*p - '0');
        // Checked at every digit, so a long number is refused before it can overflow.
        if (result > ALL_BITS)
            return nullptr;
    }
    *value = result;
    return p;
}

// The special bit travels with its class, so "u+s" masks setuid and setgid down to setuid alone,
// and "g+t" sets nothing.
mode_t who_bits(char c)
{
    switch (c) {
    case 'u':
        return S_ISUID | S_IRWXU;
    case 'g':
        return S_ISGID | S_IRWXG;
    case 'o':
        return S_ISVTX | S_IRWXO;
    case 'a':
        return ALL_BITS;
    default:
        return 0;
    }
}

mode_t perm_bits(char c)
{
    switch (c) {
    case 'r':
        return S_IRUSR | S_IRGRP | S_IROTH;
    case 'w':
        return S_IWUSR | S_IWGRP | S_IWOTH;
    case 'x':
        return EXEC_BITS;
    case 's':
        return ID_BITS;
    case 't':
        return S_ISVTX;
    default:
        return 0;
    }
}

int copy_shift(char c)
{
    switch (c) {
    case 'u':
        return 6;
    case 'g':
        return 3;
    case 'o':
        return 0;
    default:
        return NO_COPY;
    }
}

mode_t current_umask()
{
    // The umask can be read only by replacing it, so the second call puts it back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool parse_octal_mode(const char *p, mode_action *action)
{
    mode_t value = 0;
    const char *end = parse_octal(p, &value);
    if (end == nullptr || *end != '\0')
        return false;
    action->op = '=';
    action->copy_shift = NO_COPY;
    // Leading zeros count as digits: "0755" keeps a directory's setgid bit, "00755" clears it.
    action->keeps_dir_ids = end - p < 5;
    action->clear = ALL_BITS;
    action->reach = ALL_BITS;
    action->perms = value;
    return true;
}

bool parse_symbolic_mode(const char *p, mode_action *action)
{
    bool have_umask = false;
    mode_t mask = 0;
    for (;;) {
        mode_t who = 0;
        for (mode_t bits; (bits = who_bits(*p)) != 0; p++)
            who |= bits;
        if (!is_op(*p))
            return false;
        if (who == 0 && !have_umask) {
            mask = current_umask();
            have_umask = true;
        }
        while (is_op(*p)) {
            action->op = *p++;
            action->copy_shift = NO_COPY;
            action->clear = who ? who : ALL_BITS;
            // With umask 022, "+w" reaches 07755, so 0222 becomes 0200 and only the owner gains
            // write.
            action->reach = who ? who : ALL_BITS & ~mask;
            if (is_octal(*p)) {
                // chmod takes "=644" but not "u=644", and the number ends
                // the clause.
                if (who != 0)
                    return false;
                p = parse_octal(p, &action->perms);
                if (p == nullptr || is_op(*p))
                    return false;
                // An explicit number is taken whole, without the umask.
                action->reach = ALL_BITS;
            } else if (copy_shift(*p) != NO_COPY) {
                action->copy_shift = static_cast<signed char>(copy_shift(*p++));
                action->keeps_dir_ids = action->op == '=';
            } else {
                // May match no letter at all: "u=" is valid and clears the class.
                for (; perm_bits(*p) != 0 || *p == 'X'; p++) {
                    if (*p == 'X')
                        action->conditional_exec = true;
                    action->perms |= perm_bits(*p);
                }
                action->keeps_dir_ids = action->op == '=';
            }
            action++;
        }
        if (*p == '\0')
            return true;
        if (*p++ != ',')
            return false;
    }
}

} // namespace

void *setmode(const char *mode_str)
{
    if (mode_str == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // One action per operator, plus one for a bare octal number, which has none; calloc's extra
    // zeroed entry is the end marker.
    size_t actions = 1;
    for (const char *p = mode_str; *p; p++)
        actions += is_op(*p);
    auto *program = static_cast<mode_action *>(calloc(actions + 1, sizeof(mode_action)));
    if (program == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    bool ok = is_octal(mode_str[0]) ? parse_octal_mode(mode_str, program)
                                    : parse_symbolic_mode(mode_str, program);
    if (!ok) {
        free(program);
        errno = EINVAL;
        return nullptr;
    }
    return program;
}

mode_t getmode(const void *set, mode_t mode)
{
    // Needs the file type bits in mode; they come through unchanged, since no mask goes beyond
    // ALL_BITS.
    bool is_dir = S_ISDIR(mode);
    for (auto *action = static_cast<const mode_action *>(set); action->op; action++) {
        mode_t value = action->perms;
        // The three copied bits are spread over every class, then cut by reach: "o=g" on 0640
        // takes 4, makes 0444, keeps 0004 and yields 0644.
        if (action->copy_shift != NO_COPY)
            value = ((mode >> action->copy_shift) & 07) * 0111;
        // X looks at the mode as the earlier actions have left it.
        else if (action->conditional_exec && (is_dir || (mode & EXEC_BITS)))
            value |= EXEC_BITS;
        value &= action->reach;

        if (action->op == '+') {
            mode |= value;
        } else if (action->op == '-') {
            mode &= ~value;
        } else {
            mode_t clear = action->clear;
            // Only the clearing is held back, so "g=rx" leaves a 02775 directory at 02755, while
            // an ID bit named in the action is still set.
            if (is_dir && action->keeps_dir_ids)
                clear &= ~ID_BITS;
            mode = (mode & ~clear) | value;
        }
    }
    return mode;
}
