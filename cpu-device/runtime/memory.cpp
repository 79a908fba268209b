// Exported device-memory calls: allocation in the device region, and copies and sets checked
// against the live allocations (a bad pointer is refused before any byte moves), run as work of
// the default or the given stream.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/findings.h"
#include "runtime/copies.h"
#include "runtime/leak_check.h"
#include "runtime/pools.h"

using namespace runtime;

namespace {

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// A host-side range must not reach into the device region: a pointer there that is no live
// allocation is a wild device pointer and must not be touched.
bool is_host_range(uint64_t address, uint64_t bytes) {
  exec::DeviceMemory &memory = device_memory();
  return !memory.overlaps_region(address, std::max<uint64_t>(bytes, 1)) ||
         memory.contains(address, bytes);
}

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

// The span a pitched range covers, from its first byte to the last row's end; false when that
// overflows.
bool span_of(Rows rows, CopyShape shape, uint64_t *bytes) {
  if (shape.rows == 0 || shape.width == 0 || shape.depth == 0) {
    *bytes = 0;
    return true;
  }
  const unsigned __int128 span = (unsigned __int128)(shape.depth - 1) * rows.slice_pitch +
                                 (unsigned __int128)(shape.rows - 1) * rows.pitch + shape.width +
                                 rows.address;
  if (span > UINT64_MAX)
    return false;
  *bytes = static_cast<uint64_t>(span) - rows.address;
  return true;
}

// Copies the rows; with initcheck running, the destination's bytes count as written from now
// on (what a copy of unwritten memory gives is not followed).
void copy_rows(Rows destination, Rows source, CopyShape shape) {
  for (size_t slice = 0; slice < shape.depth; ++slice)
    for (size_t row = 0; row < shape.rows; ++row) {
      const uint64_t to =
          destination.address + slice * destination.slice_pitch + row * destination.pitch;
      std::memmove(reinterpret_cast<void *>(to),
                   reinterpret_cast<const void *>(source.address + slice * source.slice_pitch +
                                                  row * source.pitch),
                   shape.width);
      device_memory().mark_written(to, shape.width);
    }
}

// Work that finds its memory gone when it runs (freed in stream order meanwhile) faults the
// device, as a GPU copy engine would.
void fault_on_freed_memory(const char *what) {
  count_finding(Finding::ProgramFault);
  FindingReport finding;
  finding.kind = "illegal-address";
  finding.message = std::string(what) + " touches memory that was freed before it ran";
  report_finding(finding);
  make_sticky(cudaErrorIllegalAddress);
}

} // namespace

namespace runtime {

Status copy_sides(const void *destination, const void *source, cudaMemcpyKind kind,
                  bool *destination_on_device, bool *source_on_device) {
  switch (kind) {
  case cudaMemcpyDefault:
    // Unified addressing: the pointers say where they are.
    *destination_on_device = device_memory().in_region(destination);
    *source_on_device = device_memory().in_region(source);
    return cudaSuccess;
  case cudaMemcpyHostToHost:
  case cudaMemcpyHostToDevice:
  case cudaMemcpyDeviceToHost:
  case cudaMemcpyDeviceToDevice:
    *destination_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    *source_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    return cudaSuccess;
  default:
    return cudaErrorInvalidMemcpyDirection;
  }
}

bool is_acceptable_range(uint64_t address, uint64_t bytes, bool on_device) {
  return on_device ? device_memory().contains(address, bytes) : is_host_range(address, bytes);
}

bool is_page_locked(uint64_t address, uint64_t bytes) {
  return device_memory().contains(address, bytes);
}

Status submit_copy(Stream *stream, Rows destination, Rows source, CopyShape shape,
                   cudaMemcpyKind kind, bool wait) {
  bool destination_on_device = false, source_on_device = false;
  Status status = copy_sides(reinterpret_cast<const void *>(destination.address),
                             reinterpret_cast<const void *>(source.address), kind,
                             &destination_on_device, &source_on_device);
  if (status != cudaSuccess)
    return status;
  if (shape.width == 0 || shape.rows == 0 || shape.depth == 0)
    return cudaSuccess;
  uint64_t destination_bytes = 0, source_bytes = 0;
  if (destination.address == 0 || source.address == 0 ||
      !span_of(destination, shape, &destination_bytes) || !span_of(source, shape, &source_bytes) ||
      !is_acceptable_range(destination.address, destination_bytes, destination_on_device) ||
      !is_acceptable_range(source.address, source_bytes, source_on_device))
    return cudaErrorInvalidValue;
  // Pageable host memory may be reused by the program as soon as the call returns.
  if ((!destination_on_device && !is_page_locked(destination.address, destination_bytes)) ||
      (!source_on_device && !is_page_locked(source.address, source_bytes)))
    wait = true;
  auto task = [=] {
    if (sticky_error() != cudaSuccess)
      return;
    if (!is_acceptable_range(destination.address, destination_bytes, destination_on_device) ||
        !is_acceptable_range(source.address, source_bytes, source_on_device))
      return fault_on_freed_memory("a copy");
    copy_rows(destination, source, shape);
  };
  status = enqueue(stream, task, wait, "copy");
  // A copy that waited for earlier work returns what the device met meanwhile: a kernel's fault
  // is sticky, and the copy did not run.
  return status == cudaSuccess && wait ? sticky_error() : status;
}

Status submit_set(Stream *stream, Rows destination, int value, CopyShape shape, bool wait) {
  if (shape.width == 0 || shape.rows == 0 || shape.depth == 0)
    return cudaSuccess;
  uint64_t bytes = 0;
  if (!span_of(destination, shape, &bytes) || !device_memory().contains(destination.address, bytes))
    return cudaErrorInvalidValue;
  auto task = [=] {
    if (sticky_error() != cudaSuccess)
      return;
    if (!device_memory().contains(destination.address, bytes))
      return fault_on_freed_memory("a memory set");
    for (size_t slice = 0; slice < shape.depth; ++slice)
      for (size_t row = 0; row < shape.rows; ++row) {
        const uint64_t to =
            destination.address + slice * destination.slice_pitch + row * destination.pitch;
        std::memset(reinterpret_cast<void *>(to), value, shape.width);
        device_memory().mark_written(to, shape.width);
      }
  };
  const Status status = enqueue(stream, task, wait, "set");
  return status == cudaSuccess && wait ? sticky_error() : status;
}

} // namespace runtime

namespace {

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

Status check_peer_devices(int destination_device, int source_device) {
  // The CPU device is device 0 and has no peers.
  return destination_device == 0 && source_device == 0 ? cudaSuccess : cudaErrorInvalidDevice;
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
    else
      *devPtr = allocation;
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
      } else {
        forget_pool_allocation(address_of(devPtr));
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
    reset_streams();
    reset_pools();
    device_memory().release_all();
  }
  trace_call("cudaDeviceReset", status, "%s", "");
  return record(status);
}
