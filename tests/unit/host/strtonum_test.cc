/*
 * Runs strtonum over a table of inputs and bounds, and checks the value, the error text and errno
 * of each call. Every failing row expects the value 0, so only the error text tells a failure from
 * a converted zero.
 */
#include "host/strtonum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

// A null errstr marks a row that converts; error is compared only in the other rows.
struct strtonum_case {
    const char *input;
    long long minval;
    long long maxval;
    long long value;
    const char *errstr;
    int error;
};

// Digits are decimal even after a leading zero: "010" is 10. Space is taken before the number but
// not after it. Trailing junk outranks the range, so the long number ending in x is "invalid", and
// so is any number when minval exceeds maxval.
const strtonum_case CASES[] = {
    {"0", 0, 10, 0, nullptr, 0},
    {"10", 0, 10, 10, nullptr, 0},
    {"-5", -5, 5, -5, nullptr, 0},
    {"010", 0, 100, 10, nullptr, 0},
    {"  42", 0, 100, 42, nullptr, 0},
    {"+7", 0, 10, 7, nullptr, 0},
    {"\t-3", -10, 10, -3, nullptr, 0},
    {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, nullptr, 0},
    {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN, nullptr, 0},
    {"11", 0, 10, 0, "too large", ERANGE},
    {"-6", -5, 5, 0, "too small", ERANGE},
    {"-1", 0, 10, 0, "too small", ERANGE},
    {"9223372036854775808", LLONG_MIN, LLONG_MAX, 0, "too large", ERANGE},
    {"-9223372036854775809", LLONG_MIN, LLONG_MAX, 0, "too small", ERANGE},
    {"99999999999999999999999", 0, 10, 0, "too large", ERANGE},
    {"-99999999999999999999999", 0, 10, 0, "too small", ERANGE},
    {"", 0, 10, 0, "invalid", EINVAL},
    {"   ", 0, 10, 0, "invalid", EINVAL},
    {"-", 0, 10, 0, "invalid", EINVAL},
    {"42 ", 0, 100, 0, "invalid", EINVAL},
    {"12abc", 0, 100, 0, "invalid", EINVAL},
    {"0x10", 0, 100, 0, "invalid", EINVAL},
    {"1e3", 0, 10000, 0, "invalid", EINVAL},
    {"99999999999999999999999x", 0, 10, 0, "invalid", EINVAL},
    {"5", 10, 0, 0, "invalid", EINVAL},
};

TEST(Strtonum, ConvertsWithinInclusiveBoundsAndNamesEachFailure)
{
    for (const auto &c : CASES) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" in [" << c.minval << ", "
                                        << c.maxval << "]");
        // Starts as neither null nor an expected text, so a call that fails to set it is noticed
        // on success as well.
        const char *errstr = "untouched";
        errno = 0;
        long long value = strtonum(c.input, c.minval, c.maxval, &errstr);
        EXPECT_EQ(value, c.value);
        if (c.errstr == nullptr) {
            EXPECT_EQ(errstr, nullptr);
        } else {
            EXPECT_STREQ(errstr, c.errstr);
            EXPECT_EQ(errno, c.error);
        }
    }
}

} // namespace
