// --ready: the wait for the first run of the command to say that it is
// ready, and what is told of it: to the invoker waiting for its detached
// supervisor, and in the foreground to a service manager that set
// NOTIFY_SOCKET.
//
// The wait is the supervisor's phase MODE_STARTING, from the fork of the
// first run until it is ready or is given up; its source is one event of the
// queue (a pipe, or procward's notify socket) and READY_TIMER its deadline.
// Later runs are not waited for.
#pragma once

#include "host/notify_socket.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct supervisor_state;

// How the command says it is ready.
constexpr int READY_NONE = 0;
constexpr int READY_EXEC = 1;   // executed: a close-on-exec pipe closed by the exec
constexpr int READY_FD = 2;     // a line written to descriptor fd_number
constexpr int READY_NOTIFY = 3; // READY=1 on NOTIFY_SOCKET

constexpr int READY_FD_MIN = 3;
constexpr int READY_FD_MAX = 1023;

// Room for the command's last STATUS= and for one line of a report.
constexpr size_t READY_STATUS_MAX = 128;
constexpr size_t READY_REPORT_MAX = 320;

struct readiness {
    int how;
    int fd_number;
    int timeout_secs; // 0: no limit
    // The current run is the first and has not been found ready yet; the
    // child's copy tells it to set up the source before its exec.
    bool awaited;
    // The first run was given up on: the supervisor stops what it started
    // and ends (with --foreground, with STATUS_NOT_READY).
    bool failed;
    // The supervisor's end of the source (the pipe's read end, or the notify
    // socket, which stays for the supervisor's life), -1 when none; the
    // child's end of the pipe, held only from its creation to the fork.
    int source_fd;
    int child_fd;
    // The pipe to the invoker, who waits for the outcome of the first run:
    // the supervisor's end, -1 when nobody waits (no --ready, --foreground,
    // or told that the run is ready), and the invoker's end until the
    // detach.
    int report_fd;
    int invoker_fd;
    // The stop (SIGTERM, SIGINT) the invoker took while it waited, 0 when
    // none: it asked the supervisor to stop the start, and ends by it.
    int invoker_signal;
    int64_t deadline_ns;
    // Whose datagrams count on the notify socket, besides root's: the user
    // the command runs as.
    uid_t command_uid;
    char notify_name[NOTIFY_NAME_MAX];
    char status[READY_STATUS_MAX];
    // In the foreground, the NOTIFY_SOCKET of the manager procward reports
    // to (the command never sees it), null when there is none; whether
    // STOPPING=1 went out.
    const char *manager_socket;
    bool manager_told_stopping;
};

// What a datagram of the notify protocol says: newline-separated
// assignments, of which these count; a later one wins over an earlier one.
struct notify_message {
    bool ready;              // READY=1
    const char *status;      // STATUS=, not NUL-terminated; null when none
    size_t status_len;
    int64_t extend_usec;     // EXTEND_TIMEOUT_USEC=, -1 when none or not a number
};

// Parses one datagram of `len` bytes (not NUL-terminated).
void parse_notify_message(const char *msg, size_t len, struct notify_message *out);

// Before the detach: notes the user the command will run as; in the
// foreground, takes NOTIFY_SOCKET of a manager away from the environment
// (the command must never report to it); when detached, makes the pipe to
// the invoker. False with errno when the pipe cannot be made.
bool ready_start_up(struct supervisor_state *state);

// In the detached supervisor: closes the invoker's end of the pipe.
void ready_detached(struct supervisor_state *state);

// In the invoking process, once the detached supervisor exists: waits for
// the outcome of the first run and returns the invoker's status, STATUS_OK
// or STATUS_NOT_READY after one line on standard error saying why. Without
// --ready, STATUS_OK at once. A SIGTERM or SIGINT meanwhile (one procward
// was not started with ignored) is sent on to the supervisor as SIGTERM, a
// stop of the start; the wait then lasts until the supervisor has ended,
// and invoker_signal names the signal taken.
int ready_wait_in_invoker(struct supervisor_state *state, pid_t supervisor);

// In the supervisor: ready_before_fork makes the source of the first run;
// ready_after_fork closes the child's end and, when the fork succeeded,
// watches the source and arms the deadline (true: the phase MODE_STARTING
// begins). A failed fork of the first run gives it up.
void ready_before_fork(struct supervisor_state *state);
bool ready_after_fork(struct supervisor_state *state, bool forked);

// In the child, the last step before the exec: the command's end of the
// source on descriptor fd_number (/dev/null there in later runs), and
// NOTIFY_SOCKET naming procward's socket.
void ready_before_exec(struct supervisor_state *state);

// In the child, when the command cannot be started: with READY_EXEC, the
// line saying why goes to the supervisor through the pipe.
void ready_exec_failed(const struct supervisor_state *state, const char *why);

// Outcomes of a look at the source.
constexpr int READY_WAITING = 0;
constexpr int READY_REACHED = 1;
constexpr int READY_GIVEN_UP = 2;       // the child is to be stopped
constexpr int READY_NOT_STARTED = 3;    // the command could not be executed: the child ends by itself

// The source has something: reads it and says what came of it. In the
// other phases, only the notify socket has something, which is read (a
// STATUS= kept and passed on to the manager, a passed descriptor closed).
int ready_input(struct supervisor_state *state);

// The deadline was reached: moved by EXTEND_TIMEOUT_USEC, or the first run
// is given up on.
int ready_deadline(struct supervisor_state *state);

// The first run ended while it was awaited: what the source holds still
// counts; otherwise it is given up on.
int ready_child_ended(struct supervisor_state *state);

// A stop came while the first run was awaited: given up on, as the invoker
// is told; in the foreground the wait just ends.
void ready_stopped(struct supervisor_state *state);

// To the manager, when there is one: one datagram, printf-style.
void tell_manager(const struct supervisor_state *state, const char *format, ...) __attribute__((format(printf, 2, 3)));

// STOPPING=1, once.
void tell_manager_stopping(struct supervisor_state *state);
