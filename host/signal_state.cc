/*
 * Holds one process-wide snapshot of the signal mask and up to eight dispositions; a restore
 * leaves it intact, so it can be applied again.
 */
#include "host/signal_state.h"

#include <signal.h>

namespace {

sigset_t saved_mask;
int saved_signals[SIGNAL_STATE_MAX];
struct sigaction saved_actions[SIGNAL_STATE_MAX];
int saved_count = -1;

} // namespace

void signal_state_save(const int *signals)
{
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    saved_count = 0;
    for (; signals && *signals && saved_count < SIGNAL_STATE_MAX; signals++, saved_count++) {
        saved_signals[saved_count] = *signals;
        sigaction(*signals, nullptr, &saved_actions[saved_count]);
    }
}

void signal_state_restore()
{
    if (saved_count < 0)
        return;
    for (int i = 0; i < saved_count; i++)
        sigaction(saved_signals[i], &saved_actions[i], nullptr);
    // The mask comes last: a signal pending behind it then meets its restored disposition.
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
