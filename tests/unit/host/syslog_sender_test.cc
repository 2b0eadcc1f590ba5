/*
 * Tests the syslog sender against Unix sockets that the tests serve themselves. The fixture points
 * syslog_socket_path at a socket in a scratch directory, Server receives there, and expect_record
 * checks the stamp, tag, pid and message of what came. The sender keeps its connection and
 * settings between calls, so the fixture closes it after each test. The last test sends the same
 * message through glibc and through the sender, in a child with its own /dev, and compares the
 * bytes.
 */
#include "host/syslog_sender.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

#include "tests/unit/test_support.h"

namespace {

// The length comes from syslog_format_prefix, so nothing here depends on a NUL at the end of out.
std::string prefix(int pri, const struct tm *tm)
{
    char out[SYSLOG_PREFIX_MAX];
    return std::string(out, syslog_format_prefix(out, pri, tm));
}

// Months count from 0 as in struct tm, so 2 is March. The fields left at zero, such as the year,
// do not show in a prefix.
struct tm moment(int mon, int mday, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

TEST(SyslogFormatPrefix, AsGlibcsFormat)
{
    // A one-digit day is padded with a space and not a zero, and second 60 has to come through
    // unchanged. Without a time the prefix is the priority and ": " alone.
    struct tm march = moment(2, 5, 7, 8, 9);
    struct tm leap_second = moment(11, 31, 23, 59, 60);
    EXPECT_EQ(prefix(29, &march), "<29>Mar  5 07:08:09 ");
    EXPECT_EQ(prefix(191, &leap_second), "<191>Dec 31 23:59:60 ");
    EXPECT_EQ(prefix(0, nullptr), "<0>: ");
}

// A server socket at a path of the test's own, and syslog_socket_path on it.
class Server {
public:
    explicit Server(int type, const std::string &path) : path_(path)
    {
        // bind fails on a path that exists, so a socket file left there has to go first.
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
        if (type == SOCK_STREAM)
            EXPECT_EQ(listen(fd_, 4), 0);
        // A record that never comes then fails the test after ten seconds instead of hanging it.
        struct timeval limit = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    // With the path gone a sender can no longer connect, which the reconnect test relies on; the
    // fixture also needs its directory empty for rmdir.
    ~Server()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    // One recv takes exactly one record, as datagrams keep their borders. "(none)" stands for an
    // error or a timeout.
    std::string datagram() const
    {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
    }
    int accept_client() const
    {
        int client = accept(fd_, nullptr, nullptr);
        struct timeval limit = {10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return client;
    }

private:
    std::string path_;
    int fd_;
};

// Up to and with the NUL that ends a record on a stream.
std::string stream_record(int client)
{
    // Read byte by byte, so that nothing of the next record is taken off the stream. On a timeout
    // or a closed peer the result lacks its NUL, and the comparison fails.
    std::string out;
    char c;
    while (recv(client, &c, 1, 0) == 1) {
        out += c;
        if (c == '\0')
            break;
    }
    return out;
}

class SyslogSender : public testing::Test {
protected:
    void SetUp() override
    {
        char dir_template[] = "/tmp/procward-syslog.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        path_ = dir_ + "/log";
        // Points into path_, so TearDown has to set another path before the fixture goes.
        syslog_socket_path = path_.c_str();
    }
    void TearDown() override
    {
        syslog_close();
        syslog_socket_path = "/dev/log";
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" with this process's pid.
void expect_record(const std::string &record, int pri, const std::string &tag, const std::string &message)
{
    // The match must begin at the first byte. What follows the stamp is compared as a whole, so
    // newlines and NULs in the message count too.
    static const std::regex stamp("<(\\d+)>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(record, m, stamp, std::regex_constants::match_continuous)) << record;
    EXPECT_EQ(std::stoi(m[1]), pri);
    EXPECT_EQ(record.substr(static_cast<size_t>(m.length(0))),
              tag + "[" + std::to_string(getpid()) + "]: " + message);
}

TEST_F(SyslogSender, SendsWholeRecordsAsDatagrams)
{
    Server server(SOCK_DGRAM, path_);
    syslog_open("tag", LOG_DAEMON);
    syslog_send(LOG_NOTICE, "hello\n", 6);
    expect_record(server.datagram(), LOG_DAEMON | LOG_NOTICE, "tag", "hello\n");

    // Longer than musl sends, a NUL inside: as given, nothing cut.
    std::string tag(100, 't');
    // 4094 bytes: the explicit length 4 keeps the NUL and what follows it, where a plain literal
    // would end at once.
    std::string message = std::string(4090, 'm') + std::string("\0x\n\n", 4);
    syslog_open(tag.c_str(), LOG_LOCAL7);
    // A value the socket calls would not set, to show that sending leaves errno as it was.
    errno = EDOM;
    syslog_send(LOG_ERR, message.data(), message.size());
    EXPECT_EQ(errno, EDOM);
    expect_record(server.datagram(), LOG_LOCAL7 | LOG_ERR, tag, message);

    // A facility outside the mask keeps the one before.
    syslog_open("tag", 0x7fff);
    // The new tag is taken although the facility is not: the record below carries "tag" with
    // LOG_LOCAL7.
    syslog_send(LOG_INFO, "x", 1);
    expect_record(server.datagram(), LOG_LOCAL7 | LOG_INFO, "tag", "x");
}

TEST_F(SyslogSender, EndsEachRecordWithANulOnAStream)
{
    Server server(SOCK_STREAM, path_);
    syslog_open("tag", LOG_USER);
    // Accepting before anything is sent works only because syslog_open connects at once.
    int client = server.accept_client();
    ASSERT_GE(client, 0);
    syslog_send(LOG_WARNING, "one\n", 4);
    syslog_send(LOG_WARNING, "two", 3);
    // The lengths 5 and 4 count the closing NUL, which stream_record keeps.
    expect_record(stream_record(client), LOG_USER | LOG_WARNING, "tag", std::string("one\n\0", 5));
    expect_record(stream_record(client), LOG_USER | LOG_WARNING, "tag", std::string("two\0", 4));
    close(client);
}

TEST_F(SyslogSender, ReconnectsOnceAndThenDrops)
{
    {
        Server first(SOCK_DGRAM, path_);
        syslog_open("tag", LOG_USER);
    }
    // Gone and back: the failed send reconnects and sends again.
    {
        Server second(SOCK_DGRAM, path_);
        syslog_send(LOG_INFO, "again", 5);
        expect_record(second.datagram(), LOG_USER | LOG_INFO, "tag", "again");
    }
    // Gone: dropped, errno kept, no signal.
    errno = EDOM;
    syslog_send(LOG_INFO, "lost", 4);
    EXPECT_EQ(errno, EDOM);
    // Back: the next record connects afresh.
    Server third(SOCK_DGRAM, path_);
    syslog_send(LOG_INFO, "found", 5);
    expect_record(third.datagram(), LOG_USER | LOG_INFO, "tag", "found");
}

// glibc's syslog() sends only to /dev/log: a private mount namespace with a
// tmpfs over /dev lets the test receive what it sends, and compare.
std::pair<std::string, std::string> glibc_and_own_record(int type, const char *tag, const std::string &message)
{
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string out = "skip";
        // Needs the right to make a mount namespace; without it "skip" is reported. Making the
        // mounts private comes before the tmpfs, which would otherwise spread to the namespace
        // outside and cover its /dev.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0) {
            Server server(type, "/dev/log");
            syslog_socket_path = "/dev/log";
            // Both in the same second, or again.
            for (int attempt = 0; attempt < 5; attempt++) {
                time_t before = time(nullptr);
                // LOG_NDELAY makes glibc connect here and not at the first message, so the first
                // client accepted is glibc's and the second the sender's.
                openlog(tag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
                syslog_open(tag, LOG_DAEMON);
                int glibc_client = type == SOCK_STREAM ? server.accept_client() : -1;
                int own_client = type == SOCK_STREAM ? server.accept_client() : -1;
                syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
                // "%.*s" stops at a NUL, so the sender gets the length up to it: of
                // "before\0after\n" both send 6 bytes.
                syslog_send(LOG_NOTICE, message.data(), strnlen(message.data(), message.size()));
                std::string glibc_record = type == SOCK_STREAM ? stream_record(glibc_client) : server.datagram();
                std::string own_record = type == SOCK_STREAM ? stream_record(own_client) : server.datagram();
                closelog();
                syslog_close();
                close(glibc_client);
                close(own_client);
                // The stamps show whole seconds. If the second turned on the way the records could
                // differ for that alone, so the attempt is thrown away.
                if (time(nullptr) == before) {
                    // The length in front tells where the first record ends, since the records may
                    // hold any byte: 5:helloworld would split into "hello" and "world".
                    out = std::to_string(glibc_record.size()) + ":" + glibc_record + own_record;
                    break;
                }
            }
        }
        (void)!write(report[1], out.data(), out.size());
        // Leaves without the exit handlers and buffered output that the child shares with the test
        // program.
        _exit(0);
    }
    // While this end is open here, the read loop below would never see the end of the pipe.
    close(report[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(report[0]);
    waitpid(pid, nullptr, 0);
    // "skip" has no colon. In a report the first colon ends the length, whatever colons the
    // records hold.
    size_t colon = out.find(':');
    if (colon == std::string::npos)
        return {out, out};
    size_t glibc_len = std::stoul(out.substr(0, colon));
    return {out.substr(colon + 1, glibc_len), out.substr(colon + 1 + glibc_len)};
}

TEST(SyslogSenderAgainstGlibc, SameBytes)
{
    struct row {
        int type;
        const char *tag;
        std::string message;
    };
    std::string long_tag(200, 'T');
    const row rows[] = {
        {SOCK_DGRAM, "procward", "hello\n"},
        {SOCK_DGRAM, "", "two\nlines\n"},
        {SOCK_DGRAM, long_tag.c_str(), std::string(4095, 'x')},
        {SOCK_DGRAM, "nul", std::string("before\0after\n", 13)},
        {SOCK_STREAM, "procward", "%s %n 100%\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.type == SOCK_STREAM ? "stream " : "datagram ") << r.tag);
        auto [glibc_record, own_record] = glibc_and_own_record(r.type, r.tag, r.message);
        if (glibc_record == "skip")
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(own_record, glibc_record);
        // Catches two records that agree but were both cut short. Half is the bound because the
        // "nul" row rightly loses what follows its NUL: 6 of its 13 bytes are sent, plus the
        // prefix.
        EXPECT_GT(own_record.size(), r.message.size() / 2);
    }
}

} // namespace
