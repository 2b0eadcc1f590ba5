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

#include "procward/readiness_record.h"

#include "host/notify_socket.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct supervisor_state;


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
