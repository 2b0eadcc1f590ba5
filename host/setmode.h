// File mode parser, with the rules of chmod(1).
//
// setmode compiles a mode string: an octal number, or comma-separated
// symbolic clauses ([ugoa]*([-+=]([rwxXst]*|[ugo]|[0-7]+))+). A clause with no
// [ugoa] is limited by the umask, as chmod does; the umask is read but left
// unchanged. It returns a heap-allocated program to be released with free(),
// or null (errno EINVAL, or ENOMEM) for anything chmod would reject, the
// empty string included.
//
// getmode applies such a program to a starting mode and returns the result.
#pragma once

#include <sys/types.h>

void *setmode(const char *mode_str);
mode_t getmode(const void *set, mode_t mode);
