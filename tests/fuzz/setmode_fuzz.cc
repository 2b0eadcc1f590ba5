// setmode and getmode against a model of chmod(1) written from its manual,
// on mode strings over chmod's own alphabet and random starting modes of
// files and directories, under a few umasks. The model reads the string and
// changes the mode as it goes; setmode compiles a program first. They must
// agree on what is rejected and on every resulting mode.
#include "host/setmode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr mode_t PERM_BITS = 07777;
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;
constexpr mode_t ANY_EXEC = 0111;

// Bytes outside the alphabet are folded into it; '8' and 'Z' stand for
// everything chmod rejects.
constexpr char ALPHABET[] = "ugoa+-=rwxXst01234567,8Z";
constexpr size_t ALPHABET_LEN = sizeof ALPHABET - 1;

constexpr mode_t UMASKS[] = {0, 022, 027, 077, 0777, 0253};

struct model_input {
    const std::string &text;
    size_t at = 0;

    char peek() const { return at < text.size() ? text[at] : '\0'; }
    bool done() const { return at >= text.size(); }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The users a letter names: each class owns its rwx bits and one special
// bit, setuid for u, setgid for g, the sticky bit for o.
mode_t class_bits(char c)
{
    switch (c) {
    case 'u':
        return 04700;
    case 'g':
        return 02070;
    case 'o':
        return 01007;
    case 'a':
        return 07777;
    default:
        return 0;
    }
}

int class_shift(char c)
{
    return c == 'u' ? 6 : c == 'g' ? 3 : 0;
}

// An octal number as chmod reads one: any number of leading zeros, nothing
// above 07777, and no 8 or 9 anywhere in it.
std::optional<mode_t> read_octal(model_input &in)
{
    unsigned long value = 0;
    size_t start = in.at;
    while (is_digit(in.peek())) {
        if (in.peek() > '7')
            return std::nullopt;
        value = value * 8 + static_cast<unsigned long>(in.peek() - '0');
        if (value > PERM_BITS)
            return std::nullopt;
        in.at++;
    }
    if (in.at == start)
        return std::nullopt;
    return static_cast<mode_t>(value);
}

// The manual's rules, applied to `mode` while the string is read.
//  - A number alone sets every bit; on a directory a number of fewer than
//    five digits cannot clear setuid and setgid.
//  - [ugoa]* picks the users; with none, "all of them" but no bit of the
//    umask is set, and '+' and '-' leave the umask's bits alone while '='
//    clears them like every other bit.
//  - '=' clears the users' bits first, except a directory's setuid and
//    setgid, which only '-' or a number can clear.
//  - X is x when the mode so far has any x or the file is a directory.
//  - u, g or o after the operator is that class's rwx in the mode so far.
//  - After an operator with no users named, a number sets those bits
//    exactly, umask or not, and ends the clause.
std::optional<mode_t> model_chmod(const std::string &text, mode_t start, mode_t mask)
{
    const bool dir = S_ISDIR(start);
    mode_t mode = start & PERM_BITS;
    model_input in{text};

    if (text.empty())
        return std::nullopt;
    if (is_digit(in.peek())) {
        std::optional<mode_t> value = read_octal(in);
        if (!value || !in.done())
            return std::nullopt;
        mode_t kept = dir && text.size() < 5 ? mode & ID_BITS : 0;
        return (start & ~PERM_BITS) | *value | kept;
    }

    for (;;) {
        mode_t who = 0;
        while (class_bits(in.peek()) != 0)
            who |= class_bits(text[in.at++]);
        const mode_t limit = who != 0 ? who : PERM_BITS & ~mask;
        const mode_t cleared_by_equals = who != 0 ? who : PERM_BITS;

        char op = in.peek();
        if (op != '+' && op != '-' && op != '=')
            return std::nullopt;
        bool clause_ended = false;
        while (!clause_ended && (in.peek() == '+' || in.peek() == '-' || in.peek() == '=')) {
            op = text[in.at++];
            mode_t value = 0;
            mode_t clear = cleared_by_equals;
            char c = in.peek();
            if (is_digit(c)) {
                if (who != 0)
                    return std::nullopt;
                std::optional<mode_t> number = read_octal(in);
                if (!number)
                    return std::nullopt;
                value = *number;
                clear = PERM_BITS;
                clause_ended = true;
            } else if (c == 'u' || c == 'g' || c == 'o') {
                in.at++;
                value = ((mode >> class_shift(c)) & 07) * 0111 & limit;
                if (dir)
                    clear &= ~ID_BITS;
            } else {
                for (;; in.at++) {
                    c = in.peek();
                    if (c == 'r')
                        value |= 0444;
                    else if (c == 'w')
                        value |= 0222;
                    else if (c == 'x')
                        value |= ANY_EXEC;
                    else if (c == 'X')
                        value |= (dir || (mode & ANY_EXEC)) ? ANY_EXEC : 0;
                    else if (c == 's')
                        value |= ID_BITS;
                    else if (c == 't')
                        value |= S_ISVTX;
                    else
                        break;
                }
                value &= limit;
                if (dir)
                    clear &= ~ID_BITS;
            }

            if (op == '+')
                mode |= value;
            else if (op == '-')
                mode &= ~value;
            else
                mode = (mode & ~clear) | value;
        }

        if (in.done())
            return (start & ~PERM_BITS) | mode;
        if (in.peek() != ',')
            return std::nullopt;
        in.at++;
    }
}

[[noreturn]] void disagree(const std::string &text, mode_t start, mode_t mask, const char *what,
                           long model, long actual)
{
    fprintf(stderr, "setmode_fuzz: \"%s\" on %s %04o under umask %03o: %s: model %lo, setmode %lo\n",
            text.c_str(), S_ISDIR(start) ? "directory" : "file", static_cast<unsigned>(start & PERM_BITS),
            static_cast<unsigned>(mask), what, model, actual);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return -1;
    const mode_t mask = UMASKS[data[0] % (sizeof UMASKS / sizeof UMASKS[0])];
    const mode_t perms = static_cast<mode_t>(data[1] | data[2] << 8) & PERM_BITS;
    std::string text;
    for (size_t i = 3; i < size; i++) {
        char c = static_cast<char>(data[i]);
        bool in_alphabet = c != '\0' && std::string_view(ALPHABET).find(c) != std::string_view::npos;
        text.push_back(in_alphabet ? c : ALPHABET[data[i] % ALPHABET_LEN]);
    }

    umask(mask);
    errno = 0;
    void *set = setmode(text.c_str());
    int set_errno = errno;
    mode_t left = umask(mask);
    if (left != mask)
        disagree(text, 0, mask, "umask changed", mask, left);

    for (mode_t type : {S_IFREG, S_IFDIR}) {
        const mode_t start = type | perms;
        std::optional<mode_t> expected = model_chmod(text, start, mask);
        if (expected.has_value() != (set != nullptr))
            disagree(text, start, mask, "accepted", expected.has_value(), set != nullptr);
        if (set == nullptr) {
            if (set_errno != EINVAL)
                disagree(text, start, mask, "errno", EINVAL, set_errno);
            continue;
        }
        mode_t actual = getmode(set, start);
        if (actual != *expected)
            disagree(text, start, mask, "mode", *expected, actual);
    }
    free(set);
    return 0;
}
