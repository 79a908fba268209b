// What kernels ask of the device beyond memory: the output of device printf, the heap that
// device malloc and free take from, the values of graphs' conditional nodes, and the device
// runtime. The runtime owns them.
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

// The device runtime (dynamic parallelism) as a kernel's threads call it: launches of other
// kernels, the streams and events of a block, each thread's last error. The runtime gives each
// running grid one; the engine calls it from any worker, lane by lane, and writes what it gives
// back where the kernel asked. Statuses are cudaError_t values.
class DeviceRuntime {
public:
  // The calling thread: its block in the grid and its linear index in the block.
  struct Caller {
    uint32_t block[3] = {};
    uint32_t thread = 0;
  };
  struct Shape {
    uint32_t grid[3] = {}, block[3] = {};
    uint32_t shared_bytes = 0;
  };
  virtual ~DeviceRuntime() = default;
  // A parameter buffer for a launch of the kernel at `function` (cudaGetParameterBufferV2), or
  // one of `bytes` (cudaGetParameterBuffer); 0, with the caller's last error set, when none.
  virtual uint64_t parameter_buffer(const Caller &caller, uint64_t function,
                                    const Shape &shape) = 0;
  virtual uint64_t parameter_buffer(const Caller &caller, uint64_t alignment, uint64_t bytes) = 0;
  // Launches what `buffer` was made for (cudaLaunchDeviceV2), or `function` with `shape`
  // (cudaLaunchDevice), into `stream`.
  virtual int launch(const Caller &caller, uint64_t buffer, uint64_t stream) = 0;
  virtual int launch(const Caller &caller, uint64_t function, uint64_t buffer, const Shape &shape,
                     uint64_t stream) = 0;
  // Copies `bytes` (cudaMemcpyAsync, `kind` a cudaMemcpyKind) or sets them to `value`
  // (cudaMemsetAsync) in `stream`, in order with the grid's launches; the memory is checked
  // when the work runs.
  virtual int copy(const Caller &caller, uint64_t to, uint64_t from, uint64_t bytes, int kind,
                   uint64_t stream) = 0;
  virtual int set(const Caller &caller, uint64_t to, int value, uint64_t bytes,
                  uint64_t stream) = 0;
  virtual int create_stream(const Caller &caller, uint32_t flags, uint64_t &stream) = 0;
  virtual int destroy_stream(const Caller &caller, uint64_t stream) = 0;
  virtual int wait_event(const Caller &caller, uint64_t stream, uint64_t event, uint32_t flags) = 0;
  virtual int create_event(const Caller &caller, uint32_t flags, uint64_t &event) = 0;
  virtual int record_event(const Caller &caller, uint64_t event, uint64_t stream,
                           uint32_t flags) = 0;
  virtual int destroy_event(const Caller &caller, uint64_t event) = 0;
  // The caller's last error, reset to cudaSuccess unless `peek`.
  virtual int last_error(const Caller &caller, bool peek) = 0;
  // Makes `status` the caller's last error when it is one; returns it.
  virtual int fail(const Caller &caller, int status) = 0;
  // The blocks of `block_size` threads and `shared_bytes` of dynamic shared memory of the kernel
  // at `function` that a multiprocessor holds at once (cudaOccupancyMaxActiveBlocksPer...).
  virtual int occupancy(const Caller &caller, uint64_t function, int block_size,
                        uint64_t shared_bytes, uint32_t flags, int &blocks) = 0;
  virtual int attribute(int attribute, int device, int &value) = 0;
  virtual int limit(int limit, uint64_t &value) = 0;
  // The device's cudaFuncCache and cudaSharedMemConfig settings, as the host set them.
  virtual int cache_config() = 0;
  virtual int shared_memory_config() = 0;
  virtual int device() = 0; // the device the grid runs on
  virtual int device_count() = 0;
};

} // namespace exec
#pragma GCC visibility pop
