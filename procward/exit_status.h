// procward's exit statuses, one place for all of them.
#pragma once

constexpr int EXIT_DETACHED = 0;          // -h; the invoker once the detach succeeded
constexpr int EXIT_FAILURE_STATUS = 1;    // usage errors, run-time failures, every end of the supervisor
constexpr int EXIT_PIDFILE_ERROR = 2;     // a pidfile cannot be opened
constexpr int EXIT_PIDFILE_LOCKED = 3;    // a pidfile is locked by a running process
constexpr int EXIT_BAD_PRIORITY = 4;      // -s name not in the table
constexpr int EXIT_BAD_FACILITY = 5;      // -l name not in the table
constexpr int EXIT_BAD_VALUE = 6;         // -C, -m, -M, -R values; -x without -p
constexpr int EXIT_OUTPUT_FILE_ERROR = 7; // the output file cannot be opened
