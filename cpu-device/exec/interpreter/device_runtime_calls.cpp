// The device runtime's calls (dynamic parallelism) for one lane: the arguments come from the
// lane's frame, the grid's DeviceRuntime does the work, and what it gives back is written
// through the pointers the kernel passed, with the checks of any store.
#include <cstring>

#include "exec/interpreter/builtins.h"
#include "exec/interpreter/ops_memory.h"

namespace exec {

namespace {

// cudaError_t values the calls return themselves.
constexpr int kSuccess = 0, kInvalidValue = 1, kNotSupported = 801;

struct Arguments {
  Lanes &w;
  uint32_t lane, base;
  const CallSite &site;

  const std::byte *at(size_t k) const {
    return w.warp.local + uint64_t(lane) * w.env.local_stride + base + site.argument_offsets[k];
  }
  uint64_t word(size_t k) const {
    uint64_t value = 0;
    std::memcpy(&value, at(k), std::min<uint32_t>(8, site.argument_sizes[k]));
    return value;
  }
  // A dim3 passed by value: three 32-bit words.
  void dims(size_t k, uint32_t out[3]) const {
    std::memset(out, 0, 3 * sizeof(uint32_t));
    std::memcpy(out, at(k), std::min<uint32_t>(12, site.argument_sizes[k]));
  }
  void result(uint64_t value) const {
    if (site.result_offsets.empty())
      return;
    std::byte *frame = w.warp.local + uint64_t(lane) * w.env.local_stride + base;
    std::memcpy(frame + site.result_offsets[0], &value,
                std::min<uint32_t>(8, site.result_sizes[0]));
  }
  // Stores `bytes` of `value` at the generic address the kernel passed; false after recording
  // the fault of a bad address.
  bool store(uint64_t address, uint64_t value, uint32_t bytes) const {
    std::byte *to = resolve<Space::Generic>(w, lane, address, bytes, true);
    if (to == nullptr)
      return false;
    std::memcpy(to, &value, bytes);
    return true;
  }
};

} // namespace

Step run_device_runtime_call(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base) {
  const Arguments a{w, lane, base, site};
  DeviceRuntime *runtime = w.env.device_runtime;
  if (runtime == nullptr) {
    // A grid run without the runtime (an engine's own tests): the calls fail.
    a.result(site.builtin == Builtin::GetParameterBuffer ||
                     site.builtin == Builtin::GetParameterBufferV2
                 ? 0
                 : kNotSupported);
    return Step::Next;
  }
  DeviceRuntime::Caller caller;
  caller.block[0] = w.env.block_index.x;
  caller.block[1] = w.env.block_index.y;
  caller.block[2] = w.env.block_index.z;
  caller.thread = w.warp.index * kWarpSize + lane;
  // A call that writes a value through a pointer: cudaErrorInvalidValue for a null one.
  auto give = [&](uint64_t pointer, int status, uint64_t value, uint32_t bytes) {
    if (pointer == 0) {
      a.result(static_cast<uint64_t>(runtime->fail(caller, kInvalidValue)));
      return Step::Next;
    }
    if (status == kSuccess && !a.store(pointer, value, bytes))
      return Step::Fault;
    a.result(static_cast<uint64_t>(status));
    return Step::Next;
  };
  switch (site.builtin) {
  case Builtin::GetParameterBuffer:
    a.result(runtime->parameter_buffer(caller, a.word(0), a.word(1)));
    return Step::Next;
  case Builtin::GetParameterBufferV2: {
    DeviceRuntime::Shape shape;
    a.dims(1, shape.grid);
    a.dims(2, shape.block);
    shape.shared_bytes = static_cast<uint32_t>(a.word(3));
    a.result(runtime->parameter_buffer(caller, a.word(0), shape));
    return Step::Next;
  }
  case Builtin::LaunchDevice: {
    DeviceRuntime::Shape shape;
    a.dims(2, shape.grid);
    a.dims(3, shape.block);
    shape.shared_bytes = static_cast<uint32_t>(a.word(4));
    a.result(
        static_cast<uint64_t>(runtime->launch(caller, a.word(0), a.word(1), shape, a.word(5))));
    return Step::Next;
  }
  case Builtin::LaunchDeviceV2:
    a.result(static_cast<uint64_t>(runtime->launch(caller, a.word(0), a.word(1))));
    return Step::Next;
  case Builtin::StreamCreateWithFlags: {
    uint64_t stream = 0;
    const int status =
        a.word(0) == 0 ? kSuccess
                       : runtime->create_stream(caller, static_cast<uint32_t>(a.word(1)), stream);
    return give(a.word(0), status, stream, 8);
  }
  case Builtin::StreamDestroy:
    a.result(static_cast<uint64_t>(runtime->destroy_stream(caller, a.word(0))));
    return Step::Next;
  case Builtin::StreamWaitEvent:
    a.result(static_cast<uint64_t>(
        runtime->wait_event(caller, a.word(0), a.word(1), static_cast<uint32_t>(a.word(2)))));
    return Step::Next;
  case Builtin::EventCreateWithFlags: {
    uint64_t event = 0;
    const int status = a.word(0) == 0
                           ? kSuccess
                           : runtime->create_event(caller, static_cast<uint32_t>(a.word(1)), event);
    return give(a.word(0), status, event, 8);
  }
  case Builtin::EventRecord:
    a.result(static_cast<uint64_t>(runtime->record_event(caller, a.word(0), a.word(1), 0)));
    return Step::Next;
  case Builtin::EventRecordWithFlags:
    a.result(static_cast<uint64_t>(
        runtime->record_event(caller, a.word(0), a.word(1), static_cast<uint32_t>(a.word(2)))));
    return Step::Next;
  case Builtin::EventDestroy:
    a.result(static_cast<uint64_t>(runtime->destroy_event(caller, a.word(0))));
    return Step::Next;
  case Builtin::GetLastError:
  case Builtin::PeekAtLastError:
    a.result(static_cast<uint64_t>(
        runtime->last_error(caller, site.builtin == Builtin::PeekAtLastError)));
    return Step::Next;
  case Builtin::DeviceGetAttribute: {
    int value = 0;
    const int status =
        runtime->attribute(static_cast<int>(a.word(1)), static_cast<int>(a.word(2)), value);
    return give(a.word(0), runtime->fail(caller, status), static_cast<uint32_t>(value), 4);
  }
  case Builtin::DeviceGetLimit: {
    uint64_t value = 0;
    const int status = runtime->limit(static_cast<int>(a.word(1)), value);
    return give(a.word(0), runtime->fail(caller, status), value, 8);
  }
  case Builtin::GetDevice:
    return give(a.word(0), kSuccess, static_cast<uint32_t>(runtime->device()), 4);
  case Builtin::GetDeviceCount:
    return give(a.word(0), kSuccess, static_cast<uint32_t>(runtime->device_count()), 4);
  case Builtin::DeviceMalloc: {
    // From the heap device malloc takes from, as on a GPU.
    const uint64_t bytes = a.word(1);
    void *block = w.env.heap != nullptr ? w.env.heap->allocate(bytes) : nullptr;
    const int status = block == nullptr && bytes != 0 ? runtime->fail(caller, 2) // MemoryAllocation
                                                      : kSuccess;
    return give(a.word(0), status, reinterpret_cast<uint64_t>(block), 8);
  }
  case Builtin::DeviceFree: {
    const uint64_t pointer = a.word(0);
    const bool freed = pointer == 0 || (w.env.heap != nullptr &&
                                        w.env.heap->release(reinterpret_cast<void *>(pointer)));
    a.result(static_cast<uint64_t>(freed ? kSuccess : runtime->fail(caller, kInvalidValue)));
    return Step::Next;
  }
  case Builtin::MemcpyAsync:
    a.result(static_cast<uint64_t>(runtime->copy(caller, a.word(0), a.word(1), a.word(2),
                                                 static_cast<int>(a.word(3)), a.word(4))));
    return Step::Next;
  case Builtin::MemsetAsync:
    a.result(static_cast<uint64_t>(
        runtime->set(caller, a.word(0), static_cast<int>(a.word(1)), a.word(2), a.word(3))));
    return Step::Next;
  case Builtin::Occupancy:
  case Builtin::OccupancyWithFlags: {
    const uint32_t flags =
        site.builtin == Builtin::OccupancyWithFlags ? static_cast<uint32_t>(a.word(4)) : 0;
    int blocks = 0;
    const int status = runtime->occupancy(caller, a.word(1), static_cast<int>(a.word(2)), a.word(3),
                                          flags, blocks);
    return give(a.word(0), runtime->fail(caller, status), static_cast<uint32_t>(blocks), 4);
  }
  case Builtin::DeviceGetCacheConfig:
    return give(a.word(0), kSuccess, static_cast<uint32_t>(runtime->cache_config()), 4);
  case Builtin::DeviceGetSharedMemConfig:
    return give(a.word(0), kSuccess, static_cast<uint32_t>(runtime->shared_memory_config()), 4);
  case Builtin::None:
  case Builtin::Printf:
  case Builtin::Malloc:
  case Builtin::Free:
  case Builtin::AssertFail:
  case Builtin::SetConditional:
    break;
  }
  return Step::Next;
}

} // namespace exec
