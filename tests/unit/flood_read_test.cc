/*
 * Checks flood reads against the ordinary line-buffer reads by feeding the same bytes to two
 * relays and comparing what comes out. The ordinary relay writes each chunk as a message of its
 * own, while the flood relay joins its chunks in one write, so the chunk bounds are seen through
 * syslog records collected by a thread. Further tests check that every line of a stamped read
 * carries the same clock reading. The rest stall the output in the middle of a flood read, then
 * resume it, give it up or move it to another file, and account for each byte of the child's
 * output. A last test follows how long the flood buffer is held.
 */
#include "host/syslog_sender.h"
#include "procward/flood_read.h"
#include "procward/log_stamp.h"
#include "procward/output_file.h"
#include "procward/output_relay.h"
#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The most bytes that can be pending in line_buf in these tests; the cases below are built around
// this size and its multiples.
constexpr size_t ROOM = LBUF_SIZE - 1;

// Bytes waiting in a pipe, asked of the kernel without reading them, so that the relay under test
// still finds them all.
size_t held(int fd)
{
    int n = 0;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return static_cast<size_t>(n);
}

// The syslog server: a datagram socket of the test's own that a thread
// empties as records come, for a sender waits once ten are queued.
class Records {
public:
    // The socket is bound before syslog_open, so the sender has an address to reach, and the
    // thread starts last, when fd_ is ready for it.
    Records()
    {
        char dir_template[] = "/tmp/procward-flood.XXXXXX";
        EXPECT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        path_ = dir_ + "/log";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated.
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
        syslog_socket_path = path_.c_str();
        syslog_open("flood", 8);
        thread_ = std::thread([this] { run(); });
    }
    ~Records()
    {
        // The thread has to be joined before fd_ is closed, since run() polls and reads it. Its
        // poll lasts 10 ms at most, so the flag is soon noticed. The default socket path is put
        // back because path_ goes with this object.
        stop_ = true;
        thread_.join();
        syslog_close();
        syslog_socket_path = "/dev/log";
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The messages of the records sent so far, and none of them again.
    std::vector<std::string> take()
    {
        // Asks a numbered question and waits until run() has emptied the socket in a round that
        // began after it. If asked_ goes from 0 to 1 while run() is in a round that had loaded 0,
        // that round answers 0 and the wait goes on; the next round loads 1, drains the socket and
        // answers 1. Equality is enough because one thread asks at a time.
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned asked = ++asked_;
        seen_.wait(lock, [&] { return answered_ == asked; });
        std::vector<std::string> out;
        out.swap(records_);
        return out;
    }

private:
    void run()
    {
        static char buf[1 << 16];
        while (!stop_) {
            // Must be loaded before the socket is drained. Loaded afterwards, it could answer a
            // question asked after the last recv, and a record sent just before that question
            // would be missing.
            unsigned asked = asked_;
            struct pollfd p = {fd_, POLLIN, 0};
            // The timeout lets a round finish with no record arriving, so that take() gets its
            // answer and the stop flag is seen.
            poll(&p, 1, 10);
            ssize_t n;
            // Taken after the poll, so that take() need not wait out the timeout for the lock, and
            // held until the answer is set, so that it sees the whole batch.
            std::lock_guard<std::mutex> lock(mutex_);
            while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
                std::string record(buf, static_cast<size_t>(n));
                // Keeps what follows the first "]: ", which ends the record's header; a later "]:
                // " in the message itself is left in.
                records_.push_back(record.substr(record.find("]: ") + 3));
            }
            // Every record sent before the question was asked is in.
            answered_ = asked;
            seen_.notify_all();
        }
    }

    std::string dir_, path_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Atomic like stop_, since run() reads both without the lock. answered_ and records_ change
    // under mutex_.
    std::atomic<unsigned> asked_{0};
    unsigned answered_ = 0;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<std::string> records_;
};

// A relay from a pipe large enough for a whole flood read into a datagram
// socket standing in for the output file: each write arrives as one message.
struct Relay {
    supervisor_state state;
    int pipe_wr = -1;
    int sink_rd = -1;

    // The pipe must hold one byte more than a flood read, because the tests write everything
    // before anything reads. The read end does not block, so a read of an emptied pipe returns.
    // Both sides of the sink get large buffers, since its messages are collected after the relay
    // has written them.
    Relay()
    {
        init_supervisor_state(&state);
        int p[2], s[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, s), 0);
        int big = 1 << 20;
        EXPECT_GE(fcntl(p[1], F_SETPIPE_SZ, big), static_cast<int>(FLOOD_READ_SIZE) + 1);
        EXPECT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
        setsockopt(s[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(s[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        state.pipe_rd = p[0];
        pipe_wr = p[1];
        state.output_file_fd = s[1];
        sink_rd = s[0];
        state.keep_stdio = 0;
    }
    ~Relay()
    {
        // Drops any backlog first, because the flood buffer is not given back while a backlog
        // needs it. Descriptors set to -1 were closed elsewhere and are skipped.
        state.backlog.len = 0;
        give_back_flood_buffer(&state);
        for (int fd : {state.pipe_rd, pipe_wr, state.output_file_fd, sink_rd})
            if (fd >= 0)
                close(fd);
    }
    // The write end blocks and nothing reads meanwhile, so data must fit in what is free of the
    // pipe.
    void feed(const std::string &data)
    {
        ASSERT_EQ(write(pipe_wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void end_of_file()
    {
        // The -1 also tells listen_until_empty() to go on reading an empty pipe until the relay
        // reports the end.
        close(pipe_wr);
        pipe_wr = -1;
    }
    std::string pending() const
    {
        return std::string(state.line_buf, state.pos);
    }
};

// One row of 100-byte lines, `len` bytes of the stream from byte `from`.
std::string stream_of_lines(size_t from, size_t len, size_t line = 100)
{
    // Each byte depends on its place in the whole stream, so pieces join without a seam: the piece
    // from 65536 begins at column 36 of a line (65536 % 100) with 'k', for 36 % 26 is 10. With the
    // default length, byte 99 is a newline and byte 100 an 'a'.
    std::string out;
    for (size_t at = from; at < from + len; at++)
        out += at % line == line - 1 ? '\n' : static_cast<char>('a' + at % line % 26);
    return out;
}

std::string repeated(const std::string &line, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += line;
    return out;
}

// Each string is what the pipe holds at one read of the flood buffer;
// then the end of file.
struct WalkCase {
    const char *name;
    std::vector<std::string> reads;
};

// No single read may exceed FLOOD_READ_SIZE, since the test expects one flood read to empty the
// pipe of it.
std::vector<WalkCase> walk_cases()
{
    // The cases put newlines before, at and after the buffer's end. The 9000-byte lines are cut at
    // byte 50000, which is 5000 bytes into the sixth line, and "abc" is the start of the stream
    // that the next read continues from byte 3.
    std::vector<WalkCase> cases = {
        {"64 KiB writes of 100-byte lines",
         {stream_of_lines(0, 65536), stream_of_lines(65536, 65536), stream_of_lines(131072, 65536)}},
        {"a whole enlarged pipe", {stream_of_lines(0, FLOOD_READ_SIZE)}},
        {"newlines only", {std::string(70000, '\n')}},
        {"lines of 4094 characters", {repeated(std::string(4094, 'l') + "\n", 20)}},
        {"lines of 4095 characters", {repeated(std::string(4095, 'l') + "\n", 20)}},
        {"lines of 9000 bytes across reads",
         {repeated(std::string(8999, 'n') + "\n", 11).substr(0, 50000),
          repeated(std::string(8999, 'n') + "\n", 11).substr(50000)}},
        {"no newline at all, then one", {std::string(5 * ROOM + 17, 'c'), "\n"}},
        {"a partial line first", {"abc", stream_of_lines(3, 65536)}},
        {"4094 bytes pending, then a newline", {std::string(4094, 'p'), "\n" + stream_of_lines(0, 10000)}},
        {"4094 bytes pending, then more of the line", {std::string(4094, 'p'), "yz\n" + stream_of_lines(0, 10000)}},
        {"a newline, then a line longer than the buffer", {"\n" + std::string(3 * ROOM, 'q') + "\nend"}},
        {"a last partial line at end of file", {stream_of_lines(0, 65536) + "tail"}},
    };
    // Reads of every size near the buffer's room and its multiples.
    WalkCase sizes{"reads of 1 to 2 rooms and a byte", {}};
    size_t at = 0;
    // A line length of 97 moves the newlines to other places than the 100-byte cases do, and `at`
    // keeps the reads parts of one continuous stream.
    for (size_t n : {size_t{1}, ROOM - 1, ROOM, ROOM + 1, 2 * ROOM, 2 * ROOM + 1, size_t{65536}}) {
        sizes.reads.push_back(stream_of_lines(at, n, 97));
        at += n;
    }
    cases.push_back(sizes);
    // Lines of any length up to three buffers, in reads of any size.
    std::mt19937 random(26);
    WalkCase mixed{"random lines in random reads", {}};
    std::string text;
    while (text.size() < 3 * FLOOD_READ_SIZE) {
        // About one line in four may be up to three rooms long and the others up to 200
        // characters; a length of 0 gives an empty line. The generator's seed is fixed, so a
        // failing case comes up again.
        size_t len = std::uniform_int_distribution<size_t>(0, random() % 4 == 0 ? 3 * ROOM : 200)(random);
        text += std::string(len, static_cast<char>('A' + random() % 26)) + "\n";
    }
    for (size_t from = 0; from < text.size();) {
        // At least one byte, so that the loop moves on, and at most one flood read's worth.
        size_t n = std::min(text.size() - from, std::uniform_int_distribution<size_t>(1, FLOOD_READ_SIZE)(random));
        mixed.reads.push_back(text.substr(from, n));
        from += n;
    }
    cases.push_back(mixed);
    return cases;
}

// What reads of line_buf's room make of the pipe's bytes until it is
// empty: each listen_child one read, each chunk one message of the sink.
struct Reads {
    std::vector<std::string> chunks;
    int whole = 0;
};

// Gives the expected result: it drives listen_child() until the pipe is empty or, once the write
// end is closed, until it reports the end.
Reads listen_until_empty(Relay *relay)
{
    Reads got;
    for (;;) {
        size_t in_pipe = held(relay->state.pipe_rd);
        if (in_pipe == 0 && relay->pipe_wr != -1)
            break;
        // Counts a read that fills all the room left in line_buf. With ROOM - 1 bytes pending, a
        // single byte in the pipe is enough. It is worked out before listen_child() changes pos.
        got.whole += in_pipe >= ROOM - relay->state.pos;
        bool more = listen_child(&relay->state);
        for (auto &m : messages(relay->sink_rd))
            got.chunks.push_back(m);
        if (!more)
            break;
    }
    return got;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string out;
    for (const auto &p : parts)
        out += p;
    return out;
}

TEST(FloodRead, CutsTheChunksOfReadsOfLineBufsRoom)
{
    Records records;
    for (const auto &c : walk_cases()) {
        SCOPED_TRACE(c.name);
        Relay small, flood;
        // Syslog gets a record for each chunk, which shows where the flood read cut; the output
        // file shows just the joined bytes.
        flood.state.use_syslog = true;
        ASSERT_TRUE(take_flood_buffer(&flood.state));
        // Runs once more than there are reads; the extra round closes both pipes and checks what
        // is sent at end of file. Pending bytes carry over from round to round, so the reads of a
        // case must stay in order.
        for (size_t i = 0; i <= c.reads.size(); i++) {
            SCOPED_TRACE(i < c.reads.size() ? "read " + std::to_string(i) : std::string("end of file"));
            if (i < c.reads.size()) {
                small.feed(c.reads[i]);
                flood.feed(c.reads[i]);
            } else {
                small.end_of_file();
                flood.end_of_file();
            }
            // The ordinary relay may need many reads for what the other takes in one, so it runs
            // until its pipe is empty.
            Reads want = listen_until_empty(&small);

            int whole = -1;
            int got = flood_read(&flood.state, &whole);
            std::vector<std::string> chunks = records.take();
            std::vector<std::string> writes = messages(flood.sink_rd);
            // A read that fills the flood buffer must say READ_FULL, even though the pipe happens
            // to be empty after it, because it cannot tell that nothing is left.
            EXPECT_EQ(got, i == c.reads.size() ? READ_END
                           : c.reads[i].size() == FLOOD_READ_SIZE ? READ_FULL : READ_EMPTIED);
            EXPECT_EQ(held(flood.state.pipe_rd), 0u);

            EXPECT_EQ(chunks.size(), want.chunks.size());
            // Goes up to the shorter count, since a mismatch in the counts does not stop the test.
            // A differing chunk is reported by its sizes, not by thousands of bytes of text.
            for (size_t k = 0; k < std::min(chunks.size(), want.chunks.size()); k++)
                ASSERT_TRUE(chunks[k] == want.chunks[k]) << "chunk " << k << ": " << chunks[k].size()
                                                         << " bytes where " << want.chunks[k].size() << " were due";
            // A read that completes no chunk must write nothing, not an empty message.
            EXPECT_EQ(writes.size(), want.chunks.empty() ? 0u : 1u) << "one write for the read's chunks";
            EXPECT_TRUE(joined(writes) == joined(want.chunks));
            if (i < c.reads.size())
                EXPECT_EQ(whole, want.whole);
            EXPECT_EQ(flood.pending(), small.pending());
        }
    }
}

// "dddd-dd-ddTdd:dd:dd.ddddddZ ", or not a stamp.
bool is_stamp(const std::string &text)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // The length is checked first, so that the loop stays inside both strings.
    if (text.size() != LOG_STAMP_LEN)
        return false;
    for (size_t i = 0; i < LOG_STAMP_LEN; i++)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// Stamped output without its stamps, up to the last byte of the child's
// output that went out whole; every stamp must begin a line and, unless
// `stamp` is null, be the one it holds (or the first, when empty).
std::string unstamped(const std::string &out, bool *line_start, std::string *stamp)
{
    // line_start is carried in and out, so that output collected in pieces can be passed piece by
    // piece.
    std::string plain;
    for (size_t i = 0; i < out.size();) {
        if (*line_start) {
            // A cut stamp, or a whole one with no byte after it, carries none of the child's
            // output. It is dropped and line_start stays true.
            if (out.size() - i <= LOG_STAMP_LEN)
                break;
            std::string got = out.substr(i, LOG_STAMP_LEN);
            EXPECT_TRUE(is_stamp(got)) << got;
            if (stamp != nullptr && stamp->empty())
                *stamp = got;
            if (stamp != nullptr)
                EXPECT_EQ(got, *stamp) << "one clock reading per read";
            i += LOG_STAMP_LEN;
        }
        plain += out[i];
        *line_start = out[i++] == '\n';
    }
    return plain;
}

size_t lines_begun(const std::string &text)
{
    // An unfinished last line counts too: "a\n" gives 1 and "a\nb" gives 2. The text must not be
    // empty, because its last byte is looked at.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() != '\n');
}

TEST(FloodRead, StampsEveryLineOfItsChunksWithOneReading)
{
    const std::vector<std::string> cases = {
        stream_of_lines(0, 65536),
        std::string(20000, '\n'),
        repeated(std::string(4095, 'l') + "\n", 5) + "part",
        "\n" + std::string(3 * ROOM, 'q') + "\nend\n",
    };
    for (const auto &data : cases) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes");
        Relay small, flood;
        small.state.log_timestamps = flood.state.log_timestamps = true;
        ASSERT_TRUE(take_flood_buffer(&flood.state));
        small.feed(data);
        flood.feed(data);
        // Stamped, a chunk may take a few writes: these are all of them.
        std::vector<std::string> small_writes = listen_until_empty(&small).chunks;
        int whole;
        EXPECT_EQ(flood_read(&flood.state, &whole), READ_EMPTIED);
        std::vector<std::string> writes = messages(flood.sink_rd);
        EXPECT_LE(writes.size(), small_writes.size());

        bool line_start = true;
        std::string stamp;
        // No stamp is compared here, as the ordinary relay makes several reads and each may have
        // its own clock reading. The flood output below must hold a single one.
        std::string want = unstamped(joined(small_writes), &line_start, nullptr);
        line_start = true;
        std::string out = joined(writes);
        EXPECT_TRUE(unstamped(out, &line_start, &stamp) == want);
        // Catches what unstamped() leaves out, such as a stamp written at the end with no line
        // after it.
        EXPECT_EQ(out.size(), want.size() + LOG_STAMP_LEN * lines_begun(want));
    }
}

// These cover a stream ending inside a line (36 bytes after 655 whole lines), many tiny lines,
// lines longer than line_buf and a read that fills the flood buffer.
const std::vector<std::string> BACKLOG_CASES = {
    stream_of_lines(0, 65536),
    std::string(20000, '\n'),
    repeated(std::string(8999, 'n') + "\n", 7),
    stream_of_lines(0, FLOOD_READ_SIZE),
};

// The relay's output moved to sink_fd, and `fed` taken by one flood read
// that the sink stalls.
void stall_in_a_flood_read(Relay *relay, int sink_fd, bool stamps, const std::string &fed)
{
    // The relay's own socket is closed here because its descriptor is about to be replaced. A
    // failed assertion leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    close(relay->state.output_file_fd);
    relay->state.output_file_fd = sink_fd;
    relay->state.log_timestamps = stamps;
    ASSERT_TRUE(take_flood_buffer(&relay->state));
    relay->feed(fed);
    int reads;
    flood_read(&relay->state, &reads);
    ASSERT_TRUE(output_stalled(&relay->state));
}

// What a flood read sent on, and what the sink received of it.
struct Stalled {
    std::string sent;
    std::string out;
};

// A flood read of `data` into a sink of one page, which takes it in
// parts; the rest of the stream follows in the next read once it has all.
TEST(FloodRead, BacklogOfItsWriteGoesOnExactlyWhereTheSinkStopped)
{
    for (bool stamps : {false, true}) {
        for (const auto &data : BACKLOG_CASES) {
            SCOPED_TRACE(std::to_string(data.size()) + (stamps ? " bytes, stamped" : " bytes"));
            Relay relay;
            SlowSink sink;
            // The stream is cut two bytes into "next\n": the first feed ends in "ne" and the
            // second is "xt\n". The later read must therefore join up with bytes left from before
            // the stall.
            std::string whole = data + "next\n";
            ASSERT_NO_FATAL_FAILURE(stall_in_a_flood_read(&relay, sink.wr, stamps, whole.substr(0, data.size() + 2)));
            std::string out;
            int resumed = 0;
            // Emptying the sink before each resume makes room for another part. The limit ends the
            // test if the output never gets going again.
            while (output_stalled(&relay.state) && resumed < 100000) {
                out += sink.take();
                resumed++;
                resume_output(&relay.state);
            }
            out += sink.take();
            // Proves that the backlog really went out in several parts.
            EXPECT_GT(resumed, 1);
            relay.feed(whole.substr(data.size() + 2));
            int reads;
            flood_read(&relay.state, &reads);
            std::string next = sink.take();
            EXPECT_FALSE(output_stalled(&relay.state));
            bool line_start = true;
            // Two stamps, because the second flood read takes its own clock reading.
            std::string stamp, next_stamp;
            std::string plain = stamps ? unstamped(out, &line_start, &stamp) + unstamped(next, &line_start, &next_stamp)
                                       : out + next;
            out += next;
            EXPECT_TRUE(plain == whole) << plain.size() << " bytes of " << whole.size();
            if (stamps)
                EXPECT_EQ(out.size(), whole.size() + LOG_STAMP_LEN * static_cast<size_t>(
                    std::count(whole.begin(), whole.end(), '\n')));
        }
    }
}

TEST(FloodRead, BacklogGivenUpCountsWhatTheSinkNeverTook)
{
    for (bool stamps : {false, true}) {
        for (const auto &data : BACKLOG_CASES) {
            SCOPED_TRACE(std::to_string(data.size()) + (stamps ? " bytes, stamped" : " bytes"));
            Relay relay;
            SlowSink sink;
            ASSERT_NO_FATAL_FAILURE(stall_in_a_flood_read(&relay, sink.wr, stamps, data));
            // Lets the sink take two parts before the rest is given up, so the count has to follow
            // a backlog that has already moved on.
            std::string out = sink.take();
            resume_output(&relay.state);
            out += sink.take();
            give_up_output(&relay.state);
            EXPECT_FALSE(output_stalled(&relay.state));
            bool line_start = true;
            std::string stamp;
            std::string taken = stamps ? unstamped(out, &line_start, &stamp) : out;
            // The bytes after the last newline are still pending in line_buf, not in the backlog.
            // Of the 65536-byte case 65500 bytes were sent.
            std::string sent = data.substr(0, data.rfind('\n') + 1);
            EXPECT_GT(relay.state.backlog.untaken, 0);
            // untaken counts the child's bytes without stamps, so a stamp that the sink took in
            // part must not change the sum.
            EXPECT_EQ(taken.size() + static_cast<size_t>(relay.state.backlog.untaken), sent.size());
            EXPECT_EQ(sent.compare(0, taken.size(), taken), 0);
        }
    }
}

TEST(FloodRead, BacklogMovesToAFileOpenedAnewFromALineStart)
{
    for (bool stamps : {false, true}) {
        for (const auto &data : BACKLOG_CASES) {
            SCOPED_TRACE(std::to_string(data.size()) + (stamps ? " bytes, stamped" : " bytes"));
            Relay relay;
            SlowSink old_file;
            int fresh[2];
            ASSERT_EQ(pipe2(fresh, O_CLOEXEC | O_NONBLOCK), 0);
            // The new pipe must hold all the data and its stamps, so that a single resume_output()
            // can finish.
            ASSERT_GT(fcntl(fresh[1], F_SETPIPE_SZ, 1 << 20),
                      static_cast<int>(data.size() + LOG_STAMP_LEN * lines_begun(data)));
            ASSERT_NO_FATAL_FAILURE(stall_in_a_flood_read(&relay, old_file.wr, stamps, data));
            std::string in_old = old_file.take();

            // The new descriptor has to be in place before output_file_opened() and the resume
            // that follows, which writes to it.
            relay.state.output_file_fd = fresh[1];
            output_file_opened(&relay.state);
            EXPECT_TRUE(resume_output(&relay.state));
            std::string in_new(held(fresh[0]), '\0');
            ASSERT_EQ(read(fresh[0], in_new.data(), in_new.size()), static_cast<ssize_t>(in_new.size()));
            close(fresh[0]);
            close(fresh[1]);
            // fresh[1] is closed already, and ~Relay must not close that number again.
            relay.state.output_file_fd = -1;

            // The new file goes on from the first byte the old one did not
            // take whole, as a line's start.
            bool line_start = true;
            std::string stamp;
            std::string plain = stamps ? unstamped(in_old, &line_start, &stamp) : in_old;
            // Set back because the new file begins with a stamp even if the old one stopped inside
            // a line. If the old file took "ab" of "abcd\n", the new one holds a stamp and "cd\n".
            // `stamp` is kept, as both parts come from one clock reading.
            line_start = true;
            std::string moved = stamps ? unstamped(in_new, &line_start, &stamp) : in_new;
            std::string sent = data.substr(0, data.rfind('\n') + 1);
            EXPECT_TRUE(plain + moved == sent) << plain.size() << " + " << moved.size() << " bytes of " << sent.size();
            if (stamps) {
                EXPECT_TRUE(is_stamp(in_new.substr(0, LOG_STAMP_LEN))) << "the new file begins with a stamp";
                EXPECT_EQ(in_new.size(), moved.size() + LOG_STAMP_LEN * lines_begun(moved));
            }
        }
    }
}

TEST(FloodRead, BufferIsGivenBackUnlessABacklogNeedsIt)
{
    Relay relay;
    SlowSink sink;
    ASSERT_NO_FATAL_FAILURE(stall_in_a_flood_read(&relay, sink.wr, false, stream_of_lines(0, 65536)));
    give_back_flood_buffer(&relay.state);
    EXPECT_NE(relay.state.pump.flood_buf, nullptr) << "kept for the backlog of the read's chunks";
    // resume_output() returns true once the backlog is gone; until then the sink is emptied to
    // make room.
    while (!resume_output(&relay.state))
        sink.take();
    give_back_flood_buffer(&relay.state);
    EXPECT_EQ(relay.state.pump.flood_buf, nullptr);

    // The last partial line at the end of file stalls: its backlog is a
    // copy, and the buffer goes with the pipe's end.
    ASSERT_TRUE(take_flood_buffer(&relay.state));
    // With the 36 bytes left of the stream (65536 % 100) these make 4036 bytes without a newline,
    // so they wait in line_buf for the end of file.
    relay.feed(std::string(4000, 't'));
    int reads;
    flood_read(&relay.state, &reads);
    // Fills the sink beforehand, so that the last partial line finds no room and stalls.
    while (write(sink.wr, "full", 4) == 4) {
    }
    relay.end_of_file();
    EXPECT_EQ(flood_read(&relay.state, &reads), READ_END);
    ASSERT_TRUE(output_stalled(&relay.state));
    give_back_flood_buffer(&relay.state);
    EXPECT_EQ(relay.state.pump.flood_buf, nullptr);
}

} // namespace
