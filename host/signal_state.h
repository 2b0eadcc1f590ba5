// The signal state a program was started with, kept for the programs it runs.
//
// signal_state_save records the signal mask and every disposition; call it
// first thing, before the program changes either. signal_state_restore gives
// the calling process back that mask, and the saved dispositions of the
// signals in `signals` (a null-terminated list, or null for none), as the
// last step before an exec.
#pragma once

void signal_state_save();
void signal_state_restore(const int *signals);
