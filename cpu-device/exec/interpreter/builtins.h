// The functions the device provides itself (vprintf, malloc, free, __assertfail, the device
// runtime's), executed for one lane at a call: their arguments come from the lane's frame, as a
// call's do.
#pragma once

#include "exec/interpreter/lanes.h"

namespace exec {

// Runs builtin `site.builtin` for lane `lane`, whose arguments are in its frame at `base`.
// Step::Fault after recording the fault (a failed assert, a bad free, an unreadable format).
Step run_builtin(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base);
// The same for the device runtime's calls (is_device_runtime(site.builtin)).
Step run_device_runtime_call(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base);

} // namespace exec
