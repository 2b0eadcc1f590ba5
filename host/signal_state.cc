#include "host/signal_state.h"

#include <signal.h>

namespace {

sigset_t saved_mask;
struct sigaction saved_actions[NSIG];
bool saved;

} // namespace

void signal_state_save()
{
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, nullptr, &saved_actions[sig]);
    saved = true;
}

void signal_state_restore(const int *signals)
{
    if (!saved)
        return;
    for (; signals && *signals; signals++)
        sigaction(*signals, &saved_actions[*signals], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
