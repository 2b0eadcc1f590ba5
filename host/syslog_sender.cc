/*
 * Sends log records to the local syslog socket over one connection shared by the whole process.
 * The tag, facility, socket type and descriptor are plain globals without a lock, so calls must
 * not overlap between threads. syslog_send builds a record as a list of pieces, connects if there
 * is no socket, and hands the pieces to send_record, which leaves reconnecting to its caller.
 */
#include "host/syslog_sender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *syslog_socket_path = "/dev/log";

namespace {

constexpr const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char *log_tag = "";
int log_facility = LOG_USER;
// Once a server has refused a datagram, the stream stays the first choice,
// as in glibc.
int log_type = SOCK_DGRAM;
int log_fd = -1;

void disconnect()
{
    if (log_fd != -1) {
        close(log_fd);
        log_fd = -1;
    }
}

bool connect_server()
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the length less one keep the path terminated; a longer path is cut.
    strncpy(addr.sun_path, syslog_socket_path, sizeof(addr.sun_path) - 1);

    for (int attempt = 0; attempt < 2; attempt++) {
        log_fd = socket(AF_UNIX, log_type | SOCK_CLOEXEC, 0);
        if (log_fd == -1)
            return false;
        if (connect(log_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0)
            return true;
        int connect_errno = errno;
        disconnect();
        if (connect_errno != EPROTOTYPE)
            return false;
        // The switch goes both ways and outlives this call through log_type, so a server that
        // changes its socket type is found again on the second attempt.
        log_type = log_type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
    return false;
}

bool send_record(struct iovec *parts, int count)
{
    struct msghdr message = {};
    message.msg_iov = parts;
    // The last piece is the NUL that ends a record on a stream. A datagram has its own boundary,
    // so four of the five pieces go out.
    message.msg_iovlen = static_cast<size_t>(log_type == SOCK_STREAM ? count : count - 1);
    return log_fd != -1 && sendmsg(log_fd, &message, MSG_NOSIGNAL) != -1;
}

} // namespace

size_t syslog_format_prefix(char *out, int pri, const struct tm *tm)
{
    int n;
    if (tm == nullptr)
        n = snprintf(out, SYSLOG_PREFIX_MAX, "<%d>: ", pri);
    else
        n = snprintf(out, SYSLOG_PREFIX_MAX, "<%d>%s %2d %02d:%02d:%02d ", pri, MONTHS[tm->tm_mon % 12],
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void syslog_open(const char *tag, int facility)
{
    log_tag = tag;
    if ((facility & ~LOG_FACMASK) == 0)
        log_facility = facility;
    disconnect();
    (void)connect_server();
}

void syslog_send(int priority, const char *msg, size_t len)
{
    int saved_errno = errno;
    int pri = priority & (LOG_PRIMASK | LOG_FACMASK);
    // A facility given with the priority wins over the default one: LOG_ERR (3) alone becomes 11
    // with LOG_USER (8).
    if ((pri & LOG_FACMASK) == 0)
        pri |= log_facility;

    time_t now = time(nullptr);
    struct tm local;
    const struct tm *tm = localtime_r(&now, &local);

    char prefix[SYSLOG_PREFIX_MAX];
    size_t prefix_len = syslog_format_prefix(prefix, pri, tm);
    char pid_part[sizeof("[-2147483648]: ")];
    int pid_len = tm != nullptr ? snprintf(pid_part, sizeof(pid_part), "[%d]: ", static_cast<int>(getpid())) : 0;
    char nul = '\0';

    // The tag and the pid belong to the timestamped form only, as in glibc.
    struct iovec parts[] = {
        {prefix, prefix_len},
        {const_cast<char *>(log_tag), tm != nullptr ? strlen(log_tag) : 0},
        {pid_part, static_cast<size_t>(pid_len < 0 ? 0 : pid_len)},
        {const_cast<char *>(msg), len},
        {&nul, 1},
    };
    constexpr int PARTS = sizeof(parts) / sizeof(parts[0]);

    if (log_fd == -1)
        (void)connect_server();
    if (!send_record(parts, PARTS)) {
        if (log_fd != -1) {
            disconnect();
            (void)connect_server();
        }
        // If the reconnect failed, log_fd is -1 and send_record fails without a system call.
        if (!send_record(parts, PARTS))
            disconnect();
    }
    errno = saved_errno;
}

void syslog_close()
{
    disconnect();
}
