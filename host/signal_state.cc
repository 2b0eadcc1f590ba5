#include "host/signal_state.h"

#include <signal.h>

namespace {

// A program is started with each signal either ignored or at its default
// (exec resets what was caught, and every flag): whether it was ignored is
// all there is to keep.
sigset_t saved_mask;
int saved_signals[SIGNAL_STATE_MAX];
bool saved_ignored[SIGNAL_STATE_MAX];
int saved_count = -1;

} // namespace

void signal_state_save(const int *signals)
{
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    saved_count = 0;
    for (; signals && *signals && saved_count < SIGNAL_STATE_MAX; signals++, saved_count++) {
        struct sigaction action;
        saved_signals[saved_count] = *signals;
        sigaction(*signals, nullptr, &action);
        saved_ignored[saved_count] = action.sa_handler == SIG_IGN;
    }
}

void signal_state_restore()
{
    if (saved_count < 0)
        return;
    for (int i = 0; i < saved_count; i++)
        signal(saved_signals[i], saved_ignored[i] ? SIG_IGN : SIG_DFL);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
