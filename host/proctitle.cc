#include "host/proctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

constexpr char PREFIX[] = "procward: ";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;
// The kernel shows no more than one page of a title that runs past the
// arguments, and no page is smaller than this.
constexpr size_t TITLE_MAX = 4096;

char *area;
size_t area_len;
// Where the kernel thinks the arguments end: the byte before it decides how
// much of the area /proc/PID/cmdline shows.
size_t args_len;

bool points_into(const char *p, const char *s, size_t n)
{
    auto at = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(s);
    return at >= base && at - base < n;
}

char *move_string(const char *s, char **cursor)
{
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(memcpy(*cursor, s, n));
    *cursor += n;
    // err(3) and warn(3) print these; glibc points them into argv[0].
    if (points_into(program_invocation_name, s, n))
        program_invocation_name = copy + (program_invocation_name - s);
    if (points_into(program_invocation_short_name, s, n))
        program_invocation_short_name = copy + (program_invocation_short_name - s);
    return copy;
}

} // namespace

void setproctitle_init(int argc, char **argv, char **envp)
{
    if (area || argc < 1 || !argv || !argv[0])
        return;

    // Only strings laid end to end can hold a longer title; the kernel lays
    // out the arguments and then the environment that way.
    char *start = argv[0];
    char *end = start + strlen(start) + 1;
    for (int i = 1; i < argc && argv[i] == end; i++)
        end += strlen(end) + 1;
    size_t args = end - start;
    for (char **e = envp; e && *e == end; e++)
        end += strlen(end) + 1;

    size_t envc = 0;
    size_t bytes = 0;
    for (int i = 0; i < argc; i++)
        bytes += strlen(argv[i]) + 1;
    for (; environ && environ[envc]; envc++)
        bytes += strlen(environ[envc]) + 1;
    // Never freed: argv[], environ and the program names point into it for
    // the rest of the process.
    auto env_copy = static_cast<char **>(malloc((envc + 1) * sizeof(char *) + bytes));
    if (!env_copy)
        return;
    char *cursor = reinterpret_cast<char *>(env_copy + envc + 1);
    for (int i = 0; i < argc; i++)
        argv[i] = move_string(argv[i], &cursor);
    for (size_t i = 0; i < envc; i++)
        env_copy[i] = move_string(environ[i], &cursor);
    env_copy[envc] = nullptr;
    environ = env_copy;

    area = start;
    area_len = end - start;
    args_len = args;
}

void setproctitle(const char *fmt, ...)
{
    if (!area || area_len <= PREFIX_LEN)
        return;

    // Formatted in place: the area is procward's own since the strings
    // moved, and a buffer on the stack would cost the supervisor a page.
    size_t cap = area_len < TITLE_MAX ? area_len : TITLE_MAX;
    memcpy(area, PREFIX, PREFIX_LEN);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(area + PREFIX_LEN, cap - PREFIX_LEN, fmt, ap);
    va_end(ap);

    size_t len = strnlen(area, cap - 1);
    memset(area + len, 0, area_len - len);
    // With a NUL as the last byte of the arguments the kernel shows all of
    // them, padding included; with anything else it stops at the first NUL,
    // which is the title's own.
    if (len + 1 < args_len)
        area[args_len - 1] = ' ';
}
