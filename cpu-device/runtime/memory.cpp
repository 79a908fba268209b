// Exported memory calls: allocation in the device region and copies checked against the live
// allocations, so a bad pointer is refused before any byte moves.
#include <cstdint>
#include <cstring>

#include "runtime/context.h"

using namespace runtime;

namespace {

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// A device-side range is acceptable when it lies wholly inside one live allocation.
bool is_device_range(const void *pointer, size_t bytes) {
  return device_memory().contains(address_of(pointer), bytes);
}

// A host-side range must not reach into the device region: a pointer there that is no live
// allocation is a wild device pointer and must not be touched.
bool is_host_range(const void *pointer, size_t bytes) {
  exec::DeviceMemory &memory = device_memory();
  if (!memory.in_region(pointer))
    return true;
  return memory.contains(address_of(pointer), bytes);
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

Status check_copy(void *destination, const void *source, size_t bytes, cudaMemcpyKind kind) {
  exec::DeviceMemory &memory = device_memory();
  if (kind == cudaMemcpyDefault) {
    // Unified addressing: the pointers say where they are.
    bool destination_on_device = memory.in_region(destination);
    bool source_on_device = memory.in_region(source);
    kind = destination_on_device
               ? (source_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
               : (source_on_device ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
  }
  bool destination_ok = false, source_ok = false;
  switch (kind) {
  case cudaMemcpyHostToHost:
    destination_ok = is_host_range(destination, bytes);
    source_ok = is_host_range(source, bytes);
    break;
  case cudaMemcpyHostToDevice:
    destination_ok = is_device_range(destination, bytes);
    source_ok = is_host_range(source, bytes);
    break;
  case cudaMemcpyDeviceToHost:
    destination_ok = is_host_range(destination, bytes);
    source_ok = is_device_range(source, bytes);
    break;
  case cudaMemcpyDeviceToDevice:
    destination_ok = is_device_range(destination, bytes);
    source_ok = is_device_range(source, bytes);
    break;
  default:
    return cudaErrorInvalidMemcpyDirection;
  }
  if (!destination_ok || !source_ok || destination == nullptr || source == nullptr)
    return cudaErrorInvalidValue;
  return cudaSuccess;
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
    else if ((allocation = device_memory().allocate(size)) == nullptr)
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
  if (status == cudaSuccess && devPtr != nullptr && !device_memory().release(devPtr))
    status = cudaErrorInvalidValue;
  trace_call("cudaFree", status, "devPtr=%p", devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                                         cudaMemcpyKind kind) {
  Status status = early_status(Call::cudaMemcpy, true);
  if (status == cudaSuccess && count != 0 &&
      (status = check_copy(dst, src, count, kind)) == cudaSuccess)
    std::memmove(dst, src, count);
  trace_call("cudaMemcpy", status, "dst=%p, src=%p, count=%zu, kind=%s", dst, src, count,
             kind_name(kind));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
  Status status = early_status(Call::cudaMemset, true);
  if (status == cudaSuccess && count != 0) {
    if (is_device_range(devPtr, count))
      std::memset(devPtr, value, count);
    else
      status = cudaErrorInvalidValue;
  }
  trace_call("cudaMemset", status, "devPtr=%p, value=%d, count=%zu", devPtr, value, count);
  return record(status);
}
