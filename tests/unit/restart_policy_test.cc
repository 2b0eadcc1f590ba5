/*
 * Plays sequences of child runs against the restart policy on a simulated clock, so no test
 * sleeps. For each run the loop records its start, end and exit in a supervisor_state, asks
 * plan_restart for the next wait, and moves the clock on by that wait. The state carries over from
 * run to run, which is how backoff and the restart budget build up. A last test checks the wording
 * of describe_child_end.
 */
#include "procward/restart_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Clock values are in nanoseconds; the policy's settings and the planned waits are in seconds.
constexpr int64_t SEC = 1000000000;

// One run: how long it lasted and how it ended (a signal, or else the exit
// status), and what the policy then plans: the wait, or no restart (-1).
struct RunEnd {
    double seconds;
    int status;
    int signal;
    int64_t wait;
};

struct PolicyCase {
    const char *name;
    // The first four are in seconds. The cases without a restart budget set window to 0 and count
    // to -1.
    int delay, backoff, stable, window, count, restart_on;
    std::vector<RunEnd> runs;
    const char *last_why; // the reason of the last plan, when it says no
};

// In the reset case, waits of 2, 4 and 8 s are followed by a run of exactly 5 s, which already
// counts as stable. The wait drops to 2, the next short run gets 2 again, and doubling resumes
// after that.
const PolicyCase POLICY_CASES[] = {
    {"no policy: always the delay", 2, 0, 0, 0, -1, RESTART_ALWAYS,
     {{0.1, 1, 0, 2}, {0.1, 0, 0, 2}, {0.1, 0, 9, 2}}, nullptr},
    {"backoff doubles up to its cap", 1, 5, 5, 0, -1, RESTART_ALWAYS,
     {{0.1, 1, 0, 1}, {0.1, 1, 0, 2}, {0.1, 1, 0, 4}, {0.1, 1, 0, 5}, {0.1, 1, 0, 5}}, nullptr},
    {"a stable run resets it", 2, 60, 5, 0, -1, RESTART_ALWAYS,
     {{0.1, 1, 0, 2}, {0.1, 1, 0, 4}, {0.1, 1, 0, 8}, {5.0, 1, 0, 2}, {0.1, 1, 0, 2}, {0.1, 1, 0, 4}}, nullptr},
    {"a cap equal to the delay keeps it", 3, 3, 3, 0, -1, RESTART_ALWAYS,
     {{0.1, 1, 0, 3}, {0.1, 1, 0, 3}}, nullptr},
    {"on failure: exit 0 ends it", 1, 0, 0, 0, -1, RESTART_ON_FAILURE,
     {{0.1, 1, 0, 1}, {0.1, 0, 9, 1}, {0.1, 0, 0, -1}}, "exit status 0 (--restart-on=failure)"},
    {"abnormal: only after a signal", 1, 0, 0, 0, -1, RESTART_ON_ABNORMAL,
     {{0.1, 0, 11, 1}, {0.4, 3, 0, -1}}, "exit status 3 (--restart-on=abnormal)"},
    {"a window's budget is spent", 1, 0, 0, 60, 2, RESTART_ALWAYS,
     {{0.1, 1, 0, 1}, {0.1, 1, 0, 1}, {0.4, 1, 0, -1}}, "2 restarts within 60 s; last run: exit status 1 after 0.4 s"},
    {"restarts that left the window no longer count", 1, 0, 0, 3, 1, RESTART_ALWAYS,
     {{0.1, 1, 0, 1}, {5.0, 1, 0, 1}, {0.1, 1, 0, -1}}, "1 restart within 3 s; last run: exit status 1 after 0.1 s"},
};

// Runs the cases against a clock of their own: each run starts when the
// last wait has passed.
TEST(RestartPolicy, WaitsGrowResetAndStopAsTold)
{
    for (const auto &c : POLICY_CASES) {
        SCOPED_TRACE(c.name);
        supervisor_state s;
        init_supervisor_state(&s);
        s.restart_delay_secs = c.delay;
        s.restart_backoff_secs = c.backoff;
        s.restart_stable_secs = c.stable;
        s.restart_window_secs = c.window;
        s.restart_count = c.count;
        s.restart_on = c.restart_on;
        int64_t now = 1000 * SEC;
        std::string why;
        for (size_t i = 0; i < c.runs.size(); i++) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            const RunEnd &run = c.runs[i];
            // The first start is no restart, so a budget of 2 allows three runs. With a budget of
            // 1 in 3 s, the restart at 1001.1 s is 5 s old when the second run ends at 1006.1 s,
            // and no longer counts.
            if (i > 0)
                note_restart(&s, now);
            s.run_started_ns = now;
            now += static_cast<int64_t>(run.seconds * SEC);
            s.run_ended_ns = now;
            s.last_child_signal = run.signal;
            // A signal takes precedence over the row's status and is stored the shell's way:
            // signal 9 becomes 137.
            s.last_child_status = run.signal ? 128 + run.signal : run.status;
            int64_t delay = -1;
            char text[160] = "";
            bool again = plan_restart(&s, now, &delay, text, sizeof text);
            EXPECT_EQ(again ? delay : -1, run.wait);
            if (!again) {
                why = text;
                // A refusal ends the sequence, so it belongs in a case's last run.
                break;
            }
            now += delay * SEC;
        }
        // Without a last_why, the text must stay empty.
        EXPECT_EQ(why, c.last_why ? c.last_why : "");
    }
}

TEST(RestartPolicy, EndsAreDescribedForPeople)
{
    supervisor_state s;
    init_supervisor_state(&s);
    char text[32];
    s.last_child_status = 3;
    describe_child_end(&s, text, sizeof text);
    EXPECT_STREQ(text, "exit status 3");
    // With both fields set, the signal must be named and not the 143 (128 + 15) derived from it.
    s.last_child_signal = 15;
    s.last_child_status = 143;
    describe_child_end(&s, text, sizeof text);
    EXPECT_STREQ(text, "signal 15");
}

} // namespace
