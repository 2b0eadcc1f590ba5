/*
 * Exercises the way from a child's pipe to the output sinks: listen_child reads and cuts the bytes
 * into chunks, do_output sends a chunk to the file or standard output, and a stalled sink leaves a
 * backlog for resume_output or give_up_output. The tests replace the sinks with datagram sockets
 * to count writes, with real files to check rotation, and with SlowSink to force a stall. Expected
 * output is rebuilt as plain text: strip_stamps checks and removes the stamps, carrying a
 * line-start flag from one chunk to the next. The supervisor_state holds everything that lasts
 * between calls, so a test that drives several steps keeps one state and must call them in order.
 */
#include "procward/command_line.h"
#include "procward/log_stamp.h"
#include "procward/output_file.h"
#include "procward/output_relay.h"
#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Chunks are observed through a datagram socket standing in for the output
// file: each write() of do_output arrives as one message.
struct Relay {
    // Its pipe_rd and output_file_fd belong to this struct and are closed with it. A test that
    // swaps one of them must put the real descriptor back before the end, or the wrong one is
    // closed and the real one leaks.
    supervisor_state state;
    int pipe_wr = -1;
    int sink_rd = -1;

    // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
    // failed pipe or socketpair is only recorded with EXPECT.
    Relay()
    {
        init_supervisor_state(&state);
        int p[2], s[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, s), 0);
        int big = 1 << 20;
        setsockopt(s[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The writes of a stamped chunk are all sent before any is read.
        setsockopt(s[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        state.pipe_rd = p[0];
        pipe_wr = p[1];
        state.output_file_fd = s[1];
        sink_rd = s[0];
        // With standard output off, the datagram socket is the one place where a chunk can show
        // up.
        state.keep_stdio = 0;
    }

    ~Relay()
    {
        for (int fd : {state.pipe_rd, pipe_wr, state.output_file_fd, sink_rd})
            if (fd >= 0)
                close(fd);
    }

    // Expects the pipe to take all the data in one write. The pipe is blocking at this end and
    // nothing reads it meanwhile, so the data has to fit in its buffer.
    void feed(const std::string &data)
    {
        ASSERT_EQ(write(pipe_wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    void end_of_file()
    {
        close(pipe_wr);
        // Marks the descriptor as closed, so that the destructor does not close a number that may
        // have been given out again.
        pipe_wr = -1;
    }

    // Returns what arrived since the last call, one string per write, so a test can check each
    // step by itself.
    std::vector<std::string> chunks()
    {
        return messages(sink_rd);
    }
};

// One step: bytes written into the pipe (or its end), then one listen_child.
struct Step {
    std::string write;
    bool close = false;
    // What listen_child must return: true to go on, false once the pipe has ended.
    bool returns = true;
    std::vector<std::string> chunks = {};
    // The bytes that must still be pending in line_buf after the step, waiting for their newline.
    size_t pos = 0;
};

struct ChunkCase {
    const char *name;
    std::vector<Step> steps;
};

// The two sizes around the limit: 4094 pending bytes leave room for one more, 4095 fill the buffer
// and are sent even without a newline.
const std::string X4094(4094, 'x');
const std::string X4095(4095, 'x');

// Each step lists what is written, whether the pipe is closed, the return value, the chunks and
// the pending count. In "more waiting than the free space", 10 pending bytes leave room for 4085,
// so the second step sends 10 + 4085 = 4095 bytes. The other 915 of the 5000 and the newline stay
// in the pipe, and the third step, which writes nothing, fetches them.
std::vector<ChunkCase> chunk_cases()
{
    std::vector<ChunkCase> cases = {
        {"one line", {{"hello\n", false, true, {"hello\n"}, 0}}},
        {"two lines and a partial, then end of file",
         {{"a\nb\nc", false, true, {"a\nb\n"}, 1}, {"", true, false, {"c"}, 0}}},
        {"a partial completed later", {{"abc", false, true, {}, 3}, {"def\n", false, true, {"abcdef\n"}, 0}}},
        {"exactly 4095 bytes without a newline", {{X4095, false, true, {X4095}, 0}}},
        {"4094 pending, then a newline",
         {{X4094, false, true, {}, 4094}, {"\n", false, true, {X4094 + "\n"}, 0}}},
        {"4094 pending, then one more byte",
         {{X4094, false, true, {}, 4094}, {"yz\n", false, true, {X4094 + "y"}, 0},
          {"", false, true, {"z\n"}, 0}}},
        {"a 4095-character line and its newline",
         {{X4095 + "\n", false, true, {X4095}, 0}, {"", false, true, {"\n"}, 0}}},
        {"end of file with 4094 pending", {{X4094, false, true, {}, 4094}, {"", true, false, {X4094}, 0}}},
        {"end of file with nothing pending", {{"", true, false, {}, 0}}},
        {"more waiting than the free space",
         {{"0123456789", false, true, {}, 10},
          {std::string(5000, 'y') + "\n", false, true, {"0123456789" + std::string(4085, 'y')}, 0},
          {"", false, true, {std::string(915, 'y') + "\n"}, 0}}},
        {"complete lines with a long tail",
         {{"l1\nl2\n" + std::string(100, 't'), false, true, {"l1\nl2\n"}, 100}}},
    };
    // A 4094-character line spread over many reads is never cut.
    ChunkCase spread{"a 4094-character line over many reads", {}};
    // Makes 41 steps, 40 of 100 bytes and a last one of 94, and none may send a chunk. The newline
    // that follows is byte 4095, so line and newline just fit into one chunk.
    for (size_t done = 0; done < 4094; done += 100) {
        size_t n = std::min<size_t>(100, 4094 - done);
        spread.steps.push_back({std::string(n, 's'), false, true, {}, done + n});
    }
    spread.steps.push_back({"\n", false, true, {std::string(4094, 's') + "\n"}, 0});
    cases.push_back(spread);
    return cases;
}

TEST(OutputRelay, ChunksAreWholeLinesOrAFullBufferOrTheLastPartial)
{
    for (const auto &c : chunk_cases()) {
        SCOPED_TRACE(c.name);
        Relay relay;
        // As in the supervisor, a read of the empty pipe returns at once: a
        // step that finds nothing where a chunk was due fails instead of
        // waiting for ever.
        ASSERT_EQ(fcntl(relay.state.pipe_rd, F_SETFL, O_NONBLOCK), 0);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (!step.write.empty())
                relay.feed(step.write);
            if (step.close)
                relay.end_of_file();
            EXPECT_EQ(listen_child(&relay.state), step.returns);
            // Compares the list of writes and not just the joined text, so a chunk split in two or
            // merged with its neighbour fails as well.
            EXPECT_EQ(relay.chunks(), step.chunks);
            EXPECT_EQ(relay.state.pos, step.pos);
            // Holds after full-buffer steps too: relayed bytes never reach the last byte of
            // line_buf.
            EXPECT_EQ(relay.state.line_buf[LBUF_SIZE - 1], '\0');
        }
    }
}

// Has to exist although it does nothing: the default action of SIGALRM would end the process, and
// an ignored signal would not interrupt the read.
void on_alarm(int) {}

// Installs a SIGALRM handler without SA_RESTART and arms it, so that the
// next blocking call is interrupted.
struct Interrupt {
    struct sigaction old {};
    explicit Interrupt(long usec)
    {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        // The handler goes in before the timer is armed, so the alarm cannot meet the default
        // action. The zeroed sa_flags leave SA_RESTART out, which makes the read fail with EINTR
        // instead of starting again.
        sigaction(SIGALRM, &sa, &old);
        struct itimerval it {};
        // Only it_value is set. The interval stays zero, so the alarm comes once.
        it.it_value.tv_usec = usec;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~Interrupt()
    {
        // A zero it_value disarms the timer. This must come before the old handler is restored, or
        // a late alarm would be delivered to that one.
        struct itimerval it {};
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

// The pipe stays blocking here, unlike in the chunk test, so that the second listen_child really
// waits. An interrupted read must count as "go on": true is returned, and the three pending bytes
// are neither sent nor lost.
TEST(OutputRelay, InterruptedReadChangesNothing)
{
    Relay relay;
    relay.feed("abc");
    ASSERT_TRUE(listen_child(&relay.state));
    Interrupt interrupt(50000);
    EXPECT_TRUE(listen_child(&relay.state)); // blocks on the empty pipe until the alarm
    EXPECT_EQ(relay.state.pos, 3u);
    EXPECT_EQ(std::string(relay.state.line_buf, 3), "abc");
    EXPECT_TRUE(relay.chunks().empty());
}

TEST(OutputRelay, ReadErrorWarnsAndKeepsThePendingBytes)
{
    Relay relay;
    relay.feed("abc");
    ASSERT_TRUE(listen_child(&relay.state));
    int rd = relay.state.pipe_rd;
    relay.state.pipe_rd = relay.pipe_wr; // reading a write end fails with EBADF
    testing::internal::CaptureStderr();
    EXPECT_FALSE(listen_child(&relay.state));
    std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, so that Relay closes each end of the pipe once.
    relay.state.pipe_rd = rd;
    EXPECT_NE(err.find(": read: Bad file descriptor\n"), std::string::npos) << err;
    EXPECT_EQ(relay.state.pos, 3u);
}

// Redirects standard output into a datagram socket for the test's length.
struct CapturedStdout {
    // Runs before the constructor's body, so it duplicates the real standard output before dup2
    // replaces it.
    int saved = dup(STDOUT_FILENO);
    int rd = -1;
    CapturedStdout()
    {
        int s[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, s);
        rd = s[0];
        dup2(s[1], STDOUT_FILENO);
        // Descriptor 1 now keeps this end of the socket pair open, so the extra number is not
        // needed.
        close(s[1]);
    }
    ~CapturedStdout()
    {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(rd);
    }
    std::vector<std::string> chunks()
    {
        return messages(rd);
    }
};

TEST(OutputRelay, NulBytesReachFileAndStandardOutputWhole)
{
    // The explicit length of 6 is needed: built from the pointer alone, the string would end at
    // the zero byte and hold just "a".
    const std::string chunk("a\0b\nc\n", 6);
    Relay relay;
    do_output(chunk.data(), chunk.size(), &relay.state);
    EXPECT_EQ(relay.chunks(), std::vector<std::string>{chunk});

    CapturedStdout out;
    // A fresh state has no output file and still allows standard output, so the same chunk now
    // takes the other way.
    supervisor_state s;
    init_supervisor_state(&s);
    do_output(chunk.data(), chunk.size(), &s);
    EXPECT_EQ(out.chunks(), std::vector<std::string>{chunk});
}

// Changes the settings of one state between calls to show that do_output looks at them anew for
// each chunk. An open file comes first; standard output is used when no file is open, keep_stdio
// is set and syslog is not in use; otherwise the chunk is dropped.
TEST(OutputRelay, SinksAreChosenForEveryChunk)
{
    CapturedStdout out;
    Relay relay;
    supervisor_state &s = relay.state;

    s.keep_stdio = 1;
    do_output("to file\n", 8, &s); // a file is open: not on standard output
    EXPECT_EQ(relay.chunks(), std::vector<std::string>{"to file\n"});
    EXPECT_TRUE(out.chunks().empty());

    // Kept aside and put back further down, both for the file checks there and so that Relay can
    // close it.
    int file = s.output_file_fd;
    s.output_file_fd = -1;
    do_output("to stdout\n", 10, &s); // the last resort
    EXPECT_EQ(out.chunks(), std::vector<std::string>{"to stdout\n"});

    s.keep_stdio = 0;
    do_output("dropped\n", 8, &s);
    EXPECT_TRUE(out.chunks().empty());

    // Syslog in use ("none" sends nothing) keeps standard output out, and the
    // file still gets every chunk.
    s.keep_stdio = 1;
    s.use_syslog = true;
    s.syslog_priority = SYSLOG_PRIORITY_NONE;
    do_output("no stdout\n", 10, &s);
    EXPECT_TRUE(out.chunks().empty());
    s.output_file_fd = file;
    do_output("file too\n", 9, &s);
    EXPECT_EQ(relay.chunks(), std::vector<std::string>{"file too\n"});
    EXPECT_TRUE(out.chunks().empty());

    do_output("", 0, &s);
    EXPECT_TRUE(relay.chunks().empty());
}

TEST(OutputRelay, FailedFileWriteWarnsOnceAndDoesNotFallBack)
{
    CapturedStdout out;
    supervisor_state s;
    init_supervisor_state(&s);
    // Each write to this device fails with "No space left on device", as on a full disk, without
    // having to fill one.
    s.output_file_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(s.output_file_fd, 0);
    testing::internal::CaptureStderr();
    do_output("a\nb\n", 4, &s);
    std::string err = testing::internal::GetCapturedStderr();
    close(s.output_file_fd);
    // Skips the program's name before the first colon and compares all the rest, so a second
    // warning, for instance one for each of the two lines, would fail the test.
    EXPECT_EQ(err.substr(err.find(':')), ": write: No space left on device\n");
    // The state still allows standard output, so an empty capture shows that a failed file write
    // does not send the chunk there instead.
    EXPECT_TRUE(out.chunks().empty());
}

// Under a file size limit a write is cut at the limit; the rest of the chunk
// must be tried, and the error it then meets reported.
void write_past_the_size_limit(const char *path)
{
    struct rlimit limit = {1000, 1000};
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // write fail with EFBIG, the error the test wants to see reported.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    supervisor_state s;
    init_supervisor_state(&s);
    s.output_file_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const std::string chunk = std::string(4094, 'c') + "\n";
    // The chunk has 4095 bytes. The first write takes 1000 of them, and only a second attempt for
    // the other 3095 can meet the error.
    do_output(chunk.data(), chunk.size(), &s);
    struct stat st;
    fstat(s.output_file_fd, &st);
    exit(st.st_size == 1000 ? 0 : 1);
}

// Runs in a child process because the size limit and the ignored signal apply to a whole process
// and would otherwise reach the tests after it. The child's exit code tells whether the file has
// exactly 1000 bytes, and the pattern checks the warning on its standard error.
TEST(OutputRelayDeathTest, ShortWritesAreContinued)
{
    std::string path = testing::TempDir() + "procward-short-write";
    EXPECT_EXIT(write_past_the_size_limit(path.c_str()), testing::ExitedWithCode(0),
                ": write: File too large\n$");
    unlink(path.c_str());
}

// Stamps -------------------------------------------------------------------

TEST(LogStamp, IsUtcWithMicroseconds)
{
    // Covers rounding and the ends of the range. Nanoseconds are cut, not rounded: 123456789 gives
    // .123456. A time before 1970 counts its nanoseconds forward, so -1 s and 500000000 ns is half
    // a second before midnight. Times before year 0 or after 9999 are held at the first or last
    // stamp of the range, which keeps the year at four digits and the length fixed.
    const std::pair<struct timespec, const char *> cases[] = {
        {{0, 0}, "1970-01-01T00:00:00.000000Z "},
        {{1797821100, 123456789}, "2026-12-21T02:45:00.123456Z "},
        {{951782400, 999}, "2000-02-29T00:00:00.000000Z "},
        {{4107542400, 0}, "2100-03-01T00:00:00.000000Z "},
        {{1735689599, 999999999}, "2024-12-31T23:59:59.999999Z "},
        {{-1, 500000000}, "1969-12-31T23:59:59.500000Z "},
        {{-62135596800, 0}, "0001-01-01T00:00:00.000000Z "},
        {{-62167219200 - 1, 0}, "0000-01-01T00:00:00.000000Z "},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999Z "},
        {{253402300800, 0}, "9999-12-31T23:59:59.999999Z "},
    };
    for (const auto &[when, expected] : cases) {
        char out[LOG_STAMP_LEN];
        format_log_stamp(&when, out);
        EXPECT_EQ(std::string(out, LOG_STAMP_LEN), expected) << when.tv_sec;
    }
}

TEST(LogStamp, AgreesWithGmtime)
{
    // Every 7 days and 3601 s from 1900 to 2400: each weekday, hour and
    // leap rule comes by.
    for (time_t t = -2208988800; t < 13569465600; t += 7 * 86400 + 3601) {
        struct timespec when = {t, 42000};
        // format_log_stamp fills LOG_STAMP_LEN bytes; the zeroed extra byte ends the string for
        // ASSERT_STREQ.
        char out[LOG_STAMP_LEN + 1] = {};
        format_log_stamp(&when, out);
        struct tm tm;
        gmtime_r(&t, &tm);
        char expected[64];
        strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000042Z ", &tm);
        ASSERT_STREQ(out, expected) << t;
    }
}

// Drops the digits below a microsecond just as a stamp does, so both can be compared: 2 s and 1999
// ns give 2000001.
long long now_usecs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// The time a stamp shows, in microseconds, or -1 when it is not well formed.
long long stamp_usecs(const std::string &stamp)
{
    const char shape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // Comes first, because the loop below reads LOG_STAMP_LEN characters and the substr calls rely
    // on the fixed positions.
    if (stamp.size() != LOG_STAMP_LEN)
        return -1;
    for (size_t i = 0; i < LOG_STAMP_LEN; i++)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i])
            return -1;
    struct tm tm {};
    tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(stamp.substr(8, 2));
    tm.tm_hour = std::stoi(stamp.substr(11, 2));
    tm.tm_min = std::stoi(stamp.substr(14, 2));
    tm.tm_sec = std::stoi(stamp.substr(17, 2));
    // timegm rewrites its argument to a real date, so a copy of the digits as given is kept. A
    // stamp of 30 February 2023 would turn into 2 March, and the day 2 against 30 shows it.
    struct tm given = tm;
    time_t t = timegm(&tm);
    if (tm.tm_mday != given.tm_mday || tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min ||
        tm.tm_sec != given.tm_sec)
        return -1; // no such date or time
    return t * 1000000LL + std::stoll(stamp.substr(20, 6));
}

// What one chunk put on a descriptor, without its stamps. Each stamp must
// stand where a line begins (line_start: at the start, when the last byte
// before it was a newline or nothing was written yet) and only there, be
// well formed, the same for the whole chunk, and show a time in [from, to].
std::string strip_stamps(const std::string &out, bool *line_start, long long from, long long to)
{
    std::string plain, first;
    size_t i = 0;
    while (i < out.size()) {
        // The flag belongs to the caller and is updated with each byte, so a chunk that ends in
        // "b" makes the next one start without a stamp, while one that ends in a newline makes it
        // start with one.
        if (*line_start) {
            std::string stamp = out.substr(i, LOG_STAMP_LEN);
            long long t = stamp_usecs(stamp);
            EXPECT_NE(t, -1) << "not a stamp: " << stamp;
            EXPECT_TRUE(t >= from - 1 && t <= to) << stamp;
            // The first stamp becomes the measure for the others, so one call may be given the
            // output of only one chunk.
            if (first.empty())
                first = stamp;
            EXPECT_EQ(stamp, first) << "one clock reading per chunk";
            i += LOG_STAMP_LEN;
            // A stamp is written together with the first byte of its line, so none may stand last.
            // Stopping here also keeps the index inside the string when the stamp was cut short.
            if (i >= out.size()) {
                ADD_FAILURE() << "a stamp at the end of a chunk";
                break;
            }
        }
        plain += out[i];
        *line_start = out[i] == '\n';
        i++;
    }
    return plain;
}

struct StampStep {
    std::string write;
    bool close = false;
    bool reopen = false; // a SIGHUP reopen after a rename, before the read
};

struct StampCase {
    const char *name;
    std::vector<StampStep> steps;
};

// Each step is followed by one listen_child on a blocking pipe, so it must write something, close
// the pipe or leave bytes from an earlier step. The empty second step of "a cut line" works
// because 4095 of the 5000 characters went out in the first, and 905 and the rest still wait.
const std::vector<StampCase> STAMP_CASES = {
    {"one line", {{"hello\n"}}},
    {"lines and a partial completed later", {{"a\nb\nc"}, {"d\n"}}},
    {"a cut line", {{std::string(5000, 'x') + "\nafter\n"}, {""}}},
    {"NUL bytes", {{std::string("a\0b\n\0\nc\0", 8)}, {"\n"}}},
    {"empty lines", {{"\n\n\nx\n\n"}, {"\n"}}},
    {"a partial last line at end of file", {{"whole\ntail"}, {"", true}}},
    {"a reopen in the middle of a cut line", {{std::string(5000, 'x') + "\n"}, {"", false, true}, {"next\n"}}},
    {"a reopen between lines", {{"one\n"}, {"two\n", false, true}}},
};

// listen_child through a real pipe into a real output file that a step may
// rotate; the files, oldest first, hold what each step added.
struct FileRun {
    std::vector<std::vector<std::string>> files; // per file, per step
};

// Plays the steps of one case and returns the text each step added to the file then current, with
// stamps checked and removed if they were asked for. The plain and the stamped run can then be
// compared directly.
FileRun run_into_files(const StampCase &c, bool stamps, const std::string &dir)
{
    supervisor_state s;
    init_supervisor_state(&s);
    std::string path = dir + "/out.log";
    s.output_file = path.c_str();
    s.reopen_on_sighup = true;
    s.keep_stdio = 0;
    s.log_timestamps = stamps;
    s.output_file_fd = open_output_file(&s, 0);
    EXPECT_GE(s.output_file_fd, 0);
    output_file_opened(&s);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    s.pipe_rd = p[0];

    FileRun run;
    run.files.emplace_back();
    off_t seen = 0;
    bool line_start = true;
    for (const auto &step : c.steps) {
        if (step.reopen) {
            std::string rotated = dir + "/out.log." + std::to_string(run.files.size());
            // The file is renamed before the reopen, so that opening the path again creates a new
            // file. The first rotation gives the suffix .1, since one file is in the list by then.
            EXPECT_EQ(rename(path.c_str(), rotated.c_str()), 0);
            reopen_output_file(&s);
            run.files.emplace_back();
            seen = 0;
            // A new file has to begin with a stamp even when the line was cut in the old one. In
            // "a reopen in the middle of a cut line" the remaining 905 characters open the new
            // file and get their own stamp.
            line_start = true;
        }
        if (!step.write.empty())
            EXPECT_EQ(write(p[1], step.write.data(), step.write.size()), static_cast<ssize_t>(step.write.size()));
        if (step.close) {
            close(p[1]);
            p[1] = -1;
        }
        // The clock is read just before and just after the call, so a stamp outside these two
        // times was not taken for this chunk.
        long long from = now_usecs();
        listen_child(&s);
        long long to = now_usecs();

        // The output file is open for writing only.
        int rd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(rd, &st);
        // Takes only the bytes past the size seen after the previous step, which is what this one
        // listen_child wrote.
        std::string added(static_cast<size_t>(st.st_size - seen), '\0');
        EXPECT_EQ(pread(rd, added.data(), added.size(), seen), static_cast<ssize_t>(added.size()));
        close(rd);
        seen = st.st_size;
        run.files.back().push_back(stamps ? strip_stamps(added, &line_start, from, to) : added);
    }
    for (int fd : {s.pipe_rd, p[1], s.output_file_fd})
        if (fd >= 0)
            close(fd);
    return run;
}

TEST(OutputRelay, StampsBeginEveryLineAndAddNothingElse)
{
    for (const auto &c : STAMP_CASES) {
        SCOPED_TRACE(c.name);
        // An array and not a literal, because mkdtemp writes the chosen name into it.
        char dir_template[] = "/tmp/procward-stamps-XXXXXX";
        std::string dir = mkdtemp(dir_template);
        std::string plain_dir = dir + "/plain", stamped_dir = dir + "/stamped";
        mkdir(plain_dir.c_str(), 0700);
        mkdir(stamped_dir.c_str(), 0700);
        FileRun plain = run_into_files(c, false, plain_dir);
        FileRun stamped = run_into_files(c, true, stamped_dir);
        // Compares file by file and step by step, so stamps may change neither where a chunk is
        // cut nor which file it lands in.
        EXPECT_EQ(stamped.files, plain.files);
        std::string cleanup = "rm -rf " + dir;
        EXPECT_EQ(system(cleanup.c_str()), 0);
    }
}

TEST(OutputRelay, StandardOutputIsStampedAsWell)
{
    CapturedStdout out;
    supervisor_state s;
    init_supervisor_state(&s);
    s.log_timestamps = true;
    long long from = now_usecs();
    // Leaves the line "b" open. The next chunk must therefore begin with a bare "c" and a newline,
    // and carry its single stamp before the empty line that follows.
    do_output("a\nb", 3, &s);
    do_output("c\n\n", 3, &s);
    long long to = now_usecs();
    std::vector<std::string> chunks = out.chunks();
    ASSERT_EQ(chunks.size(), 2u) << "one write per chunk";
    bool line_start = true;
    EXPECT_EQ(strip_stamps(chunks[0], &line_start, from, to), "a\nb");
    EXPECT_EQ(strip_stamps(chunks[1], &line_start, from, to), "c\n\n");
    EXPECT_EQ(chunks[1].substr(0, 2), "c\n") << "b's line goes on without a stamp";
}

TEST(OutputRelay, StampedChunkOfShortLinesNeedsFewWrites)
{
    Relay relay;
    relay.state.log_timestamps = true;
    // The worst case for stamps: each byte is a line of its own and grows to 29 bytes, so 4095
    // bytes become 118755, which needs 15 writes of 8 KiB.
    const std::string lines(4095, '\n');
    long long from = now_usecs();
    do_output(lines.data(), lines.size(), &relay.state);
    long long to = now_usecs();
    std::vector<std::string> writes = relay.chunks();
    EXPECT_LE(writes.size(), 15u) << "8 KiB a write";
    std::string all;
    for (const auto &w : writes)
        all += w;
    bool line_start = true;
    EXPECT_EQ(strip_stamps(all, &line_start, from, to), lines);

    // 40 lines make 4000 bytes, or 5120 with their stamps, which still fits into one 8 KiB write.
    const std::string long_lines = [] {
        std::string text;
        while (text.size() + 100 <= 4095)
            text += std::string(99, 'l') + "\n";
        return text;
    }();
    do_output(long_lines.data(), long_lines.size(), &relay.state);
    EXPECT_EQ(relay.chunks().size(), 1u) << "100-byte lines: one write per chunk";
}

// A file size limit cuts a stamped chunk inside a line: the next chunk goes
// on with that line, and gets no stamp before its first byte.
void stamped_write_past_the_size_limit(const char *path)
{
    // The hard limit stays unlimited, so that the soft one can be raised again for the second
    // chunk.
    struct rlimit limit = {1000, RLIM_INFINITY};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    supervisor_state s;
    init_supervisor_state(&s);
    s.log_timestamps = true;
    s.output_file_fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const std::string chunk = std::string(2000, 'c') + "\n";
    do_output(chunk.data(), chunk.size(), &s);
    // Of the 2029 stamped bytes the file took 1000, the stamp and 972 characters, so the line is
    // still open there although the chunk itself ended in a newline.
    bool cut_inside = s.output_file_mid_line;
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    do_output("d\n", 2, &s);
    char tail[2];
    // The second chunk must stand directly at offset 1000. A stamp before it would put a digit
    // there.
    bool continued = pread(s.output_file_fd, tail, 2, 1000) == 2 && memcmp(tail, "d\n", 2) == 0;
    exit(cut_inside && continued ? 0 : 1);
}

TEST(OutputRelayDeathTest, StampedShortWriteKeepsTheLineOpen)
{
    std::string path = testing::TempDir() + "procward-stamped-short-write";
    EXPECT_EXIT(stamped_write_past_the_size_limit(path.c_str()), testing::ExitedWithCode(0),
                ": write: File too large\n$");
    unlink(path.c_str());
}

// A sink that stalls (SlowSink) ----------------------------------------------

// Stamps off output that may end inside a stamp the sink did not take in full.
std::string strip_stamps_of_a_prefix(const std::string &out, bool *line_start, long long from, long long to)
{
    size_t i = 0;
    size_t whole = 0;
    bool at_start = *line_start;
    // The last line start whose stamp is whole ends the part to check.
    while (i < out.size()) {
        if (at_start) {
            // A complete stamp with no byte after it is left out too, since strip_stamps would
            // report it as a stamp at the end of a chunk.
            if (out.size() - i <= LOG_STAMP_LEN)
                break;
            i += LOG_STAMP_LEN;
        }
        at_start = out[i++] == '\n';
        whole = i;
    }
    std::string plain = strip_stamps(out.substr(0, whole), line_start, from, to);
    if (whole < out.size())
        *line_start = false; // in a stamp: its byte has not been written
    return plain;
}

struct BacklogCase {
    const char *name;
    std::string chunk;
};

const std::vector<BacklogCase> BACKLOG_CASES = {
    {"short lines", [] {
         std::string text;
         // Numbered lines make a lost, repeated or swapped piece visible. An extra empty line
         // after every third varies the lengths, so stalls fall at different places within a line.
         // The 8 in the condition leaves room for the longest addition, 7 bytes.
         for (int i = 0; text.size() + 8 <= 4095; i++)
             text += std::to_string(10000 + i) + "\n" + (i % 3 == 0 ? "\n" : "");
         return text;
     }()},
    {"newlines only", std::string(4095, '\n')},
    {"a cut line", std::string(4095, 'x')},
    {"100-byte lines", [] {
         std::string text;
         while (text.size() + 100 <= 4095)
             text += std::string(99, 'l') + "\n";
         return text;
     }()},
};

// Sends two chunks into a sink that fills up, emptying it between calls of resume_output. The
// joined output must match the input with no byte missing or doubled, and the stamps must look as
// if nothing had stalled.
TEST(OutputBacklog, GoesOnExactlyWhereTheSinkStopped)
{
    for (bool stamps : {false, true}) {
        for (const auto &c : BACKLOG_CASES) {
            SCOPED_TRACE(std::string(c.name) + (stamps ? ", stamped" : ""));
            SlowSink sink;
            supervisor_state s;
            init_supervisor_state(&s);
            s.keep_stdio = 0;
            s.log_timestamps = stamps;
            s.output_file_fd = sink.wr;
            // The first chunk may fit the page; the second cannot. Each
            // chunk's output is told apart by its length: the last of the
            // first is in the pipe when the second is sent.
            int resumed = 0;
            std::string out;
            std::vector<size_t> ends;
            long long from = now_usecs();
            for (int chunk = 0; chunk < 2; chunk++) {
                do_output(c.chunk.data(), c.chunk.size(), &s);
                // The bound of 1000 turns a backlog that never shrinks into a failed check instead
                // of an endless loop.
                while (output_stalled(&s) && resumed < 1000) {
                    out += sink.take();
                    resumed++;
                    EXPECT_EQ(output_stalled_fd(&s), sink.wr);
                    if (resume_output(&s))
                        EXPECT_FALSE(output_stalled(&s));
                }
                // The bytes still in the pipe belong to this chunk as well. Added to what was
                // already taken, they give the offset where the chunk ends.
                int held = 0;
                ASSERT_EQ(ioctl(sink.rd, FIONREAD, &held), 0);
                ends.push_back(out.size() + static_cast<size_t>(held));
            }
            out += sink.take();
            long long to = now_usecs();
            EXPECT_GT(resumed, 0) << "the sink stalled";
            ASSERT_EQ(ends.back(), out.size());
            bool line_start = true;
            // The step expression moves the start to the end of the chunk just checked. Chunks are
            // checked apart because each has its own clock reading, which must stay the same
            // through all its resumes; the line-start flag runs on from one to the next.
            for (size_t chunk = 0, at = 0; chunk < ends.size(); at = ends[chunk++]) {
                std::string part = out.substr(at, ends[chunk] - at);
                std::string plain = stamps ? strip_stamps(part, &line_start, from, to) : part;
                EXPECT_TRUE(plain == c.chunk) << "chunk " << chunk << ": " << plain.size() << " bytes of "
                                              << c.chunk.size();
            }
        }
    }
}

// A rotation while output is stalled: the rest of the backlog goes to the new descriptor. Old and
// new output together must give exactly what was sent, and the stamped new file must begin with a
// stamp of its own even in the middle of a line.
TEST(OutputBacklog, MovesToAFileOpenedAnewFromALineStart)
{
    auto lines_of = [](const std::string &line) {
        std::string text;
        while (text.size() + line.size() <= 4095)
            text += line;
        return text;
    };
    struct Case {
        const char *name;
        std::string before; // sent first, and taken
        std::string chunk;  // sent until the sink stalls
    };
    const Case cases[] = {
        // Stamped, 32 bytes a line: the page ends where a line does.
        {"the old file took whole lines", "", lines_of("abc\n")},
        {"the old file took part of a line", "", lines_of("abcdef\n")},
        {"the chunk goes on a line", "open ", lines_of("abcdef\n")},
    };
    for (bool stamps : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stamps ? ", stamped" : ""));
            SlowSink old_file;
            int fresh[2];
            // Not blocking, so a resume that met a full pipe would return instead of hanging. The
            // longest backlog, 1023 lines of 32 bytes, is 32736 bytes and fits a default Linux
            // pipe, which is why one resume is expected to finish.
            ASSERT_EQ(pipe2(fresh, O_CLOEXEC | O_NONBLOCK), 0);
            supervisor_state s;
            init_supervisor_state(&s);
            s.keep_stdio = 0;
            s.log_timestamps = stamps;
            s.output_file_fd = old_file.wr;
            bool line_start = true;
            std::string plain;
            long long from = now_usecs();
            if (!c.before.empty()) {
                do_output(c.before.data(), c.before.size(), &s);
                // Emptied before the chunk is sent, so the old output read later holds the stamps
                // of one chunk only.
                std::string out = old_file.take();
                plain = stamps ? strip_stamps(out, &line_start, from, now_usecs()) : out;
            }
            std::string sent = c.before;
            for (int i = 0; i < 3 && !output_stalled(&s); i++) {
                from = now_usecs();
                do_output(c.chunk.data(), c.chunk.size(), &s);
                sent += c.chunk;
            }
            ASSERT_TRUE(output_stalled(&s));
            // Plain, a chunk has 4092 or 4095 bytes and fits a 4096-byte page, so the second one
            // stalls. Stamped, it grows to 32736 or 20475 bytes and the first one stalls already.
            ASSERT_EQ(sent.size(), c.before.size() + (stamps ? 1 : 2) * c.chunk.size());

            s.output_file_fd = fresh[1];
            // Has to follow the change of descriptor: it makes the backlog aim at the new file, as
            // the next check shows, and start there at a line start.
            output_file_opened(&s);
            EXPECT_EQ(output_stalled_fd(&s), fresh[1]);
            EXPECT_TRUE(resume_output(&s));
            long long to = now_usecs();
            std::string in_old = old_file.take();
            std::string in_new(1 << 17, '\0');
            ssize_t n = read(fresh[0], in_new.data(), in_new.size());
            ASSERT_GT(n, 0);
            in_new.resize(static_cast<size_t>(n));
            close(fresh[0]);
            close(fresh[1]);

            if (stamps) {
                // The old file may end inside a stamp. That fragment is dropped here and does not
                // count as text, since the line it was meant for is written to the new file.
                plain += strip_stamps_of_a_prefix(in_old, &line_start, from, to);
                EXPECT_NE(stamp_usecs(in_new.substr(0, LOG_STAMP_LEN)), -1) << "the new file begins with a stamp";
                // Whatever state the old file ended in, the new one starts with a stamp.
                line_start = true;
                plain += strip_stamps(in_new, &line_start, from, to);
            } else {
                plain += in_old + in_new;
            }
            EXPECT_TRUE(plain == sent) << plain.size() << " bytes of " << sent.size();
        }
    }
}

// After give_up_output the state is no longer stalled, but the count of untaken bytes has to stay
// exact: what the sink took plus what it did not is all that was sent, measured without stamps.
TEST(OutputBacklog, GivenUpItCountsWhatTheSinkNeverTook)
{
    for (bool stamps : {false, true}) {
        SCOPED_TRACE(stamps ? "stamped" : "plain");
        const std::string chunk = BACKLOG_CASES[0].chunk;
        SlowSink sink;
        supervisor_state s;
        init_supervisor_state(&s);
        s.keep_stdio = 0;
        s.log_timestamps = stamps;
        s.output_file_fd = sink.wr;
        long long from = now_usecs();
        std::string sent = chunk;
        do_output(chunk.data(), chunk.size(), &s);
        // A plain chunk may fit the sink completely, so a second one is sent to make it stall.
        if (!output_stalled(&s)) {
            do_output(chunk.data(), chunk.size(), &s);
            sent += chunk;
        }
        ASSERT_TRUE(output_stalled(&s));
        give_up_output(&s);
        EXPECT_FALSE(output_stalled(&s));
        // The sink is still not being read, so these six bytes must be accounted for too, whether
        // taken or not.
        do_output("later\n", 6, &s);
        sent += "later\n";
        long long to = now_usecs();

        std::string out = sink.take();
        bool line_start = true;
        std::string taken = stamps ? strip_stamps_of_a_prefix(out, &line_start, from, to) : out;
        EXPECT_GT(s.backlog.untaken, 0);
        EXPECT_EQ(taken.size() + static_cast<size_t>(s.backlog.untaken), sent.size());
        // What arrived has to be an unbroken beginning of what was sent. A later line that slipped
        // in behind the gap would fail here even if the count came out right.
        EXPECT_EQ(sent.compare(0, taken.size(), taken), 0);
    }
}

} // namespace

// sd-daemon(3) prefixes: "<N>" with one digit from 0 to 7, nothing else.
TEST(OutputRelay, SyslogLevelPrefix)
{
    // The prefix counts only at the very first byte, so a space or newline before it gives -1, and
    // so do two digits or a digit above 7. What follows the bracket does not matter: "<3>>" is
    // level 3.
    const std::pair<std::string, int> cases[] = {
        {"<0>emerg", 0}, {"<3>err", 3},   {"<7>", 7},      {"<7>\n", 7},   {"<8>eight", -1}, {"<9>", -1},
        {"<3", -1},      {"<3 >x", -1},   {"3>x", -1},     {"", -1},       {"<", -1},        {"<<3>", -1},
        {" <3>x", -1},   {"<-1>x", -1},   {"<10>x", -1},   {"<a>x", -1},   {"<3>>", 3},      {"\n<3>", -1},
    };
    for (const auto &[text, level] : cases)
        EXPECT_EQ(syslog_level_of(text.data(), text.size()), level) << text;
    // Only the bytes given count.
    EXPECT_EQ(syslog_level_of("<3>", 2), -1);
}
