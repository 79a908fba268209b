// The CPU device's facts, attribute and property answers, and occupancy model.
#include "core/device_model.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace runtime {
namespace {

// The first number in file `path`, if it starts with one.
std::optional<uint64_t> read_number(const char *path) {
  std::ifstream file(path);
  uint64_t value = 0;
  if (file >> value)
    return value;
  return std::nullopt;
}

uint64_t physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES), page_bytes = sysconf(_SC_PAGESIZE);
  uint64_t bytes = pages > 0 && page_bytes > 0 ? uint64_t(pages) * uint64_t(page_bytes) : 0;
  // A memory limit on the process's control group (the file reads "max" when there is none)
  // caps what can be backed.
  if (std::optional<uint64_t> limit = read_number("/sys/fs/cgroup/memory.max"))
    bytes = std::min(bytes, *limit);
  return bytes;
}

int clock_khz() {
  if (auto khz = read_number("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))
    return static_cast<int>(std::min<uint64_t>(*khz, INT_MAX));
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("cpu MHz", 0) == 0)
      if (size_t colon = line.find(':'); colon != std::string::npos)
        return static_cast<int>(std::stod(line.substr(colon + 1)) * 1000);
  return 0;
}

int last_level_cache_bytes() {
  long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (bytes <= 0)
    bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return bytes > 0 ? static_cast<int>(std::min<long>(bytes, INT_MAX)) : 0;
}

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

} // namespace

DeviceFacts read_host_facts() {
  DeviceFacts facts;
  facts.name = "CPU device";
  facts.total_global_bytes = physical_memory_bytes();
  facts.multiprocessors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  facts.clock_khz = clock_khz();
  facts.l2_cache_bytes = last_level_cache_bytes();
  facts.host_numa_id = access("/sys/devices/system/node/node0", F_OK) == 0 ? 0 : -1;
  return facts;
}

std::optional<int> attribute_value(const DeviceFacts &d, int attribute) {
  switch (attribute) {
#define DEVICE_ATTRIBUTE(name, code, value)                                                        \
  case code:                                                                                       \
    return value;
#include "core/device_attributes.def"
#undef DEVICE_ATTRIBUTE
  }
  return std::nullopt;
}

std::optional<int> driver_attribute_value(const DeviceFacts &d, int attribute) {
  switch (attribute) {
#define DRIVER_DEVICE_ATTRIBUTE(name, code, value)                                                 \
  case code:                                                                                       \
    return value;
#include "core/driver_device_attributes.def"
#undef DRIVER_DEVICE_ATTRIBUTE
  }
  return attribute_value(d, attribute);
}

int resident_blocks(const BlockDemand &demand) {
  if (demand.threads <= 0 || demand.threads > kMaxThreadsPerBlock)
    return 0;
  const int warps = (demand.threads + kWarpSize - 1) / kWarpSize;
  int blocks = std::min(kBlocksPerMultiprocessor, kThreadsPerMultiprocessor / (warps * kWarpSize));
  if (demand.registers > 0) {
    const uint64_t per_warp =
        round_up(uint64_t(demand.registers) * kWarpSize, kRegisterAllocationUnit);
    const uint64_t resident_warps = kRegistersPerMultiprocessor / per_warp;
    blocks = std::min<uint64_t>(blocks, resident_warps / warps);
  }
  if (demand.shared_bytes > 0) {
    const uint64_t per_block = round_up(demand.shared_bytes, kSharedAllocationUnit);
    blocks = std::min<uint64_t>(blocks, kSharedBytesPerMultiprocessor / per_block);
  }
  return blocks;
}

uint64_t dynamic_shared_for(const BlockDemand &demand, int blocks) {
  if (blocks <= 0)
    return 0;
  BlockDemand without_shared = demand;
  without_shared.shared_bytes = 0;
  if (resident_blocks(without_shared) < blocks)
    return 0;
  const uint64_t per_block = uint64_t(kSharedBytesPerMultiprocessor) / uint64_t(blocks) /
                             kSharedAllocationUnit * kSharedAllocationUnit;
  const uint64_t usable = std::min<uint64_t>(per_block, kSharedBytesPerBlockOptIn);
  return usable > demand.shared_bytes ? usable - demand.shared_bytes : 0;
}

BlockDemand demand_of(const exec::Kernel &kernel, int block_threads,
                      uint64_t dynamic_shared_bytes) {
  BlockDemand demand;
  demand.threads = block_threads;
  demand.registers = registers_per_thread(kernel.registers, kernel.max_threads_per_block);
  demand.shared_bytes = kernel.static_shared_bytes + dynamic_shared_bytes;
  return demand;
}

int registers_per_thread(uint32_t counted, uint32_t max_threads_per_block) {
  const uint32_t threads = std::clamp<uint32_t>(max_threads_per_block, 1, kMaxThreadsPerBlock);
  const uint32_t warps = (threads + kWarpSize - 1) / kWarpSize;
  // The most registers a thread can have with all of the block's warps in the register file,
  // in whole allocation units of a warp.
  const uint32_t fitting =
      kRegistersPerBlock / warps / kRegisterAllocationUnit * kRegisterAllocationUnit / kWarpSize;
  return static_cast<int>(std::min<uint32_t>({counted, fitting, kMaxRegistersPerThread}));
}

} // namespace runtime
