// The dispatch driven through the real queue: a real child and its pipe,
// signals raised at the supervisor, the queue's own timers.
#include "procward/child_control.h"
#include "procward/command_launch.h"
#include "procward/dispatch.h"
#include "procward/events.h"
#include "procward/output_file.h"
#include "procward/pipe_pump.h"
#include "procward/readiness.h"
#include "procward/supervisor_state.h"
#include "host/signal_state.h"
#include "test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace {

// Where the children tell they are up and waiting, once their traps are set.
constexpr int SYNC_FD = 57;

enum happening {
    NOTHING,       // the child ends by itself
    RAISE_SIGTERM, // a stop sent to the supervisor
    RAISE_SIGUSR1, // a signal --forward-signals passes on
    STRAY_RESTART, // the restart timer expires while a child runs
    RAISE_SIGHUP,
    RAISE_SIGINT,       // SIGINT sent with kill(2), not by a terminal
    TERMINAL_INTERRUPT, // the terminal's interrupt character typed
    TERMINAL_QUIT,      // and its quit character
    STRAY_GROUP,        // a group timer that its deletion came too late for
    STRAY_STOP,         // a stop timer likewise
    STRAY_READY,        // and a readiness deadline
    LEFTOVER_CHILD,     // a child not the command's run ends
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

// The supervisor's warnings: none, or one that holds `warning`.
void expect_warned(int err_fd, const char *warning)
{
    std::string err = contents(err_fd);
    if (*warning == '\0')
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(warning), std::string::npos) << err;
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

    explicit Supervisor(bool forward_signals = false, bool foreground = false)
    {
        static const int SAVED[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGCHLD, 0};
        init_supervisor_state(&state);
        state.output_file_fd = temp_file();
        state.keep_stdio = 0;
        state.restart_enabled = true;
        state.title = "dispatch_test";
        state.forward_signals = forward_signals;
        state.foreground = foreground;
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
        bool awaited = state.ready.awaited;
        ready_before_fork(&state);
        ASSERT_TRUE(launch_child(&state));
        if (ready_after_fork(&state, true))
            state.run_mode = MODE_STARTING;
        ASSERT_EQ(state.run_mode, awaited ? MODE_STARTING : MODE_SUPERVISING);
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
    // "up" once the background process has its trap too: a SIGTERM that
    // came before would find the shell between its fork and the trap.
    {"with --kill-group SIGTERM goes to the group",
     "trap 'echo TERM; exit 0' TERM; (trap 'echo TERM2; exit 0' TERM; echo up >/dev/fd/57; "
     "while :; do sleep 0.01; done) & wait",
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

// Makes `what` happen to the supervisor (terminal: a pseudo-terminal's
// master for the keys; leftover: set to a child left for it to reap).
void produce(Supervisor *sup, happening what, int terminal, pid_t *leftover);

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
            if (c.what != NOTHING)
                produce(&sup, c.what, -1, nullptr);
            if (c.what == STRAY_RESTART)
                arm_stop_timer(&sup.state);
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
            expect_warned(sup.err_fd, c.warning);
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

// What a case of every phase runs with.
enum : unsigned {
    HUP_REOPENS = 1,   // -H
    FORWARDS = 2,      // --forward-signals
    FOREGROUND = 4,    // --foreground: SIGINT and SIGQUIT taken
    ON_A_TERMINAL = 8, // in the foreground group of a pseudo-terminal's session
};

// The run's traps say which signals came; it ends with status 3 once the
// case has seen what it awaits and released it ($RELEASE exists). In the
// drain it has ended, and what it left behind holds the pipe until then.
const std::string TRAPS = "for s in HUP INT QUIT TERM USR1; do trap \"echo $s\" $s; done; ";
// A sleep that a quit ends is not reported: the traps alone tell.
const std::string UNTIL_RELEASED = "until [ -e \"$RELEASE\" ]; do sleep 0.01; done 2>/dev/null; ";
const std::string LIVE = TRAPS + "echo up >/dev/fd/57; " + UNTIL_RELEASED;
const std::string RUN = LIVE + "exit 3";
// The line that ends the start, if a stop has not closed its pipe first.
const std::string STARTING_RUN = "trap '' PIPE; " + LIVE + "echo ready 2>/dev/null >&9; exit 3";
const std::string LEAVES_WRITER = "(" + UNTIL_RELEASED + "echo late) & echo up >/dev/fd/57; exit 3";

struct PhaseCase {
    const char *name;
    int phase;
    unsigned with;
    happening what;
    // The phase the event leads to; a restart wait that goes on ends in
    // the restart.
    int next;
    // The lines the child's traps and its writer wrote, in any order and
    // however often a signal that came twice was caught.
    std::set<std::string> seen;
    bool reopened;
    bool restart_enabled;
    int stop_signal;
    const char *warning = "";
    // What brings the run to the stopping phase.
    happening lead = RAISE_SIGTERM;
};

constexpr int SUPERVISING = MODE_SUPERVISING, STOPPING = MODE_STOPPING, DRAINING = MODE_DRAINING,
              WAITING = MODE_RESTART_WAIT, STARTING = MODE_STARTING, GONE = MODE_CHILD_GONE, ENDING = MODE_ENDING;
constexpr unsigned TERMINAL = FOREGROUND | ON_A_TERMINAL;

const PhaseCase PHASE_CASES[] = {
    // SIGHUP reopens the output file with -H, goes to a running child with
    // --forward-signals alone, and else is let pass.
    {"SIGHUP supervising", SUPERVISING, 0, RAISE_SIGHUP, SUPERVISING, {}, false, true, 0},
    {"SIGHUP supervising -H", SUPERVISING, HUP_REOPENS, RAISE_SIGHUP, SUPERVISING, {}, true, true, 0},
    {"SIGHUP supervising forwarded", SUPERVISING, FORWARDS, RAISE_SIGHUP, SUPERVISING, {"HUP"}, false, true, 0},
    {"SIGHUP supervising -H forwarding", SUPERVISING, HUP_REOPENS | FORWARDS, RAISE_SIGHUP, SUPERVISING, {}, true,
     true, 0},
    {"SIGHUP stopping", STOPPING, 0, RAISE_SIGHUP, STOPPING, {"TERM"}, false, false, 0},
    {"SIGHUP stopping -H", STOPPING, HUP_REOPENS, RAISE_SIGHUP, STOPPING, {"TERM"}, true, false, 0},
    {"SIGHUP stopping forwarded", STOPPING, FORWARDS, RAISE_SIGHUP, STOPPING, {"TERM", "HUP"}, false, false, 0},
    {"SIGHUP stopping -H forwarding", STOPPING, HUP_REOPENS | FORWARDS, RAISE_SIGHUP, STOPPING, {"TERM"}, true,
     false, 0},
    {"SIGHUP draining", DRAINING, 0, RAISE_SIGHUP, DRAINING, {"late"}, false, true, 0},
    {"SIGHUP draining -H", DRAINING, HUP_REOPENS, RAISE_SIGHUP, DRAINING, {"late"}, true, true, 0},
    {"SIGHUP draining, no child to forward to", DRAINING, FORWARDS, RAISE_SIGHUP, DRAINING, {"late"}, false, true,
     0},
    {"SIGHUP draining -H forwarding", DRAINING, HUP_REOPENS | FORWARDS, RAISE_SIGHUP, DRAINING, {"late"}, true,
     true, 0},
    {"SIGHUP waiting", WAITING, 0, RAISE_SIGHUP, SUPERVISING, {}, false, true, 0},
    {"SIGHUP waiting -H", WAITING, HUP_REOPENS, RAISE_SIGHUP, SUPERVISING, {}, true, true, 0},
    {"SIGHUP waiting, no child to forward to", WAITING, FORWARDS, RAISE_SIGHUP, SUPERVISING, {}, false, true, 0},
    {"SIGHUP waiting -H forwarding", WAITING, HUP_REOPENS | FORWARDS, RAISE_SIGHUP, SUPERVISING, {}, true, true, 0},
    {"SIGHUP starting", STARTING, 0, RAISE_SIGHUP, STARTING, {}, false, true, 0},
    {"SIGHUP starting -H", STARTING, HUP_REOPENS, RAISE_SIGHUP, STARTING, {}, true, true, 0},
    {"SIGHUP starting forwarded", STARTING, FORWARDS, RAISE_SIGHUP, STARTING, {"HUP"}, false, true, 0},
    {"SIGHUP starting -H forwarding", STARTING, HUP_REOPENS | FORWARDS, RAISE_SIGHUP, STARTING, {}, true, true, 0},
    // The terminal's interrupt and quit reach the child's group as well:
    // a stop without SIGTERM, unless one insists.
    {"interrupt supervising", SUPERVISING, TERMINAL, TERMINAL_INTERRUPT, STOPPING, {"INT"}, false, false, 0},
    {"quit supervising", SUPERVISING, TERMINAL, TERMINAL_QUIT, STOPPING, {"QUIT"}, false, false, 0},
    {"interrupt supervising, also forwarding", SUPERVISING, TERMINAL | FORWARDS, TERMINAL_INTERRUPT, STOPPING,
     {"INT"}, false, false, 0},
    {"a second interrupt insists with SIGTERM", STOPPING, TERMINAL, TERMINAL_INTERRUPT, STOPPING, {"INT", "TERM"},
     false, false, 0, "", TERMINAL_INTERRUPT},
    {"SIGTERM after an interrupt insists", STOPPING, TERMINAL, RAISE_SIGTERM, STOPPING, {"INT", "TERM"}, false,
     false, 0, "", TERMINAL_INTERRUPT},
    {"interrupt stopping after SIGTERM", STOPPING, TERMINAL, TERMINAL_INTERRUPT, STOPPING, {"TERM", "INT"}, false,
     false, 0},
    {"interrupt draining ends the drain", DRAINING, TERMINAL, TERMINAL_INTERRUPT, GONE, {}, false, false, SIGINT},
    {"interrupt waiting ends the supervisor", WAITING, TERMINAL, TERMINAL_INTERRUPT, ENDING, {}, false, false,
     SIGINT},
    {"interrupt starting", STARTING, TERMINAL, TERMINAL_INTERRUPT, STOPPING, {"INT"}, false, false, 0},
    // SIGINT sent with kill(2) is a stop like SIGTERM, or forwarded.
    {"kill -INT supervising", SUPERVISING, FOREGROUND, RAISE_SIGINT, STOPPING, {"TERM"}, false, false, 0},
    {"kill -INT stopping", STOPPING, FOREGROUND, RAISE_SIGINT, STOPPING, {"TERM"}, false, false, 0},
    {"kill -INT draining", DRAINING, FOREGROUND, RAISE_SIGINT, GONE, {}, false, false, SIGINT},
    {"kill -INT waiting", WAITING, FOREGROUND, RAISE_SIGINT, ENDING, {}, false, false, SIGINT},
    {"kill -INT starting", STARTING, FOREGROUND, RAISE_SIGINT, STOPPING, {"TERM"}, false, false, 0},
    {"kill -INT supervising forwarded", SUPERVISING, FOREGROUND | FORWARDS, RAISE_SIGINT, SUPERVISING, {"INT"},
     false, true, 0},
    {"kill -INT draining, no child to forward to", DRAINING, FOREGROUND | FORWARDS, RAISE_SIGINT, DRAINING,
     {"late"}, false, true, 0},
    {"kill -INT waiting, no child to forward to", WAITING, FOREGROUND | FORWARDS, RAISE_SIGINT, SUPERVISING, {},
     false, true, 0},
    {"a forwarded signal stopping", STOPPING, FORWARDS, RAISE_SIGUSR1, STOPPING, {"TERM", "USR1"}, false, false, 0},
    {"a forwarded signal waiting", WAITING, FORWARDS, RAISE_SIGUSR1, SUPERVISING, {}, false, true, 0},
    // A child that is not the run's ends.
    {"a leftover's end draining", DRAINING, 0, LEFTOVER_CHILD, DRAINING, {"late"}, false, true, 0},
    {"a leftover's end waiting", WAITING, 0, LEFTOVER_CHILD, SUPERVISING, {}, false, true, 0},
    // Timers whose deletion came too late.
    {"a group timer supervising", SUPERVISING, 0, STRAY_GROUP, SUPERVISING, {}, false, true, 0},
    {"a group timer stopping", STOPPING, 0, STRAY_GROUP, STOPPING, {"TERM"}, false, false, 0},
    {"a group timer starting", STARTING, 0, STRAY_GROUP, STARTING, {}, false, true, 0},
    {"a group timer waiting", WAITING, 0, STRAY_GROUP, SUPERVISING, {}, false, true, 0},
    {"a stop timer waiting", WAITING, 0, STRAY_STOP, SUPERVISING, {}, false, true, 0},
    {"a stop timer starting", STARTING, 0, STRAY_STOP, STARTING, {}, false, true, 0},
    {"a ready timer supervising", SUPERVISING, 0, STRAY_READY, SUPERVISING, {}, false, true, 0},
    {"a ready timer stopping", STOPPING, 0, STRAY_READY, STOPPING, {"TERM"}, false, false, 0},
    {"a ready timer draining", DRAINING, 0, STRAY_READY, DRAINING, {"late"}, false, true, 0},
    {"a ready timer waiting", WAITING, 0, STRAY_READY, SUPERVISING, {}, false, true, 0},
};

// The set of lines in what the output file held before the reopen, and in
// the file it reopened.
std::set<std::string> lines_written(const std::string &path)
{
    std::set<std::string> lines;
    for (const std::string &each : {path + ".old", path}) {
        std::string text = run("cat " + each + " 2>/dev/null");
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.insert(text.substr(at, end - at));
    }
    return lines;
}

// A pseudo-terminal the process leads the session of, as a shell's job in
// the foreground: what is typed on it signals its foreground group.
int controlling_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    EXPECT_NE(setsid(), -1);
    EXPECT_GE(open(ptsname(master), O_RDWR), 0);
    return master;
}

// The line discipline signals the group once it takes the character: the
// signal is pending here (the queue blocks it) before the case goes on.
void type(int terminal, char key, int sig)
{
    ASSERT_EQ(write(terminal, &key, 1), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    sigset_t pending;
    while (sigpending(&pending) == 0 && !sigismember(&pending, sig))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

uintptr_t stray_timer(happening what)
{
    switch (what) {
    case STRAY_RESTART:
        return RESTART_TIMER;
    case STRAY_GROUP:
        return GROUP_TIMER;
    case STRAY_STOP:
        return STOP_TIMER;
    default:
        return READY_TIMER;
    }
}

void produce(Supervisor *sup, happening what, int terminal, pid_t *leftover)
{
    switch (what) {
    case RAISE_SIGTERM:
        raise(SIGTERM);
        break;
    case RAISE_SIGUSR1:
        raise(SIGUSR1);
        break;
    case RAISE_SIGHUP:
        raise(SIGHUP);
        break;
    case RAISE_SIGINT:
        raise(SIGINT);
        break;
    case TERMINAL_INTERRUPT:
        type(terminal, '\x03', SIGINT);
        break;
    case TERMINAL_QUIT:
        type(terminal, '\x1c', SIGQUIT);
        break;
    case STRAY_RESTART:
    case STRAY_GROUP:
    case STRAY_STOP:
    case STRAY_READY:
        arm_timer_ms(&sup->state, stray_timer(what), 1);
        await_queue(sup->state);
        break;
    case LEFTOVER_CHILD: {
        *leftover = fork();
        if (*leftover == 0)
            _exit(0);
        // Ended, and left for the supervisor to reap.
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(*leftover), &info, WEXITED | WNOWAIT), 0);
        break;
    }
    default:
        FAIL() << "no such event here";
    }
}

TEST(Dispatch, EveryEventInEveryPhase)
{
    for (const PhaseCase &c : PHASE_CASES) {
        SCOPED_TRACE(c.name);
        auto phase = [&c] {
            alarm(30);
            // A quit's core would only slow the case down.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            int terminal = (c.with & ON_A_TERMINAL) ? controlling_terminal() : -1;
            char dir[] = "/tmp/dispatch_test.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            std::string out = std::string(dir) + "/out", release = std::string(dir) + "/release";
            setenv("RELEASE", release.c_str(), 1);
            Supervisor sup(c.with & FORWARDS, c.with & FOREGROUND);
            sup.state.reopen_on_sighup = c.with & HUP_REOPENS;
            sup.state.output_file = out.c_str();
            close(sup.state.output_file_fd);
            sup.state.output_file_fd = open_output_file(&sup.state, 0);
            ASSERT_GE(sup.state.output_file_fd, 0);
            switch (c.phase) {
            case WAITING:
                sup.state.child_pid = -1;
                sup.state.restart_count = -1;
                sup.state.stop_signalled = true;
                sup.state.run_mode = MODE_RESTART_WAIT;
                arm_timer(&sup.state, RESTART_TIMER, 20);
                break;
            case STARTING:
                sup.start(STARTING_RUN.c_str(), 0);
                break;
            case DRAINING:
                sup.start(LEAVES_WRITER.c_str(), -1);
                dispatch_until(&sup.state, MODE_DRAINING);
                break;
            default:
                sup.start(RUN.c_str(), -1);
                break;
            }
            if (c.phase == STOPPING) {
                produce(&sup, c.lead, terminal, nullptr);
                dispatch_until(&sup.state, MODE_STOPPING);
            }
            ASSERT_EQ(sup.state.run_mode, c.phase);
            ASSERT_EQ(rename(out.c_str(), (out + ".old").c_str()), 0);
            pid_t leftover = -1;
            produce(&sup, c.what, terminal, &leftover);
            // The run goes on until its traps have told what they saw, the
            // writer's line aside, which comes only once it is released.
            std::set<std::string> awaited = c.seen;
            awaited.erase("late");
            std::thread releaser([&] {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                for (std::set<std::string> now = lines_written(out);
                     !std::includes(now.begin(), now.end(), awaited.begin(), awaited.end()) &&
                     std::chrono::steady_clock::now() < deadline;
                     now = lines_written(out))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                close(open(release.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            });
            if (c.phase == WAITING) {
                if (c.next == SUPERVISING)
                    arm_timer_ms(&sup.state, RESTART_TIMER, 1);
                dispatch_until(&sup.state, MODE_SUPERVISING);
            } else if (c.next != c.phase) {
                dispatch_until(&sup.state, c.next);
            }
            EXPECT_EQ(sup.state.run_mode, c.next);
            if (c.phase != WAITING) {
                if (sup.state.run_mode != MODE_CHILD_GONE)
                    dispatch_until(&sup.state, MODE_CHILD_GONE);
                EXPECT_EQ(sup.state.run_mode, MODE_CHILD_GONE);
                EXPECT_EQ(sup.state.last_child_status, 3);
            }
            releaser.join();
            EXPECT_EQ(lines_written(out), c.seen);
            EXPECT_EQ(access(out.c_str(), F_OK) == 0, c.reopened);
            EXPECT_EQ(sup.state.restart_enabled, c.restart_enabled);
            EXPECT_EQ(sup.state.stop_signal, c.stop_signal);
            if (leftover > 0)
                EXPECT_EQ(waitpid(leftover, nullptr, WNOHANG), -1) << "the leftover was not reaped";
            expect_warned(sup.err_fd, c.warning);
            run(std::string("rm -rf ") + dir);
        };
        EXPECT_TRUE(in_child(phase));
    }
}

// A sink that stops reading: a pipe of one page that a reader empties only
// once it is full, or never, so that a stop's wait gives it up.
struct SinkCase {
    const char *name;
    // The phase the sink's room or its timer comes in.
    int phase;
    std::string script;
    bool drained;
    // A SIGTERM once the sink is full, and in the drain once the run is reaped.
    bool stop;
    bool restart_enabled;
    int stop_signal;
    const char *warning;
};

const std::string FLOOD = "yes 0123456789abcdef | head -n 1200; ";
// More than the child's pipe holds: the child waits until the sink is given up.
const std::string LONG_FLOOD = "yes 0123456789abcdef | head -n 12000; ";
const std::string GIVEN_UP = "the stalled sink never took the last";

const SinkCase SINK_CASES[] = {
    {"room while supervising", SUPERVISING, "echo up >/dev/fd/57; " + FLOOD + UNTIL_RELEASED + "exit 3", true, false,
     true, 0, ""},
    {"room while draining", DRAINING, "echo up >/dev/fd/57; " + FLOOD + "exit 3", true, false, true, 0, ""},
    {"room while starting", STARTING, "echo up >/dev/fd/57; " + FLOOD + UNTIL_RELEASED + "echo ready >&9; exit 3",
     true, false, true, 0, ""},
    {"the stop's wait gives the sink up while stopping", STOPPING,
     TRAPS + "echo up >/dev/fd/57; " + LONG_FLOOD + "exit 3", false, true, false, 0, GIVEN_UP.c_str()},
    {"the stop's wait gives the sink up while draining", DRAINING, "echo up >/dev/fd/57; " + FLOOD + "exit 3", false,
     true, false, SIGTERM, GIVEN_UP.c_str()},
};

// Polls `done` until it holds, for at most ten seconds.
bool eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(Dispatch, AStalledSinkInEveryPhase)
{
    std::string flood;
    for (int i = 0; i < 1200; i++)
        flood += "0123456789abcdef\n";
    for (const SinkCase &c : SINK_CASES) {
        SCOPED_TRACE(c.name);
        auto stall = [&c, &flood] {
            alarm(30);
            char dir[] = "/tmp/dispatch_test.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            std::string release = std::string(dir) + "/release";
            setenv("RELEASE", release.c_str(), 1);
            Supervisor sup;
            SlowSink sink;
            close(sup.state.output_file_fd);
            sup.state.output_file_fd = sink.wr;
            sup.start(c.script.c_str(), c.phase == STARTING ? 0 : -1);
            std::string proc = "/proc/" + std::to_string(sup.state.child_pid);
            std::string taken;
            std::thread reader([&] {
                // Room for no more line: the supervisor has more to write, and holds it back.
                EXPECT_TRUE(eventually([&] {
                    int held = 0;
                    return ioctl(sink.rd, FIONREAD, &held) == 0 && held >= 4000;
                }));
                if (c.phase == DRAINING)
                    EXPECT_TRUE(eventually([&] { return access(proc.c_str(), F_OK) != 0; })) << "reaped";
                if (c.stop)
                    kill(getpid(), SIGTERM);
                if (c.drained)
                    EXPECT_TRUE(eventually([&] {
                        taken += sink.take();
                        return taken.size() >= flood.size();
                    }));
                close(open(release.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            });
            dispatch_until(&sup.state, MODE_CHILD_GONE);
            reader.join();
            EXPECT_EQ(sup.state.run_mode, MODE_CHILD_GONE);
            EXPECT_EQ(sup.state.last_child_status, 3);
            EXPECT_EQ(sup.state.restart_enabled, c.restart_enabled);
            EXPECT_EQ(sup.state.stop_signal, c.stop_signal);
            if (c.drained)
                EXPECT_TRUE(taken == flood) << taken.size() << " bytes of " << flood.size();
            expect_warned(sup.err_fd, c.warning);
            run(std::string("rm -rf ") + dir);
        };
        EXPECT_TRUE(in_child(stall));
    }
}

// After the start the notify socket stays watched: what the command says
// later, in whatever phase, goes on to the service manager.
TEST(Dispatch, LaterDatagramsGoToTheManagerInEveryPhase)
{
    const int PHASES[] = {SUPERVISING, STOPPING, DRAINING, WAITING};
    for (int phase : PHASES) {
        SCOPED_TRACE(phase);
        auto later = [phase] {
            alarm(30);
            char manager[NOTIFY_NAME_MAX];
            int manager_fd = notify_listen(manager, sizeof manager);
            ASSERT_GE(manager_fd, 0);
            char dir[] = "/tmp/dispatch_test.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            std::string release = std::string(dir) + "/release";
            setenv("RELEASE", release.c_str(), 1);
            Supervisor sup;
            readiness *ready = &sup.state.ready;
            ready->how = READY_NOTIFY;
            ready->awaited = true;
            ready->command_uid = getuid();
            ready->manager_socket = manager;
            if (phase == WAITING) {
                ready_before_fork(&sup.state);
                ready->awaited = false;
                watch_readable(&sup.state, ready->source_fd, true);
                sup.state.child_pid = -1;
                sup.state.restart_count = -1;
                sup.state.stop_signalled = true;
                sup.state.run_mode = MODE_RESTART_WAIT;
                arm_timer(&sup.state, RESTART_TIMER, 20);
            } else {
                sup.start(phase == DRAINING ? LEAVES_WRITER.c_str() : RUN.c_str(), -1);
                ASSERT_EQ(notify_send(ready->notify_name, "READY=1", 7), 0);
                // The run that ends at once may end before its word is read:
                // the word still counts, and the drain follows.
                if (phase != DRAINING)
                    dispatch_until(&sup.state, MODE_SUPERVISING);
                if (phase == STOPPING)
                    raise(SIGTERM);
                dispatch_until(&sup.state, phase);
            }
            ASSERT_EQ(sup.state.run_mode, phase);
            ASSERT_EQ(notify_send(ready->notify_name, "STATUS=later", 12), 0);
            std::vector<std::string> told;
            // Once the manager has been told, the run is released; the wait,
            // which has no run, is stopped.
            std::thread releaser([&] {
                EXPECT_TRUE(eventually([&] {
                    for (std::string &each : messages(manager_fd))
                        told.push_back(each);
                    return std::find(told.begin(), told.end(), "STATUS=later") != told.end();
                }));
                if (phase == WAITING)
                    kill(getpid(), SIGTERM);
                close(open(release.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            });
            dispatch_until(&sup.state, MODE_CHILD_GONE);
            releaser.join();
            EXPECT_EQ(sup.state.run_mode, phase == WAITING ? MODE_ENDING : MODE_CHILD_GONE);
            std::string err = contents(sup.err_fd);
            EXPECT_EQ(err, "");
            run(std::string("rm -rf ") + dir);
        };
        EXPECT_TRUE(in_child(later));
    }
}

} // namespace
