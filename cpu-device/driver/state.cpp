// What every driver call shares: initialisation, the contexts and each thread's context stack,
// and tracing.
#include "driver/contexts.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace driver {
namespace {

std::atomic<bool> cu_init_called{false};

struct Contexts {
  std::mutex mutex;
  std::set<Context *> live; // created by cuCtxCreate and not destroyed
  // Destroyed ones, kept so that a stale handle never names a context made later.
  std::vector<std::unique_ptr<Context>> retired;
};
Contexts &contexts() {
  static Contexts *instance = new Contexts(); // never destroyed: exit handlers may still call
  return *instance;
}

// Each host thread's stack of current contexts, innermost last.
thread_local std::vector<Context *> context_stack;

} // namespace

bool initialized() { return cu_init_called.load() || runtime::runtime_in_use(); }
void initialize() { cu_init_called.store(true); }

Context &primary_context() {
  static Context *primary = new Context(true);
  return *primary;
}

Context *from_handle(CUcontext handle) {
  auto *context = reinterpret_cast<Context *>(handle);
  if (context == &primary_context())
    return context;
  Contexts &c = contexts();
  std::lock_guard lock(c.mutex);
  return c.live.count(context) ? context : nullptr;
}

CUcontext to_handle(Context *context) { return reinterpret_cast<CUcontext>(context); }

Context *create_context(unsigned flags) {
  auto *context = new Context(false);
  context->flags = flags;
  Contexts &c = contexts();
  std::lock_guard lock(c.mutex);
  c.live.insert(context);
  return context;
}

bool destroy_context(Context *context) {
  if (context->primary)
    return false;
  {
    Contexts &c = contexts();
    std::lock_guard lock(c.mutex);
    if (c.live.erase(context) == 0)
      return false;
    c.retired.emplace_back(context);
  }
  // Current to this thread: no longer (other threads find it gone through from_handle).
  std::erase(context_stack, context);
  return true;
}

std::vector<Context *> &thread_contexts() { return context_stack; }

CUcontext current_context() {
  std::vector<Context *> &stack = context_stack;
  while (!stack.empty() && from_handle(to_handle(stack.back())) == nullptr)
    stack.pop_back(); // destroyed on another thread
  if (!stack.empty())
    return to_handle(stack.back());
  return runtime::runtime_in_use() ? to_handle(&primary_context()) : nullptr;
}

Result check_context() {
  if (!initialized())
    return CUDA_ERROR_NOT_INITIALIZED;
  if (current_context() == nullptr)
    return CUDA_ERROR_INVALID_CONTEXT;
  return to_driver(runtime::sticky_error());
}

void trace(const char *name, CUresult result, const char *format, ...) {
  if (!runtime::settings().trace)
    return;
  char arguments[512];
  va_list list;
  va_start(list, format);
  std::vsnprintf(arguments, sizeof arguments, format, list);
  va_end(list);
  const char *result_label = result_name(result);
  std::string label = result_label ? result_label : std::to_string(result);
  std::fprintf(stderr, "cpu-device: %s(%s) -> %s\n", name, arguments, label.c_str());
}

} // namespace driver
