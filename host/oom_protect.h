// Protection from the out-of-memory killer, in the manner of
// madvise(MADV_PROTECT).
//
// madvise(addr, len, MADV_PROTECT) ignores addr and len and sets the calling
// process's /proc/self/oom_score_adj to -1000 (this needs CAP_SYS_RESOURCE).
// Returns 0, or -1 with errno when the score cannot be set. MADV_PROTECT has a
// type of its own, so this overload is chosen over glibc's madvise.
//
// The score is inherited across fork and exec. madvise_protect_undo puts back
// the score the process had before its first successful MADV_PROTECT; a child
// calls it before it runs anything that must stay as killable as it would be
// anyway, and before dropping privileges (afterwards it can no longer write
// its own /proc files). Without an earlier MADV_PROTECT it does nothing.
#pragma once

#include <cstddef>

enum madvise_protect_advice { MADV_PROTECT = 0x4d50 };

int madvise(void *addr, size_t len, madvise_protect_advice advice);
void madvise_protect_undo();
