// Device-wide settings a program changes through either API (limits, flags, cache
// preferences), kept once per process and read back by both.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/cuda_abi.h"
#include "core/limits.h"

#pragma GCC visibility push(default)
namespace runtime {

// Settings that are stored and read back. The cache and bank settings have no effect: the CPU
// device has neither an L1 cache to split nor shared memory banks.
struct DeviceSettings {
  std::atomic<unsigned> flags{0};
  std::atomic<int> cache_config{0};      // cudaFuncCachePreferNone
  std::atomic<int> shared_mem_config{0}; // cudaSharedMemBankSizeDefault
  std::atomic<uint64_t> stack_bytes{1024};
  std::atomic<uint64_t> printf_fifo_bytes{1 << 20};
  std::atomic<uint64_t> malloc_heap_bytes{8 << 20};
  std::atomic<uint64_t> l2_fetch_granularity{32};
  // The device runtime's: the depth of grids a device-side synchronisation could wait for
  // (stored only: no such synchronisation since CUDA 12), and the launches that may be pending.
  std::atomic<uint64_t> sync_depth{2};
  std::atomic<uint64_t> pending_launches{2048};
};
DeviceSettings &device_settings();

// cudaDeviceSetLimit and cuCtxSetLimit; cudaErrorUnsupportedLimit for a limit the device has
// not.
Status set_limit(int limit, uint64_t value);
Status get_limit(int limit, uint64_t *value);

// What the system could still give: MemAvailable, or the free pages when that is unknown.
uint64_t system_available_bytes();

} // namespace runtime
#pragma GCC visibility pop
