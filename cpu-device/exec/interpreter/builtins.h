// The functions the device provides itself (vprintf, malloc, free, __assertfail), executed for
// one lane at a call: their arguments come from the lane's frame, as a call's do.
#pragma once

#include "exec/interpreter/lanes.h"

namespace exec {

// Runs builtin `site.builtin` for lane `lane`, whose arguments are in its frame at `base`.
// Step::Fault after recording the fault (a failed assert, a bad free, an unreadable format).
Step run_builtin(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base);

} // namespace exec
