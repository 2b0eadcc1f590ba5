// The one record of procward: all configuration and run-time state.
//
// main owns the single instance; every operation takes it by pointer as
// `state`. A forked child works on its own copy and only uses it to wire up
// its output and run the command.
#pragma once

#include "procward/log_stamp.h"
#include "procward/pipe_pump_record.h"
#include "procward/rotation_record.h"
#include "procward/readiness_record.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct pidfh;

constexpr size_t LBUF_SIZE = 4096;

// The syslog priority "none" names: with it no chunk becomes a syslog message.
constexpr int SYSLOG_PRIORITY_NONE = 16;

// The most restarts --restart-window keeps the instants of: -C's largest value.
constexpr int RESTART_WINDOW_MAX = 128;

// run_mode: exec-only, or the supervisor's phase. A cycle runs the child
// (supervising, then stopping after a SIGTERM), drains the pipe after its
// end, and is over once the child is gone; the restart wait follows.
constexpr int MODE_EXEC_ONLY = 0;
constexpr int MODE_SUPERVISING = 1;
constexpr int MODE_STOPPING = 2;
constexpr int MODE_CHILD_GONE = 3;
constexpr int MODE_DRAINING = 4;
constexpr int MODE_RESTART_WAIT = 5;
// With --ready: the first run, until it is ready or given up on.
constexpr int MODE_STARTING = 6;
// The restart wait is over without a restart: the supervisor ends.
constexpr int MODE_ENDING = 7;
constexpr int MODE_COUNT = 8;

// What the output file or standard output has not taken of a chunk, while
// the sink stalls: the chunk itself, so that its output (stamps included)
// can be made again and go on where the sink stopped taking it.
struct output_backlog {
    char chunk[LBUF_SIZE];
    // Where the chunk's bytes are: `chunk`, or for the chunks in a row of
    // one read of the flood buffer (longer than `chunk`) that buffer itself,
    // which the pipe is not read into while a backlog waits.
    const char *source;
    // Bytes of the chunk; 0 while nothing waits.
    size_t len;
    // The output is made again from this byte of the chunk, which begins a
    // line unless mid_line, and `done` bytes of it have been written.
    size_t from;
    size_t done;
    bool mid_line;
    // The write the sink broke off ends at this byte of the chunk: the
    // rotation rule let the file have all before it; what follows is held
    // to the rule again, piece by piece.
    size_t cleared;
    bool stamped;
    char stamp[LOG_STAMP_LEN];
    // The clock reading of the chunks, for the rotation rule; timed: it
    // was read.
    bool timed;
    struct timespec when;
    // The sink it waits for: the output file, or standard output. The
    // file's identity, so that a reopen can tell the same FIFO or
    // terminal from a new file.
    bool to_file;
    dev_t file_dev;
    ino_t file_ino;
    // The queue watches this descriptor for room, -1 when none.
    int watched_fd;
    // A stop's wait for a stalled sink: its timer is on the queue, its end
    // has passed, and once the sink was given up it gets nothing more.
    bool deadline_armed;
    bool deadline_passed;
    bool given_up;
    // Bytes of the child's output (stamps not counted) that the sink given
    // up never took.
    int64_t untaken;
};

struct supervisor_state {
    // Output not yet emitted: the start of a line whose newline has not come.
    // At most LBUF_SIZE - 1 bytes are held; the last byte stays 0.
    char line_buf[LBUF_SIZE];
    size_t pos;

    char **command_argv;
    const char *child_pidfile;
    const char *supervisor_pidfile;
    const char *output_file;
    const char *syslog_tag;
    const char *title;
    const char *user;

    struct pidfh *supervisor_pidfile_handle;
    struct pidfh *child_pidfile_handle;

    int run_mode;
    pid_t child_pid;
    int pipe_rd;
    int pipe_wr;
    int keep_workdir;
    int kq_fd;
    int restart_delay_secs;
    int output_mask;
    int syslog_priority;
    int syslog_facility;
    int keep_stdio;
    int output_file_fd;
    mode_t output_file_mode;
    bool restart_enabled;
    bool use_syslog;
    bool reopen_on_sighup;
    int restart_count;
    int restarts_done;

    // The directory procward was started from (close-on-exec), so that a
    // relative output file is reopened in the same place after the detach
    // has changed to /. -1 unless a relative output file is reopened on SIGHUP.
    int start_dir_fd;

    struct pipe_pump pump;
    // A SIGTERM came: no restart, and the pipe is not waited on for writers
    // that outlive the child.
    bool stop_requested;

    // --foreground: no detach, the invoking process supervises, and its end
    // carries the status of the child that ended last (as a shell gives it:
    // the exit status, or 128 + the signal number; 1 until a child ended).
    bool foreground;
    int last_child_status;
    // The signal that ended the last child, 0 when it exited.
    int last_child_signal;
    // The signal of a stop that came while no child ran (between runs, or
    // once the last had ended), 0 when none: the foreground supervisor then
    // ends by it, as a service without procward would have.
    int stop_signal;

    // The restart policy (--restart-on, --restart-backoff, --restart-stable,
    // --restart-window; 0 where not given): each run's fork and reaping on
    // the monotonic clock, the runs in a row that ended before they were
    // stable, and the instants the restarts of the window started.
    int restart_on;
    int restart_backoff_secs;
    int restart_stable_secs;
    int restart_window_secs;
    int64_t run_started_ns;
    int64_t run_ended_ns;
    int unstable_runs;
    int window_used;
    int64_t window_starts[RESTART_WINDOW_MAX];
    // In the foreground: the signals (bit 1 << sig) that interrupt the
    // supervisor, SIGINT and SIGQUIT unless procward was started with them
    // ignored. Sent by a terminal they are the user's stop; see dispatch.
    unsigned int interrupt_signals;
    // In the foreground with kill_group: the controlling terminal (-1 when
    // none), and whether the current child's group was handed it.
    int terminal_fd;
    bool terminal_handed;

    // Stopping for sure (--stop-timeout, --kill-group, --forward-signals).
    // SIGKILL follows a stop's SIGTERM after stop_timeout_secs (0: never).
    int stop_timeout_secs;
    bool kill_group;
    bool forward_signals;
    // The stop timer is on the queue: a SIGTERM was sent and its target has
    // not been seen gone.
    bool stop_timer_armed;
    // With kill_group: the child's group, the child's pid; group_left while a
    // process of it is known to be there, the unreaped child or what it
    // left behind. The group is signalled only then.
    pid_t child_group;
    bool group_left;
    // The child of this run has had a stop's SIGTERM: no other follows.
    bool stop_signalled;
    // The stop's SIGKILL has gone out: the stop timer now counts the time
    // the group is given to be gone before it is given up on.
    bool kill_sent;
    // GROUP_TIMER is on the queue: the child is gone and its group awaited,
    // whose last process may end unseen (its parent need not be ours).
    bool group_watched;

    // Time-stamped lines and one syslog record per line. The two mid_line
    // flags say that the last byte written to the output file (since it was
    // opened) or to standard output was not a newline: the next byte
    // continues a line and gets no stamp. Both start false, at line start.
    bool log_timestamps;
    bool syslog_each_line;
    // --syslog-level-prefix: a line that begins with <N> (N from 0 to 7) is
    // a record at priority N, without the three bytes. syslog_mid_line: the
    // last chunk that went the syslog way ended without a newline (a line
    // cut at LBUF_SIZE - 1 bytes), so the next begins inside that line and
    // has no prefix to take.
    bool syslog_level_prefix;
    bool syslog_mid_line;
    bool output_file_mid_line;
    bool stdout_mid_line;

    // --query: tell from the pidfiles whether the service runs, run nothing.
    bool query;

    // Standard output as a sink: the descriptor written, standard output or
    // a non-blocking one of its own on the same pipe, FIFO or terminal; a
    // socket is written with send() that does not wait.
    int stdout_sink_fd;
    bool stdout_sink_socket;
    struct output_backlog backlog;

    // Rotation of the output file: --rotate-size, --rotate-age, --rotate-keep.
    struct output_rotation rotation;

    // --ready, --ready-timeout: the first run's readiness, and what is told
    // of it.
    struct readiness ready;
};

void init_supervisor_state(struct supervisor_state *state);
