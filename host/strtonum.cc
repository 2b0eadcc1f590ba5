/*
 * Wraps strtoll so that its end pointer, errno and clamped result become one reason string, with
 * fail as the shared error exit.
 */
#include "host/strtonum.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

long long fail(const char **errstrp, const char *reason, int error)
{
    if (errstrp)
        *errstrp = reason;
    errno = error;
    return 0;
}

} // namespace

long long strtonum(const char *numstr, long long minval, long long maxval, const char **errstrp)
{
    if (minval > maxval || numstr == nullptr)
        return fail(errstrp, "invalid", EINVAL);

    int saved_errno = errno;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(numstr, &end, 10);
    int conversion_errno = errno;
    // strtoll reports "no digits" by leaving end at the start, not by errno.
    if (end == numstr || *end != '\0')
        return fail(errstrp, "invalid", EINVAL);
    // strtoll clamps on overflow, so the value tells the direction. With minval at LLONG_MIN,
    // "-99999999999999999999" is not below minval; without the first test it would be called too
    // large.
    if ((conversion_errno == ERANGE && value == LLONG_MIN) || value < minval)
        return fail(errstrp, "too small", ERANGE);
    if (conversion_errno == ERANGE || value > maxval)
        return fail(errstrp, "too large", ERANGE);

    errno = saved_errno;
    if (errstrp)
        *errstrp = nullptr;
    return value;
}
