#include "procward/output_relay.h"

#include "procward/command_line.h"

#include "host/syslog_sender.h"

#include <err.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

// A pipe or a file may take less than asked; the rest of the chunk must not
// be lost. Returns 0, or -1 with errno of the first real error; *last is
// then the last byte written, when any was.
int write_all(int fd, const char *buf, size_t len, char *last)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        *last = buf[-1];
    }
    return 0;
}

// Each record of the child's output goes to syslog through here alone. The
// record ends at the first NUL, as one formatted with "%.*s" does.
void send_record(const struct supervisor_state *state, const char *text, size_t len)
{
    syslog_send(state->syslog_priority, text, strnlen(text, len));
}

// Every line without its newline; a tail without one (a cut piece, or the
// last partial line) is a line too.
void send_each_line(const struct supervisor_state *state, const char *buf, size_t len)
{
    const char *end = buf + len;
    while (buf < end) {
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end - buf)));
        size_t n = static_cast<size_t>((newline != nullptr ? newline : end) - buf);
        send_record(state, buf, n);
        buf += n + (newline != nullptr);
    }
}

// The stamped chunk is put together here and written when it is full or
// complete: one write for a chunk of lines of 28 bytes or more on average.
// On the stack, as two pages of it: every page the supervisor touches stays
// its private memory.
constexpr size_t STAMPED_SIZE = 8192;

// The chunk with the stamp before every byte that begins a line. *mid_line
// follows what the descriptor really got, also when a write fails part way.
int write_stamped(int fd, const char *buf, size_t len, const char *stamp, bool *mid_line)
{
    char out[STAMPED_SIZE];
    size_t used = 0;
    bool line_start = !*mid_line;
    char last = line_start ? '\n' : 0;
    const char *end = buf + len;
    int status = 0;

    while (buf < end && status == 0) {
        if (line_start) {
            if (STAMPED_SIZE - used < LOG_STAMP_LEN) {
                status = write_all(fd, out, used, &last);
                used = 0;
                continue;
            }
            memcpy(out + used, stamp, LOG_STAMP_LEN);
            used += LOG_STAMP_LEN;
        }
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end - buf)));
        const char *stop = newline != nullptr ? newline + 1 : end;
        size_t n = static_cast<size_t>(stop - buf);
        if (n > STAMPED_SIZE - used)
            n = STAMPED_SIZE - used;
        memcpy(out + used, buf, n);
        used += n;
        buf += n;
        line_start = buf == stop && newline != nullptr;
        if (used == STAMPED_SIZE || buf == end) {
            status = write_all(fd, out, used, &last);
            used = 0;
        }
    }
    *mid_line = last != '\n';
    return status;
}

// Plain, or stamped when a stamp is given.
int relay_write(int fd, const char *buf, size_t len, const char *stamp, bool *mid_line)
{
    char last;
    return stamp != nullptr ? write_stamped(fd, buf, len, stamp, mid_line) : write_all(fd, buf, len, &last);
}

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
    long long days = (secs - FIRST_STAMP_SECS) / 86400;
    long long in_day = (secs - FIRST_STAMP_SECS) % 86400;

    // The civil date of a day count, in 400-year eras of 146097 days whose
    // years start on 1 March, so that the leap day ends the year.
    days -= 60; // 0000-03-01 is day 60 of year 0, a leap year
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long day_of_era = days - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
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

void output_file_opened(struct supervisor_state *state)
{
    state->output_file_mid_line = false;
}

bool listen_child(struct supervisor_state *state)
{
    assert(state->pos < LBUF_SIZE - 1);

    size_t asked = LBUF_SIZE - 1 - state->pos;
    ssize_t n = read(state->pipe_rd, state->line_buf + state->pos, asked);
    // A pipe hands out all it holds up to what was asked, so less than that
    // means it was empty when the read ended.
    state->pipe_empty = n >= 0 && static_cast<size_t>(n) < asked;
    state->pipe_found_empty = false;
    if (n == -1) {
        if (errno == EINTR)
            return true;
        // The read end is non-blocking: nothing is waiting.
        if (errno == EAGAIN) {
            state->pipe_empty = true;
            state->pipe_found_empty = true;
            return true;
        }
        warn("read");
        return false;
    }
    if (n == 0) {
        if (state->pos > 0) {
            do_output(state->line_buf, state->pos, state);
            state->pos = 0;
        }
        return false;
    }

    state->pos += static_cast<size_t>(n);
    assert(state->pos <= LBUF_SIZE - 1);
    state->line_buf[LBUF_SIZE - 1] = '\0';

    const char *newline = static_cast<const char *>(memrchr(state->line_buf, '\n', state->pos));
    if (newline != nullptr) {
        size_t bytes_line = static_cast<size_t>(newline - state->line_buf) + 1;
        assert(bytes_line <= state->pos);
        do_output(state->line_buf, bytes_line, state);
        state->pos -= bytes_line;
        memmove(state->line_buf, state->line_buf + bytes_line, state->pos);
    }

    if (state->pos >= LBUF_SIZE - 1) {
        do_output(state->line_buf, state->pos, state);
        state->pos = 0;
    }
    return true;
}

void do_output(const char *buf, size_t len, struct supervisor_state *state)
{
    assert(len <= LBUF_SIZE);
    if (len == 0)
        return;

    // Passed on as a priority, "none" would be read as mail.emerg.
    if (state->use_syslog && state->syslog_priority != SYSLOG_PRIORITY_NONE) {
        if (state->syslog_each_line)
            send_each_line(state, buf, len);
        else
            send_record(state, buf, len);
    }

    bool to_file = state->output_file_fd != -1;
    bool to_stdout = state->keep_stdio && !state->use_syslog && !to_file;

    // One clock reading for the chunk.
    char stamp_text[LOG_STAMP_LEN];
    const char *stamp = nullptr;
    if (state->log_timestamps && (to_file || to_stdout)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        format_log_stamp(&now, stamp_text);
        stamp = stamp_text;
    }

    if (to_file && relay_write(state->output_file_fd, buf, len, stamp, &state->output_file_mid_line) == -1)
        warn("write");

    // Every byte, NULs included: a text format would stop at the first NUL.
    if (to_stdout)
        (void)relay_write(STDOUT_FILENO, buf, len, stamp, &state->stdout_mid_line);
}
