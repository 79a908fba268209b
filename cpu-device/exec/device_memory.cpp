// Global memory of the CPU device: one reserved, inaccessible address region; allocations commit
// whole pages of it and releases return them to the inaccessible state, so a stale pointer
// fails the access check instead of reading freed memory.
#include "exec/device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace exec {
namespace {

constexpr uint64_t kAlignment = 256;
// The windows sit at the start of the region; allocations follow them.
constexpr uint64_t kFirstAllocationOffset = 2 * DeviceMemory::kWindowBytes;
// Window addresses when no region could be reserved: no user pointer can have them.
constexpr uint64_t kUnreservedWindow = 0xffff'0000'0000'0000ull;

uint64_t page_bytes() {
  static const uint64_t bytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Bumped by every release and every construction, process-wide, so that a cached hit from
// before it (in any instance, even a destroyed one at the same address) is never trusted.
std::atomic<uint64_t> generation{1};

// The last allocation a thread's access check found, valid while the generation is unchanged.
struct LastHit {
  const DeviceMemory *owner = nullptr;
  uint64_t generation = 0;
  uint64_t base = 0, end = 0;
};
thread_local LastHit last_hit;

} // namespace

DeviceMemory::DeviceMemory() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  // As much address space as the system grants, from 64 GiB down to 4 GiB.
  for (uint64_t bytes = uint64_t(64) << 30; bytes >= (uint64_t(4) << 30); bytes /= 2) {
    void *region =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
      region_ = static_cast<std::byte *>(region);
      region_bytes_ = bytes;
      break;
    }
  }
  next_offset_ = kFirstAllocationOffset;
}

DeviceMemory::~DeviceMemory() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  if (region_ != nullptr)
    munmap(region_, region_bytes_);
}

void *DeviceMemory::allocate(size_t bytes) {
  if (bytes == 0 || region_ == nullptr || bytes > region_bytes_)
    return nullptr;
  // Whole pages, so that releasing one allocation never decommits a neighbour.
  const uint64_t block = round_up(round_up(bytes, kAlignment), page_bytes());
  std::unique_lock lock(mutex_);
  uint64_t offset;
  auto reuse = free_.lower_bound(block);
  bool reused = reuse != free_.end();
  if (reused) {
    offset = reuse->second;
    uint64_t spare = reuse->first - block;
    free_.erase(reuse);
    if (spare > 0)
      free_.emplace(spare, offset + block);
  } else {
    if (block > region_bytes_ - next_offset_)
      return nullptr;
    offset = next_offset_;
    next_offset_ += block;
  }
  // Released pages were discarded, so the committed pages read as zero.
  if (mprotect(region_ + offset, block, PROT_READ | PROT_WRITE) != 0) {
    free_.emplace(block, offset);
    return nullptr;
  }
  uint64_t base = reinterpret_cast<uintptr_t>(region_ + offset);
  live_.emplace(base, bytes);
  return region_ + offset;
}

bool DeviceMemory::release(void *pointer) {
  std::unique_lock lock(mutex_);
  auto it = live_.find(reinterpret_cast<uintptr_t>(pointer));
  if (it == live_.end())
    return false;
  const uint64_t block = round_up(round_up(it->second, kAlignment), page_bytes());
  live_.erase(it);
  generation.fetch_add(1, std::memory_order_acq_rel);
  madvise(pointer, block, MADV_DONTNEED);
  mprotect(pointer, block, PROT_NONE);
  free_.emplace(block, static_cast<std::byte *>(pointer) - region_);
  return true;
}

bool DeviceMemory::contains(uint64_t address, uint64_t bytes) const {
  const uint64_t end = address + bytes;
  if (end < address)
    return false;
  const uint64_t current = generation.load(std::memory_order_acquire);
  LastHit &hit = last_hit;
  if (hit.owner == this && hit.generation == current && address >= hit.base && end <= hit.end &&
      (bytes > 0 || address <= hit.end))
    return true;
  std::shared_lock lock(mutex_);
  auto next = live_.upper_bound(address);
  if (next == live_.begin())
    return false;
  auto it = std::prev(next);
  const uint64_t base = it->first, allocation_end = it->first + it->second;
  if (end > allocation_end)
    return false;
  hit = {this, current, base, allocation_end};
  return true;
}

bool DeviceMemory::in_region(const void *pointer) const {
  const auto *byte = static_cast<const std::byte *>(pointer);
  return region_ != nullptr && byte >= region_ && byte < region_ + region_bytes_;
}

size_t DeviceMemory::live_allocations() const {
  std::shared_lock lock(mutex_);
  return live_.size();
}

uint64_t DeviceMemory::shared_window() const {
  return region_ != nullptr ? reinterpret_cast<uintptr_t>(region_) : kUnreservedWindow;
}

uint64_t DeviceMemory::local_window() const { return shared_window() + kWindowBytes; }

} // namespace exec
