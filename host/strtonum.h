// Bounded integer conversion.
//
// strtonum converts a base-10 string to a long long within [minval, maxval],
// both bounds inclusive. On success *errstrp is set to null and the value is
// returned. On failure 0 is returned, errno is set (EINVAL or ERANGE) and
// *errstrp points at a constant string: "invalid" (not a number, trailing
// garbage, empty string, or minval > maxval), "too small" or "too large".
#pragma once

long long strtonum(const char *numstr, long long minval, long long maxval, const char **errstrp);
