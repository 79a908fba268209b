// What kernels ask of the device beyond memory: the output of device printf, the heap that
// device malloc and free take from, and the values of graphs' conditional nodes. They outlive a
// launch; the runtime owns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "exec/memory/device_memory.h"

#pragma GCC visibility push(default)
namespace exec {

// The lines device printf writes during a launch, kept until the launch ends. Like a GPU's
// printf buffer it has a size (cudaLimitPrintfFifoSize); what does not fit is dropped.
struct DeviceOutput {
  std::mutex mutex;
  std::string text;
  size_t limit = 1 << 20;
  bool overflowed = false;

  // Appends one call's output whole, or none of it. False when it did not fit.
  bool append(const std::string &line) {
    std::lock_guard lock(mutex);
    if (text.size() + line.size() > limit) {
      overflowed = true;
      return false;
    }
    text += line;
    return true;
  }
};

// Device malloc and free: each block its own allocation of device memory, so that accesses past
// it are caught, within a budget of cudaLimitMallocHeapSize bytes.
class DeviceHeap {
public:
  DeviceHeap(DeviceMemory &memory, uint64_t limit) : memory_(memory), limit_(limit) {}

  // nullptr when the heap is exhausted, as malloc on a GPU gives.
  void *allocate(uint64_t bytes) {
    if (bytes == 0)
      return nullptr;
    std::lock_guard lock(mutex_);
    const uint64_t charged = (bytes + 255) / 256 * 256;
    if (charged > limit_ - used_)
      return nullptr;
    void *block = memory_.allocate(bytes);
    if (block == nullptr)
      return nullptr;
    used_ += charged;
    blocks_.emplace(block, charged);
    return block;
  }
  // False when `block` is not a live block of this heap.
  bool release(void *block) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end())
      return false;
    used_ -= it->second;
    blocks_.erase(it);
    memory_.release(block);
    return true;
  }
  void set_limit(uint64_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }

private:
  DeviceMemory &memory_;
  std::mutex mutex_;
  uint64_t limit_;
  uint64_t used_ = 0;
  std::map<void *, uint64_t> blocks_;
};

// The values that decide graphs' conditional nodes, by handle: the runtime makes them with a
// graph and reads them when a conditional node runs; kernels set them (cudaGraphSetConditional).
class ConditionalValues {
public:
  // A new handle, held once, with `value`.
  uint64_t create(uint32_t value) {
    std::lock_guard lock(mutex_);
    const uint64_t handle = next_++;
    cells_[handle] = {value, 1};
    return handle;
  }
  void retain(uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (auto it = cells_.find(handle); it != cells_.end())
      ++it->second.holders;
  }
  void release(uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (auto it = cells_.find(handle); it != cells_.end() && --it->second.holders == 0)
      cells_.erase(it);
  }
  // False when `handle` names no value.
  bool set(uint64_t handle, uint32_t value) {
    std::lock_guard lock(mutex_);
    auto it = cells_.find(handle);
    if (it == cells_.end())
      return false;
    it->second.value = value;
    return true;
  }
  uint32_t get(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = cells_.find(handle);
    return it == cells_.end() ? 0 : it->second.value;
  }

private:
  struct Cell {
    uint32_t value = 0;
    uint32_t holders = 0;
  };
  std::mutex mutex_;
  std::unordered_map<uint64_t, Cell> cells_;
  uint64_t next_ = 0x1000; // handles are not small numbers that a stray value would match
};

} // namespace exec
#pragma GCC visibility pop
