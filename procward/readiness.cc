#include "procward/readiness.h"

#include "host/event_queue.h"
#include "host/notify_socket.h"
#include "procward/events.h"
#include "procward/exit_status.h"
#include "procward/restart_policy.h"
#include "procward/supervisor_state.h"

#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t NS_PER_MS = 1000000;

// What the supervisor writes to the invoker: this byte alone once the first
// run is ready, or FAILED and the line to print.
constexpr char REPORT_READY = 'R';
constexpr char REPORT_FAILED = 'F';

// A datagram of the notify protocol is at most this long; the rest of a
// longer one is dropped.
constexpr size_t NOTIFY_DATAGRAM_MAX = 4096;

bool starts_with(const char *line, size_t len, const char *prefix, size_t *value_at)
{
    size_t n = strlen(prefix);
    if (len < n || memcmp(line, prefix, n) != 0)
        return false;
    *value_at = n;
    return true;
}

// Microseconds as decimal digits alone; -1 for anything else, or for a
// value that nanoseconds on the monotonic clock cannot hold.
int64_t parse_usec(const char *text, size_t len)
{
    if (len == 0)
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        if (value > (INT64_MAX / 1000 - (text[i] - '0')) / 10)
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void close_source(struct readiness *ready)
{
    if (ready->source_fd >= 0)
        close(ready->source_fd);
    ready->source_fd = -1;
}

void arm_deadline(struct supervisor_state *state, int64_t now)
{
    int64_t left = state->ready.deadline_ns - now;
    arm_timer_ms(state, READY_TIMER, left <= 0 ? 0 : (left + NS_PER_MS - 1) / NS_PER_MS);
}

// Ends the wait, whatever its outcome: the timer goes, and the source with
// it but for the notify socket of a run that is ready, which goes on taking
// the command's datagrams.
void end_wait(struct supervisor_state *state, bool ready)
{
    struct readiness *r = &state->ready;
    r->awaited = false;
    if (r->timeout_secs > 0)
        disarm_timer(state, READY_TIMER);
    if (!ready || r->how != READY_NOTIFY)
        close_source(r);
}

int reached(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    end_wait(state, true);
    if (r->report_fd >= 0) {
        (void)!write(r->report_fd, &REPORT_READY, 1);
        close(r->report_fd);
        r->report_fd = -1;
    }
    if (r->status[0] != '\0')
        tell_manager(state, "READY=1\nSTATUS=%s", r->status);
    else
        tell_manager(state, "READY=1\nSTATUS=running, pid %d", static_cast<int>(state->child_pid));
    return READY_REACHED;
}

// The first run is given up on: the supervisor is to end without a restart,
// and the line saying why goes to the invoker, or in the foreground to the
// supervisor's standard error. The invoker's pipe stays open until the
// supervisor ends, so that the invoker returns only once the pidfiles are
// gone and a new start can take them.
int given_up(struct supervisor_state *state, int outcome, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

int given_up(struct supervisor_state *state, int outcome, const char *format, ...)
{
    struct readiness *r = &state->ready;
    char line[READY_REPORT_MAX];
    line[0] = REPORT_FAILED;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + 1, sizeof line - 1, format, args);
    va_end(args);
    size_t len = n < 0 ? 1 : 1 + static_cast<size_t>(n);
    if (r->status[0] != '\0' && len < sizeof line)
        snprintf(line + len, sizeof line - len, "; last status: %s", r->status);
    len = strnlen(line, sizeof line);

    end_wait(state, false);
    r->failed = true;
    end_restarts(state);
    if (r->report_fd >= 0)
        (void)!write(r->report_fd, line, len);
    else
        warnx("%s", line + 1);
    tell_manager(state, "STATUS=%s", line + 1);
    return outcome;
}

void keep_status(struct supervisor_state *state, const char *status, size_t len)
{
    struct readiness *r = &state->ready;
    if (len >= sizeof r->status)
        len = sizeof r->status - 1;
    memcpy(r->status, status, len);
    r->status[len] = '\0';
    tell_manager(state, "STATUS=%s", r->status);
}

// As sd_notify(3) has it: the next word is due within usec of this one's
// arrival, and the deadline already set still holds; it never comes sooner.
void extend_deadline(struct supervisor_state *state, int64_t usec)
{
    struct readiness *r = &state->ready;
    if (!r->awaited || r->timeout_secs == 0)
        return;
    int64_t now = monotonic_ns();
    int64_t ns = usec * 1000;
    int64_t due = now > INT64_MAX - ns ? INT64_MAX : now + ns;
    if (due <= r->deadline_ns)
        return;
    r->deadline_ns = due;
    arm_deadline(state, now);
}

// Every datagram waiting on the socket; only those of the command's user or
// root count.
int notify_input(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    char datagram[NOTIFY_DATAGRAM_MAX];
    bool ready = false;
    for (;;) {
        struct notify_sender sender;
        ssize_t n = notify_receive(r->source_fd, datagram, sizeof datagram, &sender);
        if (n < 0)
            break;
        if (sender.uid != 0 && sender.uid != r->command_uid)
            continue;
        struct notify_message message;
        parse_notify_message(datagram, static_cast<size_t>(n), &message);
        if (message.status != nullptr)
            keep_status(state, message.status, message.status_len);
        if (message.extend_usec >= 0) {
            extend_deadline(state, message.extend_usec);
            tell_manager(state, "EXTEND_TIMEOUT_USEC=%lld", static_cast<long long>(message.extend_usec));
        }
        ready = ready || message.ready;
    }
    return ready && r->awaited ? reached(state) : READY_WAITING;
}

// The pipe of --ready=exec: its end of file is the exec; what the child
// wrote before its end is why the command could not be started.
int exec_input(struct supervisor_state *state)
{
    char why[READY_REPORT_MAX];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(state->ready.source_fd, why + got, sizeof why - 1 - got);
        if (n == -1 && errno == EINTR)
            continue;
        // The child writes its line at once, and its end follows.
        if (n == -1 && got == 0)
            return READY_WAITING;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == sizeof why - 1)
            break;
    }
    if (got == 0)
        return reached(state);
    why[got] = '\0';
    return given_up(state, READY_NOT_STARTED, "%s", why);
}

// The pipe of --ready=fd:N: ready at the first newline.
int fd_input(struct supervisor_state *state)
{
    char buf[256];
    for (;;) {
        ssize_t n = read(state->ready.source_fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return READY_WAITING;
        if (n == 0)
            return given_up(state, READY_GIVEN_UP, "fd %d closed before the command was ready",
                            state->ready.fd_number);
        if (memchr(buf, '\n', static_cast<size_t>(n)) != nullptr)
            return reached(state);
    }
}

// What the invoker has read of the supervisor's report; over at READY or at
// the end of file, which after a failure comes only with the supervisor's
// end.
struct invoker_report {
    char text[READY_REPORT_MAX];
    size_t got;
    bool over;
};

constexpr int INVOKER_SIGNALS[] = {SIGTERM, SIGINT, SIGCHLD};

// One read of the report; what does not fit is read and dropped.
void read_report(int fd, struct invoker_report *report)
{
    char rest[64];
    bool full = report->got == sizeof report->text - 1;
    ssize_t n = full ? read(fd, rest, sizeof rest)
                     : read(fd, report->text + report->got, sizeof report->text - 1 - report->got);
    if (n == -1 && errno == EINTR)
        return;
    if (n <= 0) {
        report->over = true;
        return;
    }
    if (!full)
        report->got += static_cast<size_t>(n);
    if (report->text[0] == REPORT_READY)
        report->over = true;
}

// The invoker's queue: the report, its stops, and SIGCHLD, the end of a
// supervisor it asked to stop. SIGTERM has been blocked and ignored since
// the start, so it is kept for the queue; a SIGINT that procward was started
// with ignored stays so, as for a foreground supervisor. -1 when there is
// no queue.
int invoker_queue(int report_fd)
{
    int kq = kqueuex(KQUEUE_CLOEXEC);
    if (kq == -1)
        return -1;
    struct kevent changes[4] = {};
    int n = 0;
    changes[n].ident = static_cast<uintptr_t>(report_fd);
    changes[n++].filter = EVFILT_READ;
    struct sigaction inherited;
    bool interrupt_ignored = sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
    for (int sig : INVOKER_SIGNALS) {
        if (sig == SIGINT && interrupt_ignored)
            continue;
        changes[n].ident = static_cast<uintptr_t>(sig);
        changes[n++].filter = EVFILT_SIGNAL;
    }
    for (int i = 0; i < n; i++)
        changes[i].flags = EV_ADD;
    if (kevent(kq, changes, n, nullptr, 0, nullptr) == -1) {
        close(kq);
        return -1;
    }
    return kq;
}

} // namespace

void parse_notify_message(const char *msg, size_t len, struct notify_message *out)
{
    *out = {false, nullptr, 0, -1};
    for (size_t at = 0; at < len;) {
        const char *line = msg + at;
        const char *end = static_cast<const char *>(memchr(line, '\n', len - at));
        size_t line_len = end != nullptr ? static_cast<size_t>(end - line) : len - at;
        at += line_len + 1;
        size_t value;
        if (starts_with(line, line_len, "READY=", &value)) {
            out->ready = line_len - value == 1 && line[value] == '1';
        } else if (starts_with(line, line_len, "STATUS=", &value)) {
            out->status = line + value;
            out->status_len = line_len - value;
        } else if (starts_with(line, line_len, "EXTEND_TIMEOUT_USEC=", &value)) {
            out->extend_usec = parse_usec(line + value, line_len - value);
        }
    }
}

bool ready_start_up(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    if (r->how == READY_NONE)
        return true;
    r->awaited = true;
    r->command_uid = getuid();
    if (state->user != nullptr) {
        struct passwd *pw = getpwnam(state->user);
        if (pw != nullptr)
            r->command_uid = pw->pw_uid;
    }
    if (state->foreground) {
        const char *manager = getenv("NOTIFY_SOCKET");
        if (manager != nullptr && manager[0] != '\0')
            r->manager_socket = manager;
        // The string stays where it is: only environ forgets it.
        unsetenv("NOTIFY_SOCKET");
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1)
        return false;
    r->invoker_fd = fds[0];
    r->report_fd = fds[1];
    return true;
}

int ready_wait_in_invoker(struct supervisor_state *state, pid_t supervisor)
{
    struct readiness *r = &state->ready;
    if (r->invoker_fd < 0)
        return STATUS_OK;
    close(r->report_fd);
    int kq = invoker_queue(r->invoker_fd);
    struct invoker_report report = {};
    bool supervisor_gone = false;
    while (!report.over || (r->invoker_signal != 0 && !supervisor_gone)) {
        struct kevent event = {};
        // Without a queue the read waits alone, as deaf as it must then be.
        event.filter = EVFILT_READ;
        if (kq >= 0 && kevent(kq, nullptr, 0, &event, 1, nullptr) != 1)
            continue;
        if (event.filter == EVFILT_SIGNAL) {
            if (event.ident != SIGCHLD && r->invoker_signal == 0) {
                r->invoker_signal = static_cast<int>(event.ident);
                kill(supervisor, SIGTERM);
            }
        } else if (!report.over) {
            read_report(r->invoker_fd, &report);
        }
        if (r->invoker_signal != 0 && !supervisor_gone) {
            pid_t ended = waitpid(supervisor, nullptr, WNOHANG);
            supervisor_gone = ended == supervisor || (ended == -1 && errno == ECHILD);
        }
    }
    if (report.got > 0 && report.text[0] == REPORT_READY)
        return STATUS_OK;
    if (report.got > 1 && report.text[0] == REPORT_FAILED)
        warnx("%.*s", static_cast<int>(report.got - 1), report.text + 1);
    else
        warnx("the supervisor ended before the command was ready");
    return STATUS_NOT_READY;
}

void ready_detached(struct supervisor_state *state)
{
    if (state->ready.invoker_fd >= 0)
        close(state->ready.invoker_fd);
    state->ready.invoker_fd = -1;
}

void ready_before_fork(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    if (!r->awaited)
        return;
    if (r->how == READY_NOTIFY) {
        if (r->source_fd < 0) {
            r->source_fd = notify_listen(r->notify_name, sizeof r->notify_name);
            if (r->source_fd == -1)
                err(STATUS_FAILURE, "notify socket");
        }
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1)
        err(STATUS_FAILURE, "pipe");
    // Read until empty at each event: never waits for the child.
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) == -1)
        err(STATUS_FAILURE, "fcntl");
    r->source_fd = fds[0];
    r->child_fd = fds[1];
}

bool ready_after_fork(struct supervisor_state *state, bool forked)
{
    struct readiness *r = &state->ready;
    // Once the child has it, the pipe's end is the child's alone: an exec,
    // or the command's end, closes the last writer.
    if (r->child_fd >= 0)
        close(r->child_fd);
    r->child_fd = -1;
    if (!r->awaited)
        return false;
    if (!forked) {
        given_up(state, READY_NOT_STARTED, "the command could not be forked");
        return false;
    }
    watch_readable(state, r->source_fd, true);
    if (r->timeout_secs > 0) {
        r->deadline_ns = state->run_started_ns + static_cast<int64_t>(r->timeout_secs) * NS_PER_SEC;
        arm_deadline(state, monotonic_ns());
    }
    return true;
}

void ready_before_exec(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    if (r->how == READY_NOTIFY && r->source_fd >= 0) {
        setenv("NOTIFY_SOCKET", r->notify_name, 1);
    } else if (r->how == READY_FD) {
        int fd = r->child_fd;
        // Later runs write their line where it does no harm: a closed
        // descriptor would be taken by the command's next open.
        if (!r->awaited)
            fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd == r->fd_number ? fcntl(fd, F_SETFD, 0) == -1 : dup2(fd, r->fd_number) == -1)
            err(STATUS_FAILURE, "fd %d", r->fd_number);
    }
}

void ready_exec_failed(const struct supervisor_state *state, const char *why)
{
    if (state->ready.how == READY_EXEC && state->ready.child_fd >= 0)
        (void)!write(state->ready.child_fd, why, strlen(why));
}

int ready_input(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    if (r->source_fd < 0)
        return READY_WAITING;
    if (r->how == READY_NOTIFY)
        return notify_input(state);
    if (!r->awaited)
        return READY_WAITING;
    return r->how == READY_EXEC ? exec_input(state) : fd_input(state);
}

int ready_deadline(struct supervisor_state *state)
{
    struct readiness *r = &state->ready;
    if (!r->awaited)
        return READY_WAITING;
    int64_t now = monotonic_ns();
    if (now < r->deadline_ns) {
        arm_deadline(state, now);
        return READY_WAITING;
    }
    int64_t waited = r->deadline_ns - state->run_started_ns;
    return given_up(state, READY_GIVEN_UP, "the command was not ready within %lld s",
                    static_cast<long long>((waited + NS_PER_SEC / 2) / NS_PER_SEC));
}

int ready_child_ended(struct supervisor_state *state)
{
    int outcome = ready_input(state);
    if (!state->ready.awaited)
        return outcome;
    char end[32];
    describe_child_end(state, end, sizeof end);
    return given_up(state, READY_GIVEN_UP, "the command ended before it was ready: %s", end);
}

void ready_stopped(struct supervisor_state *state)
{
    if (!state->ready.awaited)
        return;
    // The invoker must hear of it; in the foreground a stop is a stop, and
    // ends as any other.
    if (state->ready.report_fd >= 0)
        given_up(state, READY_GIVEN_UP, "stopped before the command was ready");
    else
        end_wait(state, false);
}

void tell_manager(const struct supervisor_state *state, const char *format, ...)
{
    if (state->ready.manager_socket == nullptr)
        return;
    char message[READY_REPORT_MAX + 16];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
    // A manager that is gone or full cannot be helped: the service runs on.
    (void)notify_send(state->ready.manager_socket, message, len);
}

void tell_manager_stopping(struct supervisor_state *state)
{
    if (state->ready.manager_told_stopping)
        return;
    state->ready.manager_told_stopping = true;
    tell_manager(state, "STOPPING=1");
}
