// Exported device-memory calls: allocation in the device region, and copies and sets checked
// against the live allocations (a bad pointer is refused before any byte moves), run as work of
// the default or the given stream.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/copies.h"
#include "core/devices.h"
#include "core/findings.h"
#include "core/graphs.h"
#include "runtime/arrays.h"
#include "runtime/leak_check.h"
#include "runtime/pools.h"

using namespace runtime;

namespace {

// A device reset through either API forgets the pools too, and a free through either API the
// pool's record of the block.
const bool pools_forgotten_on_reset = (add_reset_handler(reset_pools), true);
const bool pool_blocks_forgotten_on_free = (add_release_handler(forget_pool_allocation), true);

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

const char *kind_name(cudaMemcpyKind kind) {
  switch (kind) {
  case cudaMemcpyHostToHost:
    return "cudaMemcpyHostToHost";
  case cudaMemcpyHostToDevice:
    return "cudaMemcpyHostToDevice";
  case cudaMemcpyDeviceToHost:
    return "cudaMemcpyDeviceToHost";
  case cudaMemcpyDeviceToDevice:
    return "cudaMemcpyDeviceToDevice";
  case cudaMemcpyDefault:
    return "cudaMemcpyDefault";
  }
  return "invalid";
}

Status memcpy_call(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                   cudaStream_t stream_handle, DefaultStream form, bool wait) {
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  return submit_copy(stream, {address_of(dst), count, count}, {address_of(src), count, count},
                     {count, 1, 1}, kind, wait);
}

Status memset_call(void *dst, int value, size_t count, cudaStream_t stream_handle,
                   DefaultStream form, bool wait) {
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  return submit_set(stream, {address_of(dst), count, count}, value, {count, 1, 1}, wait);
}

// Both devices must exist; all of them share one device memory, so the copy needs no peer
// access enabled, as on a GPU where the runtime stages it through the host otherwise.
Status check_peer_devices(int destination_device, int source_device) {
  return valid_device(destination_device) && valid_device(source_device) ? cudaSuccess
                                                                          : cudaErrorInvalidDevice;
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaMalloc(void **devPtr, size_t size) {
  Status status = early_status(Call::cudaMalloc, true);
  void *allocation = nullptr;
  if (status == cudaSuccess) {
    if (devPtr == nullptr)
      status = cudaErrorInvalidValue;
    else if (size == 0)
      *devPtr = nullptr; // as the runtime does: success, and no allocation
    else if ((allocation = device_memory().allocate(size, exec::MemoryKind::Device, 0,
                                                    "cudaMalloc")) == nullptr)
      status = cudaErrorMemoryAllocation;
    else {
      remember_allocation_device(address_of(allocation), current_device());
      *devPtr = allocation;
    }
  }
  trace_call("cudaMalloc", status, "devPtr=%p -> %p, size=%zu", static_cast<void *>(devPtr),
             allocation, size);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFree(void *devPtr) {
  Status status = early_status(Call::cudaFree, true);
  if (status == cudaSuccess && devPtr != nullptr) {
    std::optional<exec::Allocation> found = device_memory().find(address_of(devPtr));
    // Device and managed memory only, and only by its start.
    if (!found || found->base != address_of(devPtr) ||
        (found->kind != exec::MemoryKind::Device && found->kind != exec::MemoryKind::Managed)) {
      status = cudaErrorInvalidValue;
      report_bad_free("cudaFree", devPtr);
    } else {
      // As the runtime does, cudaFree waits for the device: no queued work still uses the block.
      // A host callback may not wait.
      if (synchronize_device() == cudaErrorNotPermitted) {
        status = cudaErrorNotPermitted;
      } else if (is_graph_allocation(address_of(devPtr))) {
        // An allocation node's memory: its graph keeps it for the node's next launch.
      } else {
        forget_allocation(address_of(devPtr));
        if (!device_memory().release(devPtr))
          status = cudaErrorInvalidValue;
      }
    }
  }
  trace_call("cudaFree", status, "devPtr=%p", devPtr);
  return record(status);
}

#define MEMCPY_TRACE(NAME)                                                                         \
  trace_call(NAME, status, "dst=%p, src=%p, count=%zu, kind=%s", dst, src, count, kind_name(kind))

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                                         cudaMemcpyKind kind) {
  Status status = early_status(Call::cudaMemcpy, true);
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, kind, nullptr, DefaultStream::Legacy, true);
  MEMCPY_TRACE("cudaMemcpy");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy_ptds(void *dst, const void *src, size_t count,
                                              cudaMemcpyKind kind) {
  Status status = early_status(Call::cudaMemcpy, true);
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, kind, nullptr, DefaultStream::PerThread, true);
  MEMCPY_TRACE("cudaMemcpy_ptds");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count,
                                              cudaMemcpyKind kind, cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, kind, stream, DefaultStream::Legacy, false);
  MEMCPY_TRACE("cudaMemcpyAsync");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyAsync_ptsz(void *dst, const void *src, size_t count,
                                                   cudaMemcpyKind kind, cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, kind, stream, DefaultStream::PerThread, false);
  MEMCPY_TRACE("cudaMemcpyAsync_ptsz");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyPeer(void *dst, int dstDevice, const void *src,
                                             int srcDevice, size_t count) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = check_peer_devices(dstDevice, srcDevice);
  // The copy follows the work queued on both devices, as the runtime serialises it.
  if (status == cudaSuccess)
    status = wait_for_device_work(srcDevice);
  if (status == cudaSuccess)
    status = wait_for_device_work(dstDevice);
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, cudaMemcpyDeviceToDevice, nullptr, DefaultStream::Legacy,
                         true);
  trace_call("cudaMemcpyPeer", status, "dst=%p, dstDevice=%d, src=%p, srcDevice=%d, count=%zu", dst,
             dstDevice, src, srcDevice, count);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyPeerAsync(void *dst, int dstDevice, const void *src,
                                                  int srcDevice, size_t count,
                                                  cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = check_peer_devices(dstDevice, srcDevice);
  if (status == cudaSuccess)
    status = memcpy_call(dst, src, count, cudaMemcpyDeviceToDevice, stream, DefaultStream::Legacy,
                         false);
  trace_call("cudaMemcpyPeerAsync", status, "dst=%p, dstDevice=%d, src=%p, srcDevice=%d, count=%zu",
             dst, dstDevice, src, srcDevice, count);
  return record(status);
}

#define MEMSET_TRACE(NAME)                                                                         \
  trace_call(NAME, status, "devPtr=%p, value=%d, count=%zu", devPtr, value, count)

CPU_DEVICE_EXPORT cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
  Status status = early_status(Call::cudaMemset, true);
  if (status == cudaSuccess)
    status = memset_call(devPtr, value, count, nullptr, DefaultStream::Legacy, true);
  MEMSET_TRACE("cudaMemset");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset_ptds(void *devPtr, int value, size_t count) {
  Status status = early_status(Call::cudaMemset, true);
  if (status == cudaSuccess)
    status = memset_call(devPtr, value, count, nullptr, DefaultStream::PerThread, true);
  MEMSET_TRACE("cudaMemset_ptds");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count,
                                              cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memset_call(devPtr, value, count, stream, DefaultStream::Legacy, false);
  MEMSET_TRACE("cudaMemsetAsync");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemsetAsync_ptsz(void *devPtr, int value, size_t count,
                                                   cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memset_call(devPtr, value, count, stream, DefaultStream::PerThread, false);
  MEMSET_TRACE("cudaMemsetAsync_ptsz");
  return record(status);
}

// Waits for all work, then frees every allocation and registration and destroys the streams,
// events, graphs and pools the program made. A fault's sticky error stays: as on a GPU, such a
// process must end before the device is usable again.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceReset(void) {
  Status status = cudaSuccess;
  if (on_stream_thread()) {
    status = cudaErrorNotPermitted; // a host callback would wait for itself
  } else {
    reset_device();
    forget_textures();
    forget_arrays();
  }
  trace_call("cudaDeviceReset", status, "%s", "");
  return record(status);
}
