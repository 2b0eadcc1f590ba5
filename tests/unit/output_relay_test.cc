#include "procward/command_line.h"
#include "procward/output_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The messages waiting on a datagram socket, one per write() into its peer.
std::vector<std::string> messages(int fd)
{
    std::vector<std::string> out;
    char buf[LBUF_SIZE + 1];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        out.emplace_back(buf, static_cast<size_t>(n));
    return out;
}

// Chunks are observed through a datagram socket standing in for the output
// file: each write() of do_output arrives as one message.
struct Relay {
    supervisor_state state;
    int pipe_wr = -1;
    int sink_rd = -1;

    Relay()
    {
        init_supervisor_state(&state);
        int p[2], s[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, s), 0);
        int big = 1 << 20;
        setsockopt(s[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        state.pipe_rd = p[0];
        pipe_wr = p[1];
        state.output_file_fd = s[1];
        sink_rd = s[0];
        state.keep_stdio = 0;
    }

    ~Relay()
    {
        for (int fd : {state.pipe_rd, pipe_wr, state.output_file_fd, sink_rd})
            if (fd >= 0)
                close(fd);
    }

    void feed(const std::string &data)
    {
        ASSERT_EQ(write(pipe_wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    void end_of_file()
    {
        close(pipe_wr);
        pipe_wr = -1;
    }

    std::vector<std::string> chunks()
    {
        return messages(sink_rd);
    }
};

// One step: bytes written into the pipe (or its end), then one listen_child.
struct Step {
    std::string write;
    bool close = false;
    bool returns = true;
    std::vector<std::string> chunks = {};
    size_t pos = 0;
};

struct ChunkCase {
    const char *name;
    std::vector<Step> steps;
};

const std::string X4094(4094, 'x');
const std::string X4095(4095, 'x');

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
    for (size_t done = 0; done < 4094; done += 100) {
        size_t n = std::min<size_t>(100, 4094 - done);
        spread.steps.push_back({std::string(n, 's'), false, true, {}, done + n});
    }
    spread.steps.push_back({"\n", false, true, {std::string(4094, 's') + "\n"}, 0});
    cases.push_back(spread);
    return cases;
}

TEST(OutputRelay, ChunksAreCompleteLinesOrSpecifiedCuts)
{
    for (const auto &c : chunk_cases()) {
        SCOPED_TRACE(c.name);
        Relay relay;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (!step.write.empty())
                relay.feed(step.write);
            if (step.close)
                relay.end_of_file();
            EXPECT_EQ(listen_child(&relay.state), step.returns);
            EXPECT_EQ(relay.chunks(), step.chunks);
            EXPECT_EQ(relay.state.pos, step.pos);
            EXPECT_EQ(relay.state.line_buf[LBUF_SIZE - 1], '\0');
        }
    }
}

void on_alarm(int) {}

// Installs a SIGALRM handler without SA_RESTART and arms it, so that the
// next blocking call is interrupted.
struct Interrupt {
    struct sigaction old {};
    explicit Interrupt(long usec)
    {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old);
        struct itimerval it {};
        it.it_value.tv_usec = usec;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~Interrupt()
    {
        struct itimerval it {};
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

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
    relay.state.pipe_rd = rd;
    EXPECT_NE(err.find(": read: Bad file descriptor\n"), std::string::npos) << err;
    EXPECT_EQ(relay.state.pos, 3u);
}

// Redirects standard output into a datagram socket for the test's length.
struct CapturedStdout {
    int saved = dup(STDOUT_FILENO);
    int rd = -1;
    CapturedStdout()
    {
        int s[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, s);
        rd = s[0];
        dup2(s[1], STDOUT_FILENO);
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
    const std::string chunk("a\0b\nc\n", 6);
    Relay relay;
    do_output(chunk.data(), chunk.size(), &relay.state);
    EXPECT_EQ(relay.chunks(), std::vector<std::string>{chunk});

    CapturedStdout out;
    supervisor_state s;
    init_supervisor_state(&s);
    do_output(chunk.data(), chunk.size(), &s);
    EXPECT_EQ(out.chunks(), std::vector<std::string>{chunk});
}

TEST(OutputRelay, SinksAreChosenForEveryChunk)
{
    CapturedStdout out;
    Relay relay;
    supervisor_state &s = relay.state;

    s.keep_stdio = 1;
    do_output("to file\n", 8, &s); // a file is open: not on standard output
    EXPECT_EQ(relay.chunks(), std::vector<std::string>{"to file\n"});
    EXPECT_TRUE(out.chunks().empty());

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
    s.output_file_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(s.output_file_fd, 0);
    testing::internal::CaptureStderr();
    do_output("a\nb\n", 4, &s);
    std::string err = testing::internal::GetCapturedStderr();
    close(s.output_file_fd);
    EXPECT_EQ(err.substr(err.find(':')), ": write: No space left on device\n");
    EXPECT_TRUE(out.chunks().empty());
}

// Under a file size limit a write is cut at the limit; the rest of the chunk
// must be tried, and the error it then meets reported.
void write_past_the_size_limit(const char *path)
{
    struct rlimit limit = {1000, 1000};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    supervisor_state s;
    init_supervisor_state(&s);
    s.output_file_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const std::string chunk = std::string(4094, 'c') + "\n";
    do_output(chunk.data(), chunk.size(), &s);
    struct stat st;
    fstat(s.output_file_fd, &st);
    exit(st.st_size == 1000 ? 0 : 1);
}

TEST(OutputRelayDeathTest, ShortWritesAreContinued)
{
    std::string path = testing::TempDir() + "procward-short-write";
    EXPECT_EXIT(write_past_the_size_limit(path.c_str()), testing::ExitedWithCode(0),
                ": write: File too large\n$");
    unlink(path.c_str());
}

} // namespace
