// The device runtime: each running grid's launches, streams, events and last errors, and the
// run of a launch's grids, depth first, before the launch completes.
#include "core/device_runtime.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/context.h"
#include "core/device_model.h"
#include "core/device_settings.h"
#include "core/devices.h"
#include "core/launch.h"
#include "core/registry.h"

namespace runtime {

namespace {

// The device's own stream handles (cuda_runtime_api.h): the legacy and per-thread default
// streams are, on the device, the block's NULL stream.
constexpr uint64_t kLegacyStream = 1, kPerThreadStream = 2, kTailLaunchStream = 3,
                   kFireAndForgetStream = 4;
constexpr unsigned kStreamNonBlocking = 1; // cudaStreamNonBlocking
constexpr unsigned kEventDisableTiming = 2;
constexpr unsigned kOccupancyDisableCachingOverride = 1; // cudaEventDisableTiming
constexpr uint64_t kMaxParameterAlignment = 256;         // what a device allocation is aligned to
constexpr uint64_t kMaxParameterBytes = 32764;           // the most a kernel's parameters take

constexpr int kMemcpyDeviceToDevice = 3, kMemcpyDefault = 4; // the kinds the device copies

// Work a grid's threads queued, waiting to run: a grid they launched, or a copy or set of
// device memory (which the device runtime does with a grid of its own).
struct Work {
  enum class Kind { Grid, Copy, Set };
  Kind kind = Kind::Grid;
  const exec::Kernel *kernel = nullptr;
  exec::LaunchShape shape;
  std::vector<unsigned char> parameters;
  uint64_t to = 0, from = 0, bytes = 0;
  int value = 0;
  exec::DeviceRuntime::Caller caller; // who queued it
};

// What every grid of one host launch shares.
struct LaunchTree {
  exec::LaunchOptions options; // the host launch's
  const std::function<void(const exec::Kernel &, const exec::Fault &)> &tool_report;
  std::atomic<uint64_t> pending{0}; // launched from the device and not yet started
  uint64_t pending_limit = 0;       // cudaLimitDevRuntimePendingLaunchCount
  int device = 0;
};

// One running grid's side of the device runtime.
class Grid final : public exec::DeviceRuntime {
public:
  Grid(LaunchTree &tree, const exec::Kernel &kernel, unsigned depth)
      : tree_(tree), kernel_(kernel), depth_(depth) {}
  ~Grid() override {
    for (auto &[address, buffer] : buffers_)
      device_memory().release(buffer.memory);
  }

  // What runs once this grid's blocks are done: its launches, then its tail launches.
  std::vector<Work> launched, tails;

  uint64_t parameter_buffer(const Caller &caller, uint64_t function, const Shape &shape) override {
    uint64_t shared_limit = 0;
    const ResolvedKernel resolved = resolve_device_entry(kernel_, function, &shared_limit);
    if (resolved.kernel == nullptr) {
      fail(caller, resolved.status);
      return 0;
    }
    return new_buffer(caller, resolved.kernel, shared_limit, &shape, resolved.kernel->param_bytes);
  }

  uint64_t parameter_buffer(const Caller &caller, uint64_t alignment, uint64_t bytes) override {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 ||
        alignment > kMaxParameterAlignment || bytes > kMaxParameterBytes) {
      fail(caller, cudaErrorInvalidValue);
      return 0;
    }
    return new_buffer(caller, nullptr, 0, nullptr, bytes);
  }

  int launch(const Caller &caller, uint64_t address, uint64_t stream) override {
    Buffer buffer;
    if (!take_buffer(address, buffer))
      return fail(caller, cudaErrorInvalidValue);
    if (buffer.kernel == nullptr) { // cudaGetParameterBuffer's, which names no kernel
      device_memory().release(buffer.memory);
      return fail(caller, cudaErrorInvalidValue);
    }
    return enqueue(caller, buffer, buffer.kernel, buffer.shared_limit, buffer.shape, stream);
  }

  int launch(const Caller &caller, uint64_t function, uint64_t address, const Shape &shape,
             uint64_t stream) override {
    uint64_t shared_limit = 0;
    const ResolvedKernel resolved = resolve_device_entry(kernel_, function, &shared_limit);
    if (resolved.kernel == nullptr)
      return fail(caller, resolved.status);
    Buffer buffer;
    if (!take_buffer(address, buffer))
      return fail(caller, cudaErrorInvalidValue);
    return enqueue(caller, buffer, resolved.kernel, shared_limit, shape, stream);
  }

  int copy(const Caller &caller, uint64_t to, uint64_t from, uint64_t bytes, int kind,
           uint64_t stream) override {
    if (to == 0 || from == 0)
      return fail(caller, cudaErrorInvalidValue);
    if (kind != kMemcpyDeviceToDevice && kind != kMemcpyDefault)
      return fail(caller, cudaErrorInvalidMemcpyDirection);
    Work work;
    work.kind = Work::Kind::Copy;
    work.to = to;
    work.from = from;
    work.bytes = bytes;
    return bytes == 0 ? cudaSuccess : queue(caller, std::move(work), stream);
  }

  int set(const Caller &caller, uint64_t to, int value, uint64_t bytes, uint64_t stream) override {
    if (to == 0)
      return fail(caller, cudaErrorInvalidValue);
    Work work;
    work.kind = Work::Kind::Set;
    work.to = to;
    work.value = value;
    work.bytes = bytes;
    return bytes == 0 ? cudaSuccess : queue(caller, std::move(work), stream);
  }

  int create_stream(const Caller &caller, uint32_t flags, uint64_t &stream) override {
    // Streams made on the device never synchronise with the NULL stream: they must say so.
    if (flags != kStreamNonBlocking)
      return fail(caller, cudaErrorInvalidValue);
    std::lock_guard lock(mutex_);
    stream = next_handle_++;
    streams_.insert(stream);
    return cudaSuccess;
  }

  int destroy_stream(const Caller &caller, uint64_t stream) override {
    // Work launched into it still runs; the handle is gone.
    std::lock_guard lock(mutex_);
    return streams_.erase(stream) != 0 ? cudaSuccess
                                       : fail_locked(caller, cudaErrorInvalidResourceHandle);
  }

  int wait_event(const Caller &caller, uint64_t stream, uint64_t event, uint32_t flags) override {
    // The grid's launches run in the order made, which already puts what follows the wait after
    // what preceded the record.
    std::lock_guard lock(mutex_);
    if (flags != 0)
      return fail_locked(caller, cudaErrorInvalidValue);
    if (!known_stream(stream) || events_.count(event) == 0)
      return fail_locked(caller, cudaErrorInvalidResourceHandle);
    return cudaSuccess;
  }

  int create_event(const Caller &caller, uint32_t flags, uint64_t &event) override {
    // Events on the device order streams only; they keep no time and must say so.
    if (flags != kEventDisableTiming)
      return fail(caller, cudaErrorInvalidValue);
    std::lock_guard lock(mutex_);
    event = next_handle_++;
    events_.insert(event);
    return cudaSuccess;
  }

  int record_event(const Caller &caller, uint64_t event, uint64_t stream, uint32_t flags) override {
    std::lock_guard lock(mutex_);
    if (flags != 0)
      return fail_locked(caller, cudaErrorInvalidValue);
    if (!known_stream(stream) || events_.count(event) == 0)
      return fail_locked(caller, cudaErrorInvalidResourceHandle);
    return cudaSuccess;
  }

  int destroy_event(const Caller &caller, uint64_t event) override {
    std::lock_guard lock(mutex_);
    return events_.erase(event) != 0 ? cudaSuccess
                                     : fail_locked(caller, cudaErrorInvalidResourceHandle);
  }

  int last_error(const Caller &caller, bool peek) override {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(key(caller));
    if (it == errors_.end())
      return cudaSuccess;
    const int status = it->second;
    if (!peek)
      errors_.erase(it);
    return status;
  }

  int fail(const Caller &caller, int status) override {
    std::lock_guard lock(mutex_);
    return fail_locked(caller, status);
  }

  int occupancy(const Caller &, uint64_t function, int block_size, uint64_t shared_bytes,
                uint32_t flags, int &blocks) override {
    uint64_t shared_limit = 0;
    const ResolvedKernel resolved = resolve_device_entry(kernel_, function, &shared_limit);
    if (resolved.kernel == nullptr)
      return resolved.status;
    if (block_size <= 0 || (flags & ~kOccupancyDisableCachingOverride) != 0)
      return cudaErrorInvalidValue;
    // As the host's call answers: a block the kernel cannot be launched with never resides.
    const exec::Kernel &kernel = *resolved.kernel;
    blocks = uint64_t(block_size) > kernel.max_threads_per_block || shared_bytes > shared_limit
                 ? 0
                 : resident_blocks(demand_of(kernel, block_size, shared_bytes));
    return cudaSuccess;
  }

  int attribute(int attribute, int device, int &value) override {
    if (device < 0 || device >= device_count())
      return cudaErrorInvalidDevice;
    // The host's facts: the core does not know which optional parts of the runtime's calls
    // (cooperative launches, managed memory, ...) the library has, and answers 0 for those.
    const std::optional<int> found = attribute_value(host_facts(), attribute);
    if (!found)
      return cudaErrorInvalidValue;
    value = *found;
    return cudaSuccess;
  }

  int limit(int limit, uint64_t &value) override { return get_limit(limit, &value); }
  int cache_config() override { return device_settings().cache_config; }
  int shared_memory_config() override { return device_settings().shared_mem_config; }
  int device() override { return tree_.device; }
  int device_count() override { return runtime::device_count(); }

private:
  struct Buffer {
    void *memory = nullptr;
    uint64_t bytes = 0;
    const exec::Kernel *kernel = nullptr; // what cudaGetParameterBufferV2 was given
    uint64_t shared_limit = 0;
    Shape shape;
  };

  // The kernel at `function` in the image of the grid's kernel.
  static ResolvedKernel resolve_device_entry(const exec::Kernel &kernel, uint64_t function,
                                             uint64_t *shared_limit) {
    if (kernel.image == nullptr)
      return {cudaErrorInvalidDeviceFunction, nullptr};
    return runtime::resolve_device_entry(kernel.image, function, shared_limit);
  }

  static std::array<uint32_t, 4> key(const Caller &caller) {
    return {caller.block[0], caller.block[1], caller.block[2], caller.thread};
  }

  int fail_locked(const Caller &caller, int status) {
    if (status != cudaSuccess)
      errors_[key(caller)] = status;
    return status;
  }

  bool known_stream(uint64_t stream) const {
    return stream == 0 || stream == kLegacyStream || stream == kPerThreadStream ||
           stream == kFireAndForgetStream || stream == kTailLaunchStream ||
           streams_.count(stream) != 0;
  }

  // A buffer the kernel fills with the launch's parameters: device memory of their size, so
  // that writes past them are caught as any access is.
  uint64_t new_buffer(const Caller &caller, const exec::Kernel *kernel, uint64_t shared_limit,
                      const Shape *shape, uint64_t bytes) {
    if (tree_.pending.load() >= tree_.pending_limit) {
      fail(caller, cudaErrorLaunchPendingCountExceeded);
      return 0;
    }
    Buffer buffer;
    buffer.memory = device_memory().allocate(std::max<uint64_t>(bytes, 1));
    if (buffer.memory == nullptr) {
      fail(caller, cudaErrorMemoryAllocation);
      return 0;
    }
    std::memset(buffer.memory, 0, std::max<uint64_t>(bytes, 1));
    buffer.bytes = bytes;
    buffer.kernel = kernel;
    buffer.shared_limit = shared_limit;
    if (shape != nullptr)
      buffer.shape = *shape;
    const uint64_t address = reinterpret_cast<uint64_t>(buffer.memory);
    std::lock_guard lock(mutex_);
    buffers_.emplace(address, buffer);
    return address;
  }

  bool take_buffer(uint64_t address, Buffer &out) {
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(address);
    if (it == buffers_.end())
      return false;
    out = it->second;
    buffers_.erase(it);
    return true;
  }

  // Checks a launch as the device does and queues it; the buffer is consumed either way.
  int enqueue(const Caller &caller, const Buffer &buffer, const exec::Kernel *kernel,
              uint64_t shared_limit, const Shape &shape, uint64_t stream) {
    Work child;
    child.kernel = kernel;
    child.shape.grid = {shape.grid[0], shape.grid[1], shape.grid[2]};
    child.shape.block = {shape.block[0], shape.block[1], shape.block[2]};
    child.shape.dynamic_shared_bytes = shape.shared_bytes;
    child.parameters.assign(kernel->param_bytes, 0);
    std::memcpy(child.parameters.data(), buffer.memory,
                std::min<uint64_t>(buffer.bytes, kernel->param_bytes));
    device_memory().release(buffer.memory);
    Status status = check_launch_shape(*kernel, dim3(shape.grid[0], shape.grid[1], shape.grid[2]),
                                       dim3(shape.block[0], shape.block[1], shape.block[2]),
                                       shape.shared_bytes, shared_limit);
    return status == cudaSuccess ? queue(caller, std::move(child), stream) : fail(caller, status);
  }

  // Queues work in `stream`, when the depth, the stream and the pending launches allow.
  int queue(const Caller &caller, Work work, uint64_t stream) {
    std::lock_guard lock(mutex_);
    if (depth_ + 1 > kMaxLaunchDepth)
      return fail_locked(caller, cudaErrorLaunchMaxDepthExceeded);
    if (!known_stream(stream))
      return fail_locked(caller, cudaErrorInvalidResourceHandle);
    if (tree_.pending.fetch_add(1) >= tree_.pending_limit) {
      tree_.pending.fetch_sub(1);
      return fail_locked(caller, cudaErrorLaunchPendingCountExceeded);
    }
    work.caller = caller;
    (stream == kTailLaunchStream ? tails : launched).push_back(std::move(work));
    return cudaSuccess;
  }

  LaunchTree &tree_;
  const exec::Kernel &kernel_;
  const unsigned depth_;
  std::mutex mutex_;
  std::map<uint64_t, Buffer> buffers_;            // handed out and not yet launched, by address
  std::map<std::array<uint32_t, 4>, int> errors_; // each thread's last error, when it has one
  std::set<uint64_t> streams_, events_;
  uint64_t next_handle_ = 0x5d00000000ull; // no handle the device defines, nor a small number
};

// A copy or set a grid queued, with the checks of any access: the fault of a range outside
// the live allocations is the grid's, at the thread that asked.
std::optional<GridFault> run_memory_work(const exec::Kernel &kernel, const exec::LaunchShape &shape,
                                         const Work &work) {
  exec::DeviceMemory &memory = device_memory();
  const char *call = work.kind == Work::Kind::Copy ? "cudaMemcpyAsync" : "cudaMemsetAsync";
  auto fault = [&](uint64_t address, bool store) {
    GridFault found;
    found.kernel = &kernel;
    exec::Fault &f = found.fault;
    f.kind = exec::Fault::Kind::IllegalAddress;
    f.block = {work.caller.block[0], work.caller.block[1], work.caller.block[2]};
    const uint32_t t = work.caller.thread, x = shape.block.x, y = shape.block.y;
    f.thread = {t % x, t / x % y, t / (x * y)};
    f.address = address;
    f.access_bytes = static_cast<uint32_t>(std::min<uint64_t>(work.bytes, UINT32_MAX));
    f.is_store = store;
    f.instruction = std::string("the device's ") + call;
    char where[32];
    std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
    f.detail = std::string(call) + " on the device: " + (store ? "write" : "read") + " of " +
               std::to_string(work.bytes) + " bytes at " + where + " is " +
               memory.describe_outside(address, work.bytes);
    return found;
  };
  if (work.kind == Work::Kind::Copy && !memory.contains(work.from, work.bytes))
    return fault(work.from, false);
  if (!memory.contains(work.to, work.bytes))
    return fault(work.to, true);
  void *to = reinterpret_cast<void *>(work.to);
  if (work.kind == Work::Kind::Copy)
    std::memmove(to, reinterpret_cast<const void *>(work.from), work.bytes);
  else
    std::memset(to, work.value, work.bytes);
  memory.mark_written(work.to, work.bytes);
  return std::nullopt;
}

std::optional<GridFault> run_grid(LaunchTree &tree, const exec::Kernel &kernel,
                                  const exec::LaunchShape &shape, const void *params,
                                  unsigned depth) {
  Grid grid(tree, kernel, depth);
  exec::LaunchOptions options = tree.options;
  options.device_runtime = &grid;
  if (depth > 0) {
    options.cooperative = false;
    if (options.watch != nullptr)
      options.watch->blocks_total += uint64_t(shape.grid.x) * shape.grid.y * shape.grid.z;
  }
  if (tree.tool_report)
    options.tool_report = [&tree, &kernel](const exec::Fault &finding) {
      tree.tool_report(kernel, finding);
    };
  std::optional<GridFault> result;
  if (std::optional<exec::Fault> fault =
          exec::run_kernel(kernel, shape, params, device_memory(), options))
    result = GridFault{std::move(*fault), &kernel};
  for (std::vector<Work> *queued : {&grid.launched, &grid.tails})
    for (const Work &work : *queued) {
      tree.pending.fetch_sub(1);
      // After a fault the device runs nothing more; what is queued is dropped.
      if (result || options.cancelled())
        continue;
      if (work.kind == Work::Kind::Grid)
        result = run_grid(tree, *work.kernel, work.shape, work.parameters.data(), depth + 1);
      else
        result = run_memory_work(kernel, shape, work);
    }
  return result;
}

} // namespace

std::optional<GridFault> run_with_device_launches(
    const exec::Kernel &kernel, const exec::LaunchShape &shape, const void *params,
    const exec::LaunchOptions &options, int device,
    const std::function<void(const exec::Kernel &, const exec::Fault &)> &tool_report) {
  LaunchTree tree{options, tool_report};
  tree.pending_limit = device_settings().pending_launches.load();
  tree.device = device;
  return run_grid(tree, kernel, shape, params, 0);
}

} // namespace runtime
