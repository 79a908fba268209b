// The device-wide settings, and the limits launches read from them.
#include "core/device_settings.h"

#include <unistd.h>

#include <cstdio>

#include "core/context.h"
#include "core/device_model.h"

namespace runtime {

DeviceSettings &device_settings() {
  static DeviceSettings settings;
  return settings;
}

uint64_t stack_limit_bytes() { return device_settings().stack_bytes.load(); }
uint64_t printf_buffer_bytes() { return device_settings().printf_fifo_bytes.load(); }

exec::DeviceHeap &device_heap() {
  // Never destroyed, like device memory: blocks outlive launches until a kernel frees them.
  static exec::DeviceHeap *heap =
      new exec::DeviceHeap(device_memory(), device_settings().malloc_heap_bytes.load());
  return *heap;
}

// What the system could still give: MemAvailable, or the free pages when that is unknown.
uint64_t system_available_bytes() {
  if (FILE *meminfo = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, meminfo))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(meminfo);
    if (found)
      return uint64_t(kib) * 1024;
  }
  long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

namespace {
// The largest call stack a thread may have; beyond it a limit is refused.
constexpr uint64_t kMaxStackBytes = 1 << 20;
// cudaLimitMaxL2FetchGranularity takes a hint from 0 to 128 bytes.
constexpr uint64_t kMaxL2FetchGranularity = 128;
} // namespace

Status set_limit(int limit, uint64_t value) {
  DeviceSettings &s = device_settings();
  switch (limit) {
  case cudaLimitStackSize:
    if (value > kMaxStackBytes)
      return cudaErrorInvalidValue;
    s.stack_bytes = value;
    return cudaSuccess;
  case cudaLimitPrintfFifoSize:
    s.printf_fifo_bytes = value;
    return cudaSuccess;
  case cudaLimitMallocHeapSize:
    s.malloc_heap_bytes = value;
    device_heap().set_limit(value);
    return cudaSuccess;
  case cudaLimitMaxL2FetchGranularity:
    if (value > kMaxL2FetchGranularity)
      return cudaErrorInvalidValue;
    s.l2_fetch_granularity = value;
    return cudaSuccess;
  case cudaLimitPersistingL2CacheSize:
    return cudaSuccess;
  case cudaLimitDevRuntimeSyncDepth:
    s.sync_depth = value;
    return cudaSuccess;
  case cudaLimitDevRuntimePendingLaunchCount:
    if (value == 0)
      return cudaErrorInvalidValue;
    s.pending_launches = value;
    return cudaSuccess;
  }
  return cudaErrorUnsupportedLimit;
}

Status get_limit(int limit, uint64_t *value) {
  DeviceSettings &s = device_settings();
  switch (limit) {
  case cudaLimitStackSize:
    *value = s.stack_bytes;
    return cudaSuccess;
  case cudaLimitPrintfFifoSize:
    *value = s.printf_fifo_bytes;
    return cudaSuccess;
  case cudaLimitMallocHeapSize:
    *value = s.malloc_heap_bytes;
    return cudaSuccess;
  case cudaLimitMaxL2FetchGranularity:
    *value = s.l2_fetch_granularity;
    return cudaSuccess;
  case cudaLimitPersistingL2CacheSize:
    *value = 0;
    return cudaSuccess;
  case cudaLimitDevRuntimeSyncDepth:
    *value = s.sync_depth;
    return cudaSuccess;
  case cudaLimitDevRuntimePendingLaunchCount:
    *value = s.pending_launches;
    return cudaSuccess;
  }
  return cudaErrorUnsupportedLimit;
}

const DeviceFacts &host_facts() {
  static const DeviceFacts facts = read_host_facts();
  return facts;
}

} // namespace runtime
