// The signal state a program was started with, kept for the programs it runs.
//
// signal_state_save records the signal mask and the dispositions of
// `signals` (a list ending in 0, at most SIGNAL_STATE_MAX of them); call it
// first thing, before the program changes either. signal_state_restore gives
// the calling process back that mask and those dispositions, as the last step
// before an exec. Without a save it does nothing.
#pragma once

constexpr int SIGNAL_STATE_MAX = 8;

void signal_state_save(const int *signals);
void signal_state_restore();
