/*
 * Turns a clock reading into a fixed-width UTC stamp using integer arithmetic alone. The time is
 * clamped to four-digit years, then split into a day count, converted to a civil date, and seconds
 * within the day.
 */
#include "procward/log_stamp.h"

namespace {

// Fills from the last digit back, zero-padded; value must not be negative, and digits beyond width
// are dropped.
void put_digits(char *out, long long value, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr long long FIRST_STAMP_SECS = -62167219200LL;
constexpr long long LAST_STAMP_SECS = 253402300799LL;

} // namespace

void format_log_stamp(const struct timespec *when, char *out)
{
    long long secs = when->tv_sec;
    long long usecs = when->tv_nsec / 1000;
    if (secs < FIRST_STAMP_SECS) {
        secs = FIRST_STAMP_SECS;
        usecs = 0;
    } else if (secs > LAST_STAMP_SECS) {
        secs = LAST_STAMP_SECS;
        usecs = 999999;
    }
    // After the clamp the difference is never negative, so times before 1970 divide correctly too.
    long long days = (secs - FIRST_STAMP_SECS) / 86400;
    long long in_day = (secs - FIRST_STAMP_SECS) % 86400;

    // The civil date of a day count, in 400-year eras of 146097 days whose
    // years start on 1 March, so that the leap day ends the year.
    days -= 60; // 0000-03-01 is day 60 of year 0, a leap year
    // January and February of year 0 give negative days; the offset rounds them down to era -1.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long day_of_era = days - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March: day_of_year 306 gives 10, hence month 1, day 1.
    long long shifted_month = (5 * day_of_year + 2) / 153;
    long long day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    long long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    long long year = year_of_era + era * 400 + (month <= 2);

    put_digits(out, year, 4);
    out[4] = '-';
    put_digits(out + 5, month, 2);
    out[7] = '-';
    put_digits(out + 8, day, 2);
    out[10] = 'T';
    put_digits(out + 11, in_day / 3600, 2);
    out[13] = ':';
    put_digits(out + 14, in_day / 60 % 60, 2);
    out[16] = ':';
    put_digits(out + 17, in_day % 60, 2);
    out[19] = '.';
    put_digits(out + 20, usecs, 6);
    out[26] = 'Z';
    out[27] = ' ';
}
