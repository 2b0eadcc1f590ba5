// The dispatch driven through the real queue: a real child and its pipe,
// signals raised at the supervisor, the queue's own timers.
#include "procward/child_control.h"
#include "procward/command_launch.h"
#include "procward/dispatch.h"
#include "procward/events.h"
#include "procward/pipe_pump.h"
#include "procward/readiness.h"
#include "procward/supervisor_state.h"
#include "host/signal_state.h"
#include "test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// Where the children tell they are up and waiting, once their traps are set.
constexpr int SYNC_FD = 57;

enum happening {
    NOTHING,       // the child ends by itself
    RAISE_SIGTERM, // a stop sent to the supervisor
    RAISE_SIGUSR1, // a signal --forward-signals passes on
    STRAY_RESTART, // the restart timer expires while a child runs
};

std::string contents(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

int temp_file()
{
    char path[] = "/tmp/dispatch_test.XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
}

// A supervisor record with its queue, all output going to a file, and the
// supervisor's standard error caught in another.
struct Supervisor {
    supervisor_state state;
    int err_fd;

    explicit Supervisor(bool forward_signals = false)
    {
        static const int SAVED[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGCHLD, 0};
        init_supervisor_state(&state);
        state.output_file_fd = temp_file();
        state.keep_stdio = 0;
        state.restart_enabled = true;
        state.title = "dispatch_test";
        state.forward_signals = forward_signals;
        err_fd = temp_file();
        dup2(err_fd, STDERR_FILENO);
        signal_state_save(SAVED);
        open_event_queue(&state);
    }

    // A cycle's start as procward makes it: the pipe, the child, the phase.
    void start(const char *script, int ready_timeout_secs)
    {
        if (ready_timeout_secs >= 0) {
            state.ready.how = READY_FD;
            state.ready.fd_number = 9;
            state.ready.timeout_secs = ready_timeout_secs;
            state.ready.awaited = true;
        }
        int sync[2];
        ASSERT_EQ(pipe2(sync, O_CLOEXEC), 0);
        ASSERT_EQ(dup2(sync[1], SYNC_FD), SYNC_FD);
        close(sync[1]);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        state.pipe_rd = p[0];
        state.pipe_wr = p[1];
        pump_attach(&state);
        static char sh[] = "/bin/sh", dash_c[] = "-c";
        static std::string body;
        body = script;
        static char *argv[4];
        argv[0] = sh;
        argv[1] = dash_c;
        argv[2] = body.data();
        argv[3] = nullptr;
        state.command_argv = argv;
        state.run_mode = MODE_SUPERVISING;
        ready_before_fork(&state);
        ASSERT_TRUE(launch_child(&state));
        if (ready_after_fork(&state, true))
            state.run_mode = MODE_STARTING;
        ASSERT_EQ(state.run_mode, ready_timeout_secs >= 0 ? MODE_STARTING : MODE_SUPERVISING);
        close(SYNC_FD);
        close(state.pipe_wr);
        state.pipe_wr = -1;
        char up[4];
        ASSERT_EQ(read(sync[0], up, sizeof up), 3);
        close(sync[0]);
    }
};

// The queue has an event ready.
void await_queue(const supervisor_state &state)
{
    struct pollfd ready = {state.kq_fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
}

struct CycleCase {
    const char *name;
    const char *script;
    happening what;
    bool kill_group;
    int stop_timeout_secs;
    // What the cycle ends with.
    int status;
    int signal;
    bool restart_enabled;
    // What the child wrote: the signals its traps saw.
    const char *output;
    // In the supervisor's warnings.
    const char *warning;
    // With --ready=fd:9 and this --ready-timeout (0: none), the run starts
    // in MODE_STARTING; whether it was given up on.
    int ready_timeout_secs = -1;
    bool ready_failed = false;
};

// Each child says "up" once its traps are set; a trap says which signal came.
const CycleCase CYCLE_CASES[] = {
    {"an exit drains and ends the cycle", "echo up >/dev/fd/57; echo bye; exit 3", NOTHING, false, 0, 3, 0, true,
     "bye\n", ""},
    {"the drain waits for the end of the pipe", "(sleep 0.1; echo late) & echo up >/dev/fd/57; exit 0", NOTHING,
     false, 0, 0, 0, true, "late\n", ""},
    {"a forwarded signal goes to the child",
     "trap 'echo USR1; exit 5' USR1; echo up >/dev/fd/57; while :; do sleep 0.01; done", RAISE_SIGUSR1,
     false, 0, 5, 0, true, "USR1\n", ""},
    {"SIGTERM stops the child, no restart",
     "trap 'echo TERM; exit 0' TERM; echo up >/dev/fd/57; while :; do sleep 0.01; done", RAISE_SIGTERM,
     false, 0, 0, 0, false, "TERM\n", ""},
    {"the stop timer sends SIGKILL", "trap 'echo TERM' TERM; echo up >/dev/fd/57; while :; do sleep 0.01; done",
     RAISE_SIGTERM, false, 1, 128 + SIGKILL, SIGKILL, false, "TERM\n", "did not stop within 1 s, sent SIGKILL"},
    {"a group left behind is stopped and watched until gone",
     "(trap 'echo TERM; exit 0' TERM; echo up >/dev/fd/57; while :; do sleep 0.01; done) & exit 4",
     NOTHING, true, 0, 4, 0, true, nullptr, ""},
    {"with --kill-group SIGTERM goes to the group",
     "trap 'echo TERM; exit 0' TERM; (trap 'echo TERM2; exit 0' TERM; while :; do sleep 0.01; done) & "
     "echo up >/dev/fd/57; wait",
     RAISE_SIGTERM, true, 5, 0, 0, false, nullptr, ""},
    // The stop timer, armed once the stray one is on the queue, ends the child.
    {"a restart timer while a child runs cannot happen: warned of, let pass",
     "echo up >/dev/fd/57; while :; do sleep 0.01; done", STRAY_RESTART, false, 1, 128 + SIGKILL, SIGKILL, true, "",
     "restart timer in phase supervising cannot happen, ignored"},
    {"a ready line ends the start", "echo up >/dev/fd/57; echo ready >&9; exit 6", NOTHING, false, 0, 6, 0, true, "",
     "", 0, false},
    // The pipe's end of fd 9 or the child's: whichever the queue hands out first.
    {"an end before the ready line gives the start up", "echo up >/dev/fd/57; exit 7", NOTHING, false, 0, 7, 0,
     false, "", "before", 0, true},
    {"the ready timer gives the start up and stops the child",
     "trap 'echo TERM; exit 0' TERM; echo up >/dev/fd/57; while :; do sleep 0.01; done", NOTHING, false, 0, 0, 0,
     false, "TERM\n", "the command was not ready within 1 s", 1, true},
    // With no invoker to tell, as in the foreground, a stop is a stop.
    {"SIGTERM while starting stops the child",
     "trap 'echo TERM; exit 0' TERM; echo up >/dev/fd/57; while :; do sleep 0.01; done", RAISE_SIGTERM, false, 0, 0,
     0, false, "TERM\n", "", 0, false},
};

TEST(Dispatch, CyclesEndAsTheirEventsSay)
{
    for (const CycleCase &c : CYCLE_CASES) {
        SCOPED_TRACE(c.name);
        auto cycle = [&c] {
            alarm(20);
            Supervisor sup(c.what == RAISE_SIGUSR1);
            sup.state.kill_group = c.kill_group;
            sup.state.stop_timeout_secs = c.stop_timeout_secs;
            // The child of the stray timer ends once the pipe at 58 is closed.
            int hold[2];
            ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
            ASSERT_EQ(dup2(hold[0], 58), 58);
            close(hold[0]);
            sup.start(c.script, c.ready_timeout_secs);
            close(58);
            switch (c.what) {
            case RAISE_SIGTERM:
                raise(SIGTERM);
                break;
            case RAISE_SIGUSR1:
                raise(SIGUSR1);
                break;
            case STRAY_RESTART:
                arm_timer_ms(&sup.state, RESTART_TIMER, 1);
                await_queue(sup.state);
                arm_stop_timer(&sup.state);
                break;
            case NOTHING:
                break;
            }
            close(hold[1]);
            dispatch_until(&sup.state, MODE_CHILD_GONE);
            EXPECT_EQ(sup.state.run_mode, MODE_CHILD_GONE);
            EXPECT_EQ(sup.state.child_pid, -1);
            EXPECT_EQ(sup.state.last_child_status, c.status);
            EXPECT_EQ(sup.state.last_child_signal, c.signal);
            EXPECT_EQ(sup.state.restart_enabled, c.restart_enabled);
            EXPECT_EQ(sup.state.ready.failed, c.ready_failed);
            EXPECT_FALSE(sup.state.stop_timer_armed);
            EXPECT_FALSE(sup.state.group_watched);
            EXPECT_FALSE(sup.state.group_left);
            std::string out = contents(sup.state.output_file_fd);
            if (c.output != nullptr)
                EXPECT_EQ(out, c.output);
            else
                EXPECT_NE(out.find("TERM"), std::string::npos) << out;
            std::string err = contents(sup.err_fd);
            if (*c.warning == '\0')
                EXPECT_EQ(err, "");
            else
                EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        };
        EXPECT_TRUE(in_child(cycle));
    }
}

struct WaitCase {
    const char *name;
    int restart_count;
    int restarts_done;
    happening what;
    int phase;
    int restarts_after;
    bool restart_enabled;
    int stop_signal;
};

const WaitCase WAIT_CASES[] = {
    {"the timer starts the next run", -1, 0, NOTHING, MODE_SUPERVISING, 0, true, 0},
    {"the timer counts the run in -C", 2, 1, NOTHING, MODE_SUPERVISING, 2, true, 0},
    {"a spent -C ends the supervisor at the timer", 2, 2, NOTHING, MODE_ENDING, 2, false, 0},
    {"SIGTERM ends the supervisor at once", -1, 0, RAISE_SIGTERM, MODE_ENDING, 0, false, SIGTERM},
};

TEST(Dispatch, RestartWaitsEndAsTheirEventsSay)
{
    for (const WaitCase &c : WAIT_CASES) {
        SCOPED_TRACE(c.name);
        auto wait = [&c] {
            alarm(20);
            Supervisor sup;
            sup.state.child_pid = -1;
            sup.state.restart_count = c.restart_count;
            sup.state.restarts_done = c.restarts_done;
            sup.state.stop_signalled = true;
            sup.state.run_mode = MODE_RESTART_WAIT;
            if (c.what == RAISE_SIGTERM) {
                arm_timer(&sup.state, RESTART_TIMER, 10);
                raise(SIGTERM);
            } else {
                arm_timer_ms(&sup.state, RESTART_TIMER, 1);
            }
            dispatch_until(&sup.state, MODE_SUPERVISING);
            EXPECT_EQ(sup.state.run_mode, c.phase);
            EXPECT_EQ(sup.state.restarts_done, c.restarts_after);
            EXPECT_EQ(sup.state.restart_enabled, c.restart_enabled);
            EXPECT_EQ(sup.state.stop_signal, c.stop_signal);
            // The next run has had no stop's signal.
            if (c.phase == MODE_SUPERVISING)
                EXPECT_FALSE(sup.state.stop_signalled);
            EXPECT_EQ(contents(sup.err_fd), "");
        };
        EXPECT_TRUE(in_child(wait));
    }
}

} // namespace
