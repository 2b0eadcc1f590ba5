// When to restart and how long to wait: --restart-on, --restart-backoff,
// --restart-stable and --restart-window on top of -r, -R and -C.
#pragma once

#include "procward/supervisor_state.h"

#include <cstddef>
#include <cstdint>

// --restart-on: after which ends a restart follows.
constexpr int RESTART_ALWAYS = 0;
constexpr int RESTART_ON_FAILURE = 1;  // unless the child exited with status 0
constexpr int RESTART_ON_ABNORMAL = 2; // only after a death by a signal
constexpr int RESTART_ON_COUNT = 3;
// Their names, as the option takes them.
inline constexpr const char *RESTART_ON_NAMES[RESTART_ON_COUNT] = {"always", "failure", "abnormal"};

// How the last run ended, for the reports: "exit status 1" or "signal 9".
void describe_child_end(const struct supervisor_state *state, char *out, size_t size);

// Decides at the end of a run, `now` nanoseconds on the monotonic clock,
// whether a restart follows. False with the reason in `why` (for the line
// "not restarting: ..."): --restart-on says no, or a windowed budget is
// spent. True otherwise, with the wait before it in *delay_secs: -R's delay,
// or with --restart-backoff the k-th run in a row that did not last
// --restart-stable seconds is followed by min(D x 2^(k-1), MAX).
bool plan_restart(struct supervisor_state *state, int64_t now, int64_t *delay_secs, char *why, size_t size);

// The restart wait is over at `now`: true when the restart comes, counted
// in its budget, false when the budget is spent. A windowed budget was
// looked at before the wait already; a lifetime budget (-C without
// --restart-window) is looked at only now, so that the last wait is waited
// in full.
bool take_restart(struct supervisor_state *state, int64_t now);

// No restart comes after this run: a stop, a first run given up on, a
// restart refused or its budget spent.
void end_restarts(struct supervisor_state *state);

// A restart starts at `now`: counted in the window of --restart-window.
void note_restart(struct supervisor_state *state, int64_t now);

// The monotonic clock in nanoseconds.
constexpr int64_t NS_PER_SEC = 1000000000;
int64_t monotonic_ns();
