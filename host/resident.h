// The pages a resting process keeps resident.
//
// A resting supervisor runs a few pages of its code, yet keeps for its whole
// life the pages that start-up, a flood or a rotation once touched: Linux
// maps up to 64 KiB of a file around each page fault (fault-around), and a
// touched stack page stays. resident_trim() gives back the program's own
// read-only pages (code and constants) and the stack below the caller's
// frame; what runs afterwards faults back the pages it touches, one page at
// a time: from the first trim on, neighbouring pages of the program's text
// carry different read-ahead advice, which makes each page a mapping of its
// own, and fault-around never crosses a mapping.
//
// resident_rest() is called before a wait without end: it trims when asked
// to by resident_trim_soon() since the last trim, or when the last trim is
// at least RESIDENT_TRIM_SECONDS old (or there was none), so that a busy
// process that waits often trims at most that often, and never wakes up for
// it. resident_trim_soon() is for the end of work that touches code and
// stack a resting process does not (a flood, a rotation, a new run).
//
// Hazards: for a single-threaded process only, called where nothing lives
// below the caller's frame (no alternate signal stack there, no pointer to a
// callee's locals kept). A program with text relocations is left alone: its
// text pages are its own, not the file's. Breakpoints a debugger has set in
// the text are lost.
#pragma once

constexpr int RESIDENT_TRIM_SECONDS = 1;

void resident_trim();
void resident_trim_soon();
void resident_rest();
