// The readiness record of --ready and --ready-timeout: how the first run's
// readiness is told, and what is known and told of it.
#pragma once

#include "host/notify_socket.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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
