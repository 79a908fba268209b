// Every function the toolkit's libcuda.so exports: for each call of driver_calls.def a weak stub
// that refuses with CUDA_ERROR_NOT_SUPPORTED (a real definition anywhere in the library is strong
// and takes its place), and cuGetProcAddress's answers from proc_addresses.def.
#include <atomic>
#include <cstring>

#include "core/findings.h"
#include "core/streams.h"
#include "driver/driver.h"
#include "driver/exports.h"

using namespace driver;

namespace {

enum class Export {
#define DRIVER_CALL(name) name,
#include "driver/driver_calls.def"
#undef DRIVER_CALL
  Count
};

constexpr const char *export_names[] = {
#define DRIVER_CALL(name) #name,
#include "driver/driver_calls.def"
#undef DRIVER_CALL
};

std::atomic<bool> reported[static_cast<size_t>(Export::Count)];

// Names the call on standard error the first time only, and fails it.
CUresult refuse(Export call) {
  const char *name = export_names[static_cast<size_t>(call)];
  runtime::count_finding(runtime::Finding::Unsupported);
  if (!reported[static_cast<size_t>(call)].exchange(true))
    runtime::report("%s is not supported", name);
  trace(name, CUDA_ERROR_NOT_SUPPORTED, "%s", "");
  return CUDA_ERROR_NOT_SUPPORTED;
}

} // namespace

// A stub takes no parameters: whatever the caller passes is left alone, and the result is a
// CUresult as every driver call's declaration has it. Its hidden second name keeps naming the
// stub when a real definition replaces it.
#define DRIVER_CALL(name)                                                                          \
  extern "C" __attribute__((weak, visibility("default"))) CUresult name() {                        \
    return refuse(Export::name);                                                                   \
  }                                                                                                \
  extern "C" __attribute__((alias(#name), visibility("hidden"))) CUresult stub_##name();
#include "driver/driver_calls.def"
#undef DRIVER_CALL

namespace {

struct StubbedCall {
  const char *name;
  CUresult (*call)();
  CUresult (*stub)();
};
constexpr StubbedCall stubbed_calls[] = {
#define DRIVER_CALL(name) {#name, &name, &stub_##name},
#include "driver/driver_calls.def"
#undef DRIVER_CALL
};

struct ProcAddress {
  const char *name;
  int version;
  runtime::DefaultStream stream;
  CUresult (*call)();
};
constexpr ProcAddress proc_addresses[] = {
#define PROC_ADDRESS(name, version, stream, symbol)                                                \
  {#name, version, runtime::DefaultStream::stream, &symbol},
#include "driver/proc_addresses.def"
#undef PROC_ADDRESS
};

} // namespace

namespace driver {

bool implemented(const char *name) {
  for (const StubbedCall &row : stubbed_calls)
    if (std::strcmp(row.name, name) == 0)
      return row.call != row.stub;
  return false;
}

ProcAddressAnswer find_proc_address(const char *name, int version, bool per_thread) {
  ProcAddressAnswer answer;
  // The newest variant the version allows; asked with the per-thread default stream, the
  // newest per-thread variant if there is one.
  const ProcAddress *legacy = nullptr, *own_stream = nullptr;
  for (const ProcAddress &row : proc_addresses) {
    if (std::strcmp(row.name, name) != 0)
      continue;
    answer.status = ProcAddressAnswer::VersionNotSufficient;
    if (row.version > version)
      continue;
    const ProcAddress *&best =
        row.stream == runtime::DefaultStream::PerThread ? own_stream : legacy;
    if (best == nullptr || row.version > best->version)
      best = &row;
  }
  const ProcAddress *chosen = per_thread && own_stream != nullptr ? own_stream : legacy;
  if (chosen != nullptr) {
    answer.status = ProcAddressAnswer::Found;
    answer.function = reinterpret_cast<void *>(chosen->call);
  }
  return answer;
}

} // namespace driver
