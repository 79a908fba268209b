// Global memory of the CPU device: allocations in a reserved address region of their own,
// and the check that every device access and copy goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>

namespace exec {

class DeviceMemory {
public:
  DeviceMemory(); // reserves the region (no memory is committed until allocated)
  ~DeviceMemory();
  DeviceMemory(const DeviceMemory &) = delete;
  DeviceMemory &operator=(const DeviceMemory &) = delete;

  // 256-byte aligned, zero-filled; nullptr when the region is exhausted or bytes is 0.
  void *allocate(size_t bytes);
  // False when `pointer` is not the start of a live allocation.
  bool release(void *pointer);
  // True when [address, address + bytes) lies wholly inside one live allocation. An empty range
  // is inside an allocation when its address is, or is one past the allocation's end.
  bool contains(uint64_t address, uint64_t bytes) const;
  // True when `pointer` falls inside the reserved region, live or not.
  bool in_region(const void *pointer) const;
  size_t live_allocations() const;

  // The generic addresses of the shared and the local window: ranges at the start of the region
  // that no allocation ever uses, so that a generic address says which space it points into.
  static constexpr uint64_t kWindowBytes = uint64_t(1) << 30;
  uint64_t shared_window() const;
  uint64_t local_window() const;

private:
  std::byte *region_ = nullptr;
  size_t region_bytes_ = 0;
  size_t next_offset_ = 0;                 // bump pointer into the region
  std::map<uint64_t, uint64_t> live_;      // base address -> size in bytes
  std::multimap<uint64_t, uint64_t> free_; // size -> base address of a released block
  mutable std::shared_mutex mutex_;
};

} // namespace exec
