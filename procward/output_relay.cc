#include "procward/output_relay.h"

#include "host/syslog_sender.h"
#include "procward/log_stamp.h"
#include "procward/rotation.h"

#include <err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

// The rotation rule's pieces are the chunks' cuts.
static_assert(PIECE_MAX == LBUF_SIZE - 1);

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
    char *stamped = flood_stamped_room(&state->pump);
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
// record ends at the first NUL, as one formatted with "%.*s" does. With
// level prefixes, a record that begins a line and opens with <N> goes at
// priority N (the facility stays the one given), without the prefix.
void send_record(const struct supervisor_state *state, const char *text, size_t len, bool line_start)
{
    int priority = state->syslog_priority;
    int level = state->syslog_level_prefix && line_start ? syslog_level_of(text, len) : -1;
    if (level != -1) {
        priority = level;
        text += SYSLOG_LEVEL_PREFIX_LEN;
        len -= SYSLOG_LEVEL_PREFIX_LEN;
    }
    syslog_send(priority, text, strnlen(text, len));
}

// Every line without its newline; a tail without one (a cut piece, or the
// last partial line) is a line too. The first goes on the line the last
// chunk left unfinished, unless line_start.
void send_each_line(const struct supervisor_state *state, const char *buf, size_t len, bool line_start)
{
    const char *end = buf + len;
    while (buf < end) {
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(end - buf)));
        size_t n = static_cast<size_t>((newline != nullptr ? newline : end) - buf);
        send_record(state, buf, n, line_start);
        buf += n + (newline != nullptr);
        line_start = true;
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
// bytes hold in full; *out: how many output bytes those are.
size_t backlog_bytes_out(const struct output_backlog *backlog, size_t *out)
{
    *out = backlog->done;
    if (!backlog->stamped)
        return backlog->done;
    size_t taken = 0;
    size_t made = 0;
    bool line_start = !backlog->mid_line;
    for (size_t at = backlog->from; at < backlog->len; at++) {
        size_t next = made + (line_start ? LOG_STAMP_LEN : 0) + 1;
        if (next > backlog->done)
            break;
        made = next;
        taken++;
        line_start = backlog->source[at] == '\n';
    }
    *out = made;
    return taken;
}

// What a stalled sink has not taken of buf[0, len): the write it broke off
// ends at byte `cleared`, its output was made from mid_line and `done`
// bytes of it went out. The output file's identity is kept for a reopen to
// compare with.
void keep_backlog(struct supervisor_state *state, struct output_backlog *backlog, bool to_file, const char *buf,
                  size_t len, size_t cleared, const char *stamp, const struct timespec *now, bool mid_line, size_t done)
{
    // A chunk of line_buf is overwritten at once by the partial line after
    // it; the chunks of a flood read, more than `chunk` holds, stay where they
    // are until the backlog has gone. A resumed backlog may be kept again
    // from inside `chunk`.
    if (len <= sizeof(backlog->chunk)) {
        memmove(backlog->chunk, buf, len);
        backlog->source = backlog->chunk;
    } else {
        backlog->source = buf;
    }
    backlog->len = len;
    backlog->from = 0;
    backlog->done = done;
    backlog->mid_line = mid_line;
    backlog->cleared = cleared;
    backlog->stamped = stamp != nullptr;
    if (stamp != nullptr)
        memcpy(backlog->stamp, stamp, LOG_STAMP_LEN);
    backlog->timed = now != nullptr;
    if (now != nullptr)
        backlog->when = *now;
    backlog->to_file = to_file;
    // Made again from the first byte the sink did not take in full, each
    // resume costs what the sink takes, not what it took before.
    size_t out;
    size_t taken = backlog_bytes_out(backlog, &out);
    if (taken > 0) {
        backlog->mid_line = backlog->source[taken - 1] != '\n';
        backlog->from = taken;
        backlog->done -= out;
    }
    struct stat st = {};
    if (to_file)
        (void)fstat(state->output_file_fd, &st);
    backlog->file_dev = st.st_dev;
    backlog->file_ino = st.st_ino;
}

bool out_of_space(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// How many bytes of buf[0, len) the output file takes now by the rotation
// rule, piece by piece; it is rotated first when the next piece must go to a
// new file, and takes the rest when a failure holds the rotation off.
size_t admitted(struct supervisor_state *state, const char *buf, size_t len, bool stamped)
{
    for (;;) {
        size_t n = lines_for_file(state, buf, len, stamped);
        if (n > 0)
            return n;
        if (!rotate_output_file(state))
            return len;
        output_file_opened(state);
    }
}

// The write a stalled sink broke off, resumed: the first `len` bytes of the
// run, cleared by the rotation rule; its output made from mid_line, `done`
// bytes of it out.
struct broken_write {
    size_t len;
    bool mid_line;
    size_t done;
};

// Every chunk's way to the file or standard output: chunks in a row,
// buf[0, len), whose first byte begins a piece (or goes on with a resumed
// write), with their stamp (null: none) and clock reading (null when not
// read). The rotation rule is held to piece by piece, and the run is written
// in as few writes as the rule and the stamps allow; a full disk gives up
// the oldest archives for the rest of a write while there are any. A sink
// that stalls keeps the rest in the backlog; one given up is not written to
// any more, and what it would have got is counted.
void run_to_sink(struct supervisor_state *state, struct output_backlog *backlog, bool to_file, const char *buf,
                 size_t len, const char *stamp, const struct timespec *now, const struct broken_write *resumed)
{
    if (backlog->given_up) {
        backlog->untaken += static_cast<int64_t>(len);
        return;
    }
    bool rotating = to_file && state->rotation.on;
    if (resumed == nullptr && rotating && now != nullptr && rotation_due_by_age(state, now) &&
        rotate_output_file(state))
        output_file_opened(state);
    const char *end = buf + len;
    while (buf < end) {
        size_t n = static_cast<size_t>(end - buf);
        bool mid_line;
        size_t done = 0;
        if (resumed != nullptr) {
            n = resumed->len;
            mid_line = resumed->mid_line;
            done = resumed->done;
            resumed = nullptr;
        } else {
            if (rotating)
                n = admitted(state, buf, n, stamp != nullptr);
            mid_line = to_file ? state->output_file_mid_line : state->stdout_mid_line;
        }
        struct sink to = sink_of(state, to_file);
        size_t before = done;
        int status;
        do
            status = relay_write(&to, buf, n, stamp, mid_line, done, &done);
        while (rotating && status == WRITE_FAILED && out_of_space(errno) && free_output_space(state));
        if (rotating)
            rotation_wrote(state, done - before, now);
        if (status == WRITE_STALLED) {
            keep_backlog(state, backlog, to_file, buf, static_cast<size_t>(end - buf), n, stamp, now, mid_line, done);
            return;
        }
        // Standard output has nowhere to report to.
        if (status == WRITE_FAILED) {
            if (to_file)
                warn("write");
            return;
        }
        buf += n;
    }
}

// output_to_sinks for a stream's backlog.
void chunks_to_sinks(struct supervisor_state *state, struct output_backlog *backlog, const char *buf, size_t len)
{
    // The pipe is not read while a sink holds a backlog: chunks keep their order.
    assert(backlog->len == 0);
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

    // Standard output only when there is no file. Every byte, NULs
    // included: a text format would stop at the first NUL.
    if (to_file || to_stdout)
        run_to_sink(state, backlog, to_file, buf, len, stamp, clock_read ? &now : nullptr, nullptr);
}

// The chunk that a read would make that leaves the line buffer holding the
// first min(len, LBUF_SIZE - 1) bytes of data: its length, up to the last
// newline of those bytes or all LBUF_SIZE - 1 of them when they hold none;
// 0 when they are fewer and hold none (a partial line kept for the next
// read).
size_t window_chunk(const char *data, size_t len)
{
    size_t held = std::min(len, LBUF_SIZE - 1);
    const char *newline = static_cast<const char *>(memrchr(data, '\n', held));
    if (newline != nullptr)
        return static_cast<size_t>(newline - data) + 1;
    return held == LBUF_SIZE - 1 ? held : 0;
}

} // namespace

int relay_output(struct supervisor_state *state, struct output_stream *stream, const char *data, size_t len,
                 bool at_end)
{
    // Each window is what the line buffer would hold after one more read:
    // the bytes the last chunk left, and then as many as the room takes.
    size_t at = 0;
    int whole = 0;
    for (;;) {
        size_t chunk = window_chunk(data + at, len - at);
        if (chunk == 0) {
            if (!at_end || at == len)
                break;
            chunk = len - at;
        }
        whole += len - at >= LBUF_SIZE - 1;
        output_to_syslog(data + at, chunk, state);
        at += chunk;
    }
    // The last partial line of a pipe ends with the pipe: the next begins a line.
    if (at_end)
        state->syslog_mid_line = false;
    chunks_to_sinks(state, stream->backlog, data, at);
    *stream->pos = len - at;
    memmove(stream->line_buf, data + at, *stream->pos);
    return whole;
}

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
    struct output_stream stream = child_output(state);
    relay_output(state, &stream, state->line_buf, state->pos, true);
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

    struct output_stream stream = child_output(state);
    relay_output(state, &stream, state->line_buf, state->pos, false);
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
    bool line_start = !state->syslog_mid_line;
    state->syslog_mid_line = buf[len - 1] != '\n';
    if (state->syslog_each_line)
        send_each_line(state, buf, len, line_start);
    else
        send_record(state, buf, len, line_start);
}

int syslog_level_of(const char *text, size_t len)
{
    if (len < SYSLOG_LEVEL_PREFIX_LEN || text[0] != '<' || text[1] < '0' || text[1] > '7' || text[2] != '>')
        return -1;
    return text[1] - '0';
}

void output_to_sinks(const char *buf, size_t len, struct supervisor_state *state)
{
    chunks_to_sinks(state, &state->backlog, buf, len);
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
    // Taken out first: the rest of the run may be kept again, and a rotation
    // on its way must find no backlog to move.
    char stamp[LOG_STAMP_LEN];
    memcpy(stamp, backlog->stamp, LOG_STAMP_LEN);
    struct timespec when = backlog->when;
    const struct broken_write resumed = {backlog->cleared - backlog->from, backlog->mid_line, backlog->done};
    const char *rest = backlog->source + backlog->from;
    size_t len = backlog->len - backlog->from;
    backlog->len = 0;
    run_to_sink(state, backlog, backlog->to_file, rest, len, backlog->stamped ? stamp : nullptr,
                backlog->timed ? &when : nullptr, &resumed);
    return backlog->len == 0;
}

void give_up_output(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    backlog->given_up = true;
    if (backlog->len == 0)
        return;
    size_t out;
    backlog->untaken += static_cast<int64_t>(backlog->len - backlog->from - backlog_bytes_out(backlog, &out));
    backlog->len = 0;
}

void output_file_backlog_moved(struct supervisor_state *state)
{
    struct output_backlog *backlog = &state->backlog;
    if (backlog->len == 0 || !backlog->to_file)
        return;
    size_t out;
    backlog->from += backlog_bytes_out(backlog, &out);
    // Past the bytes taken in full, the output taken is the first bytes of a
    // stamp, or none: the same FIFO keeps them, and the stamp goes on there.
    struct stat st = {};
    (void)fstat(state->output_file_fd, &st);
    bool same_file = st.st_dev == backlog->file_dev && st.st_ino == backlog->file_ino;
    backlog->done = same_file ? backlog->done - out : 0;
    backlog->mid_line = false;
    backlog->file_dev = st.st_dev;
    backlog->file_ino = st.st_ino;
}

void output_file_opened(struct supervisor_state *state)
{
    state->output_file_mid_line = false;
    output_file_backlog_moved(state);
    if (state->rotation.on)
        rotation_file_opened(state);
}
