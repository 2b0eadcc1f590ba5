#include "procward/output_relay.h"

#include "host/syslog_sender.h"
#include "procward/command_line.h"
#include "procward/flood_read.h"
#include "procward/log_stamp.h"
#include "procward/output_file.h"
#include "procward/rotation.h"

#include <err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

// How the writes of a chunk's output ended.
constexpr int WRITE_DONE = 0;
constexpr int WRITE_FAILED = -1;  // errno says why
constexpr int WRITE_STALLED = 1;  // the sink takes no more without waiting

// A descriptor that chunks go to. mid_line follows what it really got, also
// when a write fails or stalls part way: its last byte was not a newline.
// Stamped output is put together in `stamped` when a flood gives room for
// it (see relay_write), else on the stack.
struct sink {
    int fd;
    bool socket;
    bool *mid_line;
    char *stamped;
};

struct sink sink_of(struct supervisor_state *state, bool to_file)
{
    char *stamped = flood_stamped_room(state);
    if (to_file)
        return {state->output_file_fd, false, &state->output_file_mid_line, stamped};
    return {state->stdout_sink_fd, state->stdout_sink_socket, &state->stdout_mid_line, stamped};
}

// A socket's status flags are shared with whoever else holds it: it is told
// not to wait for each send instead.
ssize_t put(const struct sink *to, const char *buf, size_t len)
{
    if (to->socket)
        return send(to->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(to->fd, buf, len);
}

// A pipe or a file may take less than asked; the rest of the chunk must not
// be lost. *written counts the bytes that went out.
int write_all(const struct sink *to, const char *buf, size_t len, size_t *written)
{
    while (len > 0) {
        ssize_t n = put(to, buf, len);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? WRITE_STALLED : WRITE_FAILED;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
        *to->mid_line = buf[-1] != '\n';
    }
    return WRITE_DONE;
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
// its private memory. The chunks of a flood read go together in the
// flood's room of FLOOD_STAMPED_SIZE, given back with it.
constexpr size_t STAMPED_SIZE = 8192;

// Writes out[0, used) but its first *skip bytes, which the sink has taken.
int write_past(const struct sink *to, const char *out, size_t used, size_t *skip, size_t *written)
{
    size_t skipped = std::min(*skip, used);
    *skip -= skipped;
    return write_all(to, out + skipped, used - skipped, written);
}

// The chunk with the stamp before every byte that begins a line, its first
// byte too unless mid_line, put together in out[0, room). The first `skip`
// bytes of that output went out before: they are made again but not written.
int write_stamped_in(const struct sink *to, char *out, size_t room, const char *buf, size_t len, const char *stamp,
                     bool mid_line, size_t skip, size_t *written)
{
    size_t used = 0;
    bool line_start = !mid_line;
    const char *end = buf + len;
    int status = WRITE_DONE;

    while (buf < end && status == WRITE_DONE) {
        if (line_start) {
            if (room - used < LOG_STAMP_LEN) {
                status = write_past(to, out, used, &skip, written);
                used = 0;
                continue;
            }
            memcpy(out + used, stamp, LOG_STAMP_LEN);
            used += LOG_STAMP_LEN;
        }
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end - buf)));
        const char *stop = newline != nullptr ? newline + 1 : end;
        size_t n = static_cast<size_t>(stop - buf);
        if (n > room - used)
            n = room - used;
        memcpy(out + used, buf, n);
        used += n;
        buf += n;
        line_start = buf == stop && newline != nullptr;
        if (used == room || buf == end) {
            status = write_past(to, out, used, &skip, written);
            used = 0;
        }
    }
    return status;
}

// Not inlined: a flood's writes, stamped in the flood's room, go no deeper
// into the stack than a calm relay's, so a flood leaves no page behind.
[[gnu::noinline]] int write_stamped_on_stack(const struct sink *to, const char *buf, size_t len, const char *stamp,
                                             bool mid_line, size_t skip, size_t *written)
{
    char on_stack[STAMPED_SIZE];
    return write_stamped_in(to, on_stack, sizeof(on_stack), buf, len, stamp, mid_line, skip, written);
}

// The output of buf: plain, or stamped when a stamp is given; from its
// byte `skip` on, *written holding skip on entry.
int relay_write(const struct sink *to, const char *buf, size_t len, const char *stamp, bool mid_line, size_t skip,
                size_t *written)
{
    if (stamp == nullptr)
        return write_all(to, buf + skip, len - skip, written);
    if (to->stamped != nullptr)
        return write_stamped_in(to, to->stamped, FLOOD_STAMPED_SIZE, buf, len, stamp, mid_line, skip, written);
    return write_stamped_on_stack(to, buf, len, stamp, mid_line, skip, written);
}

// The bytes of the backlog's chunk, from `from` on, that its `done` output
// bytes hold in full.
size_t backlog_bytes_out(const struct output_backlog *backlog)
{
    if (!backlog->stamped)
        return backlog->done;
    size_t taken = 0;
    size_t out = 0;
    bool line_start = !backlog->mid_line;
    for (size_t at = backlog->from; at < backlog->len; at++) {
        out += (line_start ? LOG_STAMP_LEN : 0) + 1;
        if (out > backlog->done)
            break;
        taken++;
        line_start = backlog->source[at] == '\n';
    }
    return taken;
}

void keep_backlog(struct supervisor_state *state, bool to_file, const char *buf, size_t len, const char *stamp,
                  bool mid_line, size_t done)
{
    struct output_backlog *backlog = &state->backlog;
    // A chunk of line_buf is overwritten at once by the partial line after
    // it; the chunks of a flood read, more than `chunk` holds, stay where they
    // are until the backlog has gone.
    if (len <= sizeof(backlog->chunk)) {
        memcpy(backlog->chunk, buf, len);
        backlog->source = backlog->chunk;
    } else {
        backlog->source = buf;
    }
    backlog->len = len;
    backlog->from = 0;
    backlog->done = done;
    backlog->mid_line = mid_line;
    backlog->stamped = stamp != nullptr;
    if (stamp != nullptr)
        memcpy(backlog->stamp, stamp, LOG_STAMP_LEN);
    backlog->to_file = to_file;
}

bool out_of_space(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// A chunk to the output file that rotates: each line is held to the rule
// before it goes out, so the chunk is split between two files at a line
// boundary when it must be. A full disk gives up the oldest archives for
// the rest of a write while there are any.
void emit_rotating(struct supervisor_state *state, const char *buf, size_t len, const char *stamp,
                   const struct timespec *now)
{
    if (now != nullptr && rotation_due_by_age(state, now) && rotate_output_file(state))
        output_file_opened(state);
    const char *end = buf + len;
    while (buf < end) {
        size_t n = lines_for_file(state, buf, static_cast<size_t>(end - buf), stamp != nullptr);
        if (n == 0) {
            if (rotate_output_file(state)) {
                output_file_opened(state);
                continue;
            }
            // Held off by a failure: the old file takes the rest.
            n = static_cast<size_t>(end - buf);
        }
        struct sink to = sink_of(state, true);
        bool mid_line = *to.mid_line;
        size_t done = 0;
        int status;
        do
            status = relay_write(&to, buf, n, stamp, mid_line, done, &done);
        while (status == WRITE_FAILED && out_of_space(errno) && free_output_space(state));
        rotation_wrote(state, done, now);
        if (status == WRITE_STALLED) {
            keep_backlog(state, true, buf, static_cast<size_t>(end - buf), stamp, mid_line, done);
            return;
        }
        if (status == WRITE_FAILED) {
            warn("write");
            return;
        }
        buf += n;
    }
}

// One chunk to the output file or standard output. A sink given up is not
// written to any more: what it would have got is counted.
void emit(struct supervisor_state *state, bool to_file, const char *buf, size_t len, const char *stamp,
          const struct timespec *now)
{
    if (state->backlog.given_up) {
        state->backlog.untaken += static_cast<int64_t>(len);
        return;
    }
    if (to_file && state->rotation.on) {
        emit_rotating(state, buf, len, stamp, now);
        return;
    }
    struct sink to = sink_of(state, to_file);
    bool mid_line = *to.mid_line;
    size_t done = 0;
    int status = relay_write(&to, buf, len, stamp, mid_line, 0, &done);
    if (status == WRITE_STALLED)
        keep_backlog(state, to_file, buf, len, stamp, mid_line, done);
    // Standard output has nowhere to report to.
    else if (status == WRITE_FAILED && to_file)
        warn("write");
}

} // namespace

int read_without_bytes(struct supervisor_state *state, ssize_t n)
{
    if (n == -1) {
        if (errno == EINTR)
            return READ_FULL;
        // The read end is non-blocking: nothing is waiting.
        if (errno == EAGAIN)
            return READ_NOTHING;
        warn("read");
        return READ_END;
    }
    if (state->pos > 0) {
        do_output(state->line_buf, state->pos, state);
        state->pos = 0;
    }
    return READ_END;
}

int relay_read(struct supervisor_state *state)
{
    assert(state->pos < LBUF_SIZE - 1);

    size_t asked = LBUF_SIZE - 1 - state->pos;
    ssize_t n = read(state->pipe_rd, state->line_buf + state->pos, asked);
    if (n <= 0)
        return read_without_bytes(state, n);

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

bool output_to_stdout(const struct supervisor_state *state)
{
    return state->keep_stdio && !state->use_syslog && state->output_file_fd == -1;
}

bool output_can_stall(const struct supervisor_state *state)
{
    return state->output_file_fd != -1 || output_to_stdout(state);
}

void do_output(const char *buf, size_t len, struct supervisor_state *state)
{
    assert(len <= LBUF_SIZE);
    output_to_syslog(buf, len, state);
    output_to_sinks(buf, len, state);
}

void output_to_syslog(const char *buf, size_t len, struct supervisor_state *state)
{
    // Passed on as a priority, "none" would be read as mail.emerg.
    if (len == 0 || !state->use_syslog || state->syslog_priority == SYSLOG_PRIORITY_NONE)
        return;
    if (state->syslog_each_line)
        send_each_line(state, buf, len);
    else
        send_record(state, buf, len);
}

void output_to_sinks(const char *buf, size_t len, struct supervisor_state *state)
{
    // The pipe is not read while a sink holds a backlog: chunks keep their order.
    assert(state->backlog.len == 0);
    if (len == 0)
        return;

    bool to_file = state->output_file_fd != -1;
    bool to_stdout = output_to_stdout(state);

    // One clock reading for what goes out together, for its stamps and the
    // age rule.
    char stamp_text[LOG_STAMP_LEN];
    const char *stamp = nullptr;
    bool stamped = state->log_timestamps && (to_file || to_stdout);
    struct timespec now;
    bool clock_read = stamped || (to_file && state->rotation.age_secs > 0);
    if (clock_read)
        clock_gettime(CLOCK_REALTIME, &now);
    if (stamped) {
        format_log_stamp(&now, stamp_text);
        stamp = stamp_text;
    }

    if (to_file)
        emit(state, true, buf, len, stamp, clock_read ? &now : nullptr);

    // Every byte, NULs included: a text format would stop at the first NUL.
    if (to_stdout)
        emit(state, false, buf, len, stamp, nullptr);
}

bool output_stalled(const struct supervisor_state *state)
{
    return state->backlog.len > 0;
}

int output_stalled_fd(const struct supervisor_state *state)
{
    return state->backlog.to_file ? state->output_file_fd : state->stdout_sink_fd;
}

bool resume_output(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    if (backlog->len == 0)
        return true;
    struct sink to = sink_of(state, backlog->to_file);
    size_t done = backlog->done;
    int status = relay_write(&to, backlog->source + backlog->from, backlog->len - backlog->from,
                             backlog->stamped ? backlog->stamp : nullptr, backlog->mid_line, backlog->done, &done);
    backlog->done = done;
    if (status == WRITE_STALLED)
        return false;
    if (status == WRITE_FAILED && backlog->to_file)
        warn("write");
    backlog->len = 0;
    return true;
}

void give_up_output(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    backlog->given_up = true;
    if (backlog->len == 0)
        return;
    backlog->untaken += static_cast<int64_t>(backlog->len - backlog->from - backlog_bytes_out(backlog));
    backlog->len = 0;
}

void output_file_backlog_moved(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    if (backlog->len == 0 || !backlog->to_file)
        return;
    backlog->from += backlog_bytes_out(backlog);
    backlog->done = 0;
    backlog->mid_line = false;
}
