// Memory pools' bookkeeping, shared with the calls that free memory a pool handed out.
#pragma once

#include <cstdint>

namespace runtime {

// Tells the pool that handed out the allocation at `base` (if any) that it is gone.
void forget_pool_allocation(uint64_t base);
// For a device reset: every pool but the default one goes, and the default one starts afresh.
void reset_pools();

} // namespace runtime
