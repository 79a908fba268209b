// The runtime calls the CPU device does not implement: for every status-returning call of
// exported_calls.def (results 'status' and 'internal') a weak stub that refuses with
// cudaErrorNotSupported. A real definition anywhere in the library is strong and takes the
// stub's place, so implementing a call never means editing this file or the list.
#include <atomic>

#include <cstring>

#include "core/context.h"
#include "core/findings.h"
#include "runtime/stubs.h"

using namespace runtime;

namespace {

enum class Export {
#define RUNTIME_EXPORT(name, result) name,
#include "runtime/exported_calls.def"
#undef RUNTIME_EXPORT
  Count
};

constexpr const char *export_names[] = {
#define RUNTIME_EXPORT(name, result) #name,
#include "runtime/exported_calls.def"
#undef RUNTIME_EXPORT
};

std::atomic<bool> reported[static_cast<size_t>(Export::Count)];

// Names the call on standard error the first time only, and fails it.
Status refuse(Export call) {
  const char *name = export_names[static_cast<size_t>(call)];
  count_finding(Finding::Unsupported);
  if (!reported[static_cast<size_t>(call)].exchange(true))
    report_unsupported(std::string(name) + " is not supported");
  trace_call(name, cudaErrorNotSupported, "%s", "");
  return record(cudaErrorNotSupported);
}

} // namespace

// A stub takes no parameters: whatever the caller passes in registers or on the stack is left
// alone, and the result is a cudaError_t as the call's own declaration has it. Each stub also
// has a hidden second name, which keeps naming the stub when a real definition replaces it.
#define RUNTIME_EXPORT(name, result) RUNTIME_EXPORT_##result(name)
#define RUNTIME_EXPORT_status(name)                                                                \
  extern "C" __attribute__((weak, visibility("default"))) cudaError_t name() {                     \
    return refuse(Export::name);                                                                   \
  }                                                                                                \
  extern "C" __attribute__((alias(#name), visibility("hidden"))) cudaError_t stub_##name();
#define RUNTIME_EXPORT_internal(name) RUNTIME_EXPORT_status(name)
#define RUNTIME_EXPORT_own(name)
#include "runtime/exported_calls.def"
#undef RUNTIME_EXPORT_own
#undef RUNTIME_EXPORT_internal
#undef RUNTIME_EXPORT_status
#undef RUNTIME_EXPORT

namespace {

struct StubbedCall {
  const char *name;
  cudaError_t (*call)();
  cudaError_t (*stub)();
};
#define RUNTIME_EXPORT(name, result) RUNTIME_EXPORT_##result(name)
#define RUNTIME_EXPORT_status(name) {#name, &name, &stub_##name},
#define RUNTIME_EXPORT_internal(name) RUNTIME_EXPORT_status(name)
#define RUNTIME_EXPORT_own(name)
constexpr StubbedCall stubbed_calls[] = {
#include "runtime/exported_calls.def"
};
#undef RUNTIME_EXPORT_own
#undef RUNTIME_EXPORT_internal
#undef RUNTIME_EXPORT_status
#undef RUNTIME_EXPORT

} // namespace

bool runtime::implemented(const char *name) {
  for (const StubbedCall &row : stubbed_calls)
    if (std::strcmp(row.name, name) == 0)
      return row.call != row.stub;
  return false;
}
