#include "procward/output_relay.h"

#include "host/syslog_sender.h"
#include "procward/command_line.h"
#include "procward/log_stamp.h"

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

} // namespace

int relay_read(struct supervisor_state *state)
{
    assert(state->pos < LBUF_SIZE - 1);

    size_t asked = LBUF_SIZE - 1 - state->pos;
    ssize_t n = read(state->pipe_rd, state->line_buf + state->pos, asked);
    if (n == -1) {
        if (errno == EINTR)
            return READ_FULL;
        // The read end is non-blocking: nothing is waiting.
        if (errno == EAGAIN)
            return READ_NOTHING;
        warn("read");
        return READ_END;
    }
    if (n == 0) {
        if (state->pos > 0) {
            do_output(state->line_buf, state->pos, state);
            state->pos = 0;
        }
        return READ_END;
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
    // A pipe hands out all it holds up to what was asked, so less than that
    // means it was empty when the read ended.
    return static_cast<size_t>(n) < asked ? READ_EMPTIED : READ_FULL;
}

bool listen_child(struct supervisor_state *state)
{
    return relay_read(state) != READ_END;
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
