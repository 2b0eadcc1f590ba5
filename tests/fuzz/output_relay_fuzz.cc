// listen_child through a real pipe, with the input deciding the bytes, how
// they are cut into writes and when the relay reads, against a model of the
// line buffer. Each chunk arrives as one datagram of a socketpair standing in
// for the output file.
//
// Every listen_child call makes one read of min(bytes in the pipe,
// LBUF_SIZE - 1 - pos), so the model knows the exact chunk sequence and it
// is compared exactly; the rules are checked on their own as well: every
// byte once and in order, chunks of 1..4095 bytes, a chunk ends with a
// newline unless it is a 4095-byte cut or the last one at end of file, and
// no read leaves a complete line behind in the buffer.
//
// Bit 0x20 of the first byte turns syslog_level_prefix on: the records'
// priorities and texts then follow the prefixes of the chunks that begin a
// line.
//
// The top bit of the first byte turns log_timestamps on: then a chunk may
// take a few writes, and with the stamps taken off it must equal the model's
// chunk; a stamp must begin every line, and nothing else, and the line after
// a reopen of the output file (an input event of its own) starts with one.
//
// A read may also be one of the flood buffer (flood_read), of all the pipe
// holds up to FLOOD_READ_SIZE: the model then makes the reads of line_buf's
// room that the same bytes would have filled one after the other, and the
// flood read must cut exactly their chunks, each its own syslog record (here
// kept by a stand-in for the sender), and write them all in one write
// (stamped: writes of FLOOD_STAMPED_SIZE but the last) with one clock
// reading.
#include "host/syslog_sender.h"
#include "procward/flood_read.h"
#include "procward/log_stamp.h"
#include "procward/output_file.h"
#include "procward/output_relay.h"
#include "procward/supervisor_state.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The records of chunks as the sender gets them, each behind its priority.
static std::vector<std::string> records;

void syslog_send(int priority, const char *msg, size_t len)
{
    records.emplace_back(std::to_string(priority) + " " + std::string(msg, len));
}

namespace {

constexpr size_t CUT = LBUF_SIZE - 1;
constexpr size_t MAX_TOTAL = 1 << 20;

struct byte_reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// The relay's buffer as the rules describe it.
struct model {
    std::string pipe;
    std::string buf;

    // One read; returns the chunk it emits, empty when none.
    std::string read_once() { return read_at_most(pipe.size()); }

    // One read of the room or of `left` bytes if fewer.
    std::string read_at_most(size_t left)
    {
        size_t n = std::min(left, CUT - buf.size());
        buf += pipe.substr(0, n);
        pipe.erase(0, n);
        size_t last_newline = buf.rfind('\n');
        std::string chunk;
        if (last_newline != std::string::npos) {
            chunk = buf.substr(0, last_newline + 1);
            buf.erase(0, last_newline + 1);
        } else if (buf.size() == CUT) {
            chunk.swap(buf);
        }
        return chunk;
    }
};

struct relay {
    supervisor_state state;
    // Half the pipe: a write must never wait for a read, and a pipe's pages
    // are not all full when reads have taken part of one.
    size_t max_pending = 0;
    int pipe_wr = -1;
    int sink = -1;
    model expected;
    std::string written;
    std::string relayed;
    bool ended = false;
    bool stamps = false;
    // The next byte on the sink begins a line.
    bool line_start = true;
};

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("output_relay_fuzz: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

size_t in_pipe(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == -1)
        fail("FIONREAD: %s", strerror(errno));
    return static_cast<size_t>(n);
}

// Takes the stamps off what one chunk wrote, checking where they stand.
std::string strip_stamps(relay &r, const std::string &written)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    std::string plain, first;
    size_t i = 0;
    while (i < written.size()) {
        if (r.line_start) {
            std::string stamp = written.substr(i, LOG_STAMP_LEN);
            if (stamp.size() < LOG_STAMP_LEN)
                fail("a stamp cut short");
            for (size_t k = 0; k < LOG_STAMP_LEN; k++)
                if (shape[k] == 'd' ? stamp[k] < '0' || stamp[k] > '9' : stamp[k] != shape[k])
                    fail("no stamp where a line begins: %.28s", stamp.c_str());
            if (first.empty())
                first = stamp;
            else if (stamp != first)
                fail("two clock readings in one chunk");
            i += LOG_STAMP_LEN;
            if (i == written.size())
                fail("a stamp without its line");
        }
        plain += written[i];
        r.line_start = written[i] == '\n';
        i++;
    }
    return plain;
}

// The chunk one listen_child call sent, or empty, or the chunks of one
// flood read. Plain, it is one write; stamped, a few.
std::string take_chunk(relay &r, bool flood = false)
{
    // A flood read writes all its chunks at once.
    static char buf[FLOOD_READ_SIZE + LBUF_SIZE];
    std::string written;
    int count = 0;
    ssize_t n;
    while ((n = recv(r.sink, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC)) >= 0) {
        if (n == 0)
            fail("an empty write");
        if (static_cast<size_t>(n) > sizeof buf)
            fail("a write of %zd bytes", n);
        written.append(buf, static_cast<size_t>(n));
        count++;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        fail("recv: %s", strerror(errno));
    if (flood && r.stamps ? static_cast<size_t>(count) > written.size() / (FLOOD_STAMPED_SIZE - LOG_STAMP_LEN) + 1
                          : count > (r.stamps ? 15 : 1))
        fail("%d writes from one read", count);
    return r.stamps ? strip_stamps(r, written) : written;
}

void check_rules(const relay &r, const std::string &chunk, bool at_end)
{
    if (memchr(r.state.line_buf, '\n', r.state.pos) != nullptr)
        fail("a complete line is held back");
    if (chunk.empty())
        return;
    if (chunk.size() > CUT)
        fail("a chunk of %zu bytes", chunk.size());
    bool ends_line = chunk.back() == '\n';
    bool forced_cut = chunk.size() == CUT && chunk.find('\n') == std::string::npos;
    if (!ends_line && !forced_cut && !at_end)
        fail("a chunk of %zu bytes ends inside a line", chunk.size());
}

// With level prefixes: the next chunk begins a line, so its "<N>" counts.
static bool level_prefixes;
static bool records_at_line_start;

// A syslog record ends at the chunk's first NUL; it goes at the default
// priority, or with level prefixes at that of a "<N>" (N from 0 to 7) that
// begins a line, which is taken off.
std::string record_of(const std::string &chunk)
{
    std::string text = chunk;
    int priority = 5;
    if (level_prefixes && records_at_line_start && text.size() >= 3 && text[0] == '<' && text[1] >= '0' &&
        text[1] <= '7' && text[2] == '>') {
        priority = text[1] - '0';
        text.erase(0, 3);
    }
    records_at_line_start = chunk.back() == '\n';
    return std::to_string(priority) + " " + text.substr(0, text.find('\0'));
}

void check_records(const std::vector<std::string> &want, bool at_end)
{
    if (records.size() != want.size())
        fail("%zu records where %zu were due", records.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        std::string due = record_of(want[i]);
        if (records[i] != due)
            fail("record %zu of %zu bytes where %zu were due", i, records[i].size(), due.size());
    }
    // What the pipe's end left of a line is a line of its own.
    if (at_end)
        records_at_line_start = true;
    records.clear();
}

void listen_once(relay &r)
{
    size_t before = in_pipe(r.state.pipe_rd);
    size_t will_read = std::min(before, CUT - r.expected.buf.size());
    bool at_end = r.ended && before == 0;

    bool more = listen_child(&r.state);
    std::string chunk = take_chunk(r);
    std::string want;
    if (at_end) {
        want.swap(r.expected.buf);
        if (more)
            fail("listen_child went on at end of file");
    } else {
        want = r.expected.read_once();
        if (!more)
            fail("listen_child stopped with %zu bytes in the pipe", before);
        if (in_pipe(r.state.pipe_rd) != before - will_read)
            fail("read %zu bytes, not %zu", before - in_pipe(r.state.pipe_rd), will_read);
    }
    if (chunk != want)
        fail("chunk of %zu bytes where %zu were due (written %zu, relayed %zu)", chunk.size(), want.size(),
             r.written.size(), r.relayed.size());
    check_rules(r, chunk, at_end);
    check_records(want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want}, at_end);
    r.relayed += chunk;

    if (r.state.pos != r.expected.buf.size() ||
        memcmp(r.state.line_buf, r.expected.buf.data(), r.state.pos) != 0)
        fail("buffer holds %zu bytes, %zu due", r.state.pos, r.expected.buf.size());
    if (r.state.line_buf[LBUF_SIZE - 1] != '\0')
        fail("the buffer's last byte is not 0");
}

// One read of the flood buffer against the model's reads of the room that
// take the same bytes.
void flood_once(relay &r)
{
    if (!take_flood_buffer(&r.state))
        fail("no flood buffer: %s", strerror(errno));
    size_t before = in_pipe(r.state.pipe_rd);
    size_t will_read = std::min(before, FLOOD_READ_SIZE);
    bool at_end = r.ended && before == 0;

    int whole = -1;
    int got = flood_read(&r.state, &whole);
    std::string written = take_chunk(r, true);
    std::vector<std::string> want;
    if (at_end) {
        if (got != READ_END)
            fail("flood_read went on at end of file");
        if (!r.expected.buf.empty())
            want.push_back(r.expected.buf);
        r.expected.buf.clear();
    } else {
        if (got != (will_read == FLOOD_READ_SIZE ? READ_FULL : READ_EMPTIED))
            fail("flood_read of %zu bytes returned %d", will_read, got);
        int want_whole = 0;
        for (size_t left = will_read; left > 0;) {
            size_t room = CUT - r.expected.buf.size();
            want_whole += left >= room;
            std::string chunk = r.expected.read_at_most(left);
            left -= std::min(left, room);
            if (!chunk.empty())
                want.push_back(chunk);
        }
        if (whole != want_whole)
            fail("a flood read stands for %d whole reads, not %d", whole, want_whole);
        if (in_pipe(r.state.pipe_rd) != before - will_read)
            fail("flood read %zu bytes, not %zu", before - in_pipe(r.state.pipe_rd), will_read);
    }
    std::string all;
    for (const auto &chunk : want) {
        check_rules(r, chunk, at_end);
        all += chunk;
    }
    if (written != all)
        fail("a flood read wrote %zu bytes where %zu were due (written %zu, relayed %zu)", written.size(), all.size(),
             r.written.size(), r.relayed.size());
    check_records(want, at_end);
    r.relayed += all;

    if (r.state.pos != r.expected.buf.size() ||
        memcmp(r.state.line_buf, r.expected.buf.data(), r.state.pos) != 0)
        fail("buffer holds %zu bytes, %zu due", r.state.pos, r.expected.buf.size());
}

void drain(relay &r, bool flood = false)
{
    while (in_pipe(r.state.pipe_rd) > 0) {
        if (flood)
            flood_once(r);
        else
            listen_once(r);
    }
}

void feed(relay &r, const std::string &piece)
{
    if (piece.empty())
        return;
    if (r.expected.pipe.size() + piece.size() > r.max_pending)
        drain(r);
    if (write(r.pipe_wr, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
        fail("write to the pipe: %s", strerror(errno));
    r.expected.pipe += piece;
    r.written += piece;
}

// One piece of output: raw bytes from the input, a long run of one byte
// (lines past the buffer), or many short lines.
std::string next_piece(byte_reader &in, uint8_t head)
{
    std::string piece;
    switch ((head >> 1) & 3) {
    case 0: {
        size_t n = static_cast<size_t>(in.next()) + 1;
        for (size_t i = 0; i < n && !in.done(); i++)
            piece.push_back(static_cast<char>(in.next()));
        break;
    }
    case 1: {
        size_t n = (static_cast<size_t>(in.next()) << 8 | in.next()) % 9000;
        piece.assign(n, static_cast<char>(in.next()));
        if (head & 8)
            piece.push_back('\n');
        break;
    }
    case 2: {
        size_t lines = in.next();
        size_t len = in.next() % 100;
        for (size_t i = 0; i < lines; i++) {
            piece.append(len, static_cast<char>('a' + i % 26));
            piece.push_back('\n');
        }
        break;
    }
    default:
        break;
    }
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    relay r;
    init_supervisor_state(&r.state);
    r.state.keep_stdio = 0;
    int p[2], s[2];
    if (pipe2(p, O_CLOEXEC) == -1 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, s) == -1)
        fail("pipe or socketpair: %s", strerror(errno));
    int big = 1 << 20;
    setsockopt(s[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The writes of a stamped chunk are all sent before any is read.
    setsockopt(s[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(p[1], F_SETPIPE_SZ, big);
    int capacity = fcntl(p[1], F_GETPIPE_SZ);
    if (capacity < 65536)
        fail("a pipe of %d bytes", capacity);
    r.max_pending = static_cast<size_t>(capacity) / 2;
    r.state.pipe_rd = p[0];
    r.pipe_wr = p[1];
    r.sink = s[0];
    r.state.output_file_fd = s[1];
    r.stamps = size > 0 && (data[0] & 0x80) != 0;
    r.state.log_timestamps = r.stamps;
    r.state.use_syslog = true;
    level_prefixes = size > 0 && (data[0] & 0x20) != 0;
    r.state.syslog_level_prefix = level_prefixes;
    records_at_line_start = true;
    records.clear();

    byte_reader in{data, size};
    while (!in.done() && r.written.size() < MAX_TOTAL) {
        uint8_t head = in.next();
        if (((head >> 1) & 3) == 3) {
            if (head & 16) {
                // A reopen: the same socket stands for the new file.
                output_file_opened(&r.state);
                r.line_start = true;
            }
            // A read now, whatever is waiting; with bit 5, of the flood buffer.
            if (in_pipe(r.state.pipe_rd) > 0) {
                if (head & 32)
                    flood_once(r);
                else
                    listen_once(r);
            }
            continue;
        }
        feed(r, next_piece(in, head));
        if (head & 1)
            drain(r, (head & 32) != 0);
    }
    bool flood_at_end = size > 0 && (data[0] & 0x40) != 0;
    drain(r, flood_at_end);
    close(r.pipe_wr);
    r.ended = true;
    if (flood_at_end) {
        flood_once(r);
        flood_once(r);
    } else {
        listen_once(r);
        listen_once(r);
    }

    if (r.relayed != r.written)
        fail("%zu bytes written, %zu relayed, or not in order", r.written.size(), r.relayed.size());
    give_back_flood_buffer(&r.state);
    for (int fd : {r.state.pipe_rd, r.sink, r.state.output_file_fd})
        close(fd);
    return 0;
}
