// The driver's contexts: the device's one primary context, the contexts cuCtxCreate makes, and
// each host thread's stack of current contexts. Every context is on the one CPU device and
// sees its one set of allocations, modules and streams.
#pragma once

#include <atomic>
#include <vector>

#include "driver/driver.h"

namespace driver {

struct Context {
  explicit Context(bool is_primary) : primary(is_primary) {}
  const bool primary;
  std::atomic<unsigned> flags{0};
  // The primary context's retains (cuDevicePrimaryCtxRetain); it is active while it has any.
  std::atomic<int> retains{0};
};

Context &primary_context();
// The context a handle names, or nullptr when it names none (or a destroyed one).
Context *from_handle(CUcontext handle);
CUcontext to_handle(Context *context);
Context *create_context(unsigned flags);
// False for the primary context or a handle that names no live context.
bool destroy_context(Context *context);
// The calling thread's stack of current contexts, innermost last.
std::vector<Context *> &thread_contexts();

} // namespace driver
