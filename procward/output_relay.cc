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
// be lost. Returns 0, or -1 with errno of the first real error.
int write_all(int fd, const char *buf, size_t len)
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
    }
    return 0;
}

} // namespace

bool listen_child(struct supervisor_state *state)
{
    assert(state->pos < LBUF_SIZE - 1);

    size_t asked = LBUF_SIZE - 1 - state->pos;
    ssize_t n = read(state->pipe_rd, state->line_buf + state->pos, asked);
    // A pipe hands out all it holds up to what was asked, so less than that
    // means it was empty when the read ended.
    state->pipe_empty = n >= 0 && static_cast<size_t>(n) < asked;
    state->last_read = n > 0 ? static_cast<size_t>(n) : 0;
    if (n == -1) {
        if (errno == EINTR)
            return true;
        // The read end is non-blocking: nothing is waiting.
        if (errno == EAGAIN) {
            state->pipe_empty = true;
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

    // Passed on as a priority, "none" would be read as mail.emerg. The
    // record ends at the first NUL, as one formatted with "%.*s" does.
    if (state->use_syslog && state->syslog_priority != SYSLOG_PRIORITY_NONE)
        syslog_send(state->syslog_priority, buf, strnlen(buf, len));

    if (state->output_file_fd != -1 && write_all(state->output_file_fd, buf, len) == -1)
        warn("write");

    // Every byte, NULs included: a text format would stop at the first NUL.
    if (state->keep_stdio && !state->use_syslog && state->output_file_fd == -1)
        (void)write_all(STDOUT_FILENO, buf, len);
}
