// File mode parser, with the rules of chmod(1).
//
// setmode compiles a mode string: an octal number alone, or comma-separated
// clauses `[ugoa]*` followed by one or more `[-+=]` actions taking
// `[rwxXst]*` or one of `[ugo]`; with no `[ugoa]` an action may instead take
// an octal number, which ends the clause. A clause with no `[ugoa]` is
// limited by the umask, as chmod does; the umask is read but left unchanged.
// As with chmod, a directory's setuid and setgid bits survive `=` and octal
// numbers shorter than 5 digits unless they are named. It returns one
// heap-allocated block to be released with free(), or null (errno EINVAL, or
// ENOMEM) for anything chmod would reject, the empty string included.
//
// getmode applies such a program to a starting mode and returns the result.
#pragma once

#include <sys/types.h>

void *setmode(const char *mode_str);
mode_t getmode(const void *set, mode_t mode);
