// procward's exit statuses, one place for all of them.
#pragma once

constexpr int STATUS_OK = 0;                 // -h; the invoker once the detach succeeded
constexpr int STATUS_FAILURE = 1;            // usage errors, run-time failures, every end of a detached supervisor
constexpr int STATUS_PIDFILE_ERROR = 2;      // a pidfile cannot be opened
constexpr int STATUS_PIDFILE_LOCKED = 3;     // a pidfile is locked by a running process
constexpr int STATUS_BAD_PRIORITY = 4;       // -s name not in its table
constexpr int STATUS_BAD_FACILITY = 5;       // -l name not in its table
constexpr int STATUS_BAD_VALUE = 6;          // -C, -m, -M, -R values; -x without -p
constexpr int STATUS_OUTPUT_FILE_ERROR = 7;  // the output file cannot be opened
constexpr int STATUS_NOT_READY = 8;          // --ready: the first run could not be started or was not ready

// --query answers as an init script's status action does (LSB), its usage
// faults included: to such a script any other status would mean a state.
constexpr int STATUS_QUERY_RUNNING = 0;      // the pidfile is locked
constexpr int STATUS_QUERY_STALE = 1;        // the pidfile is there and nobody holds its lock
constexpr int STATUS_QUERY_DOWN = 3;         // no pidfile
constexpr int STATUS_QUERY_UNKNOWN = 4;      // nothing can be told; every usage fault with --query
