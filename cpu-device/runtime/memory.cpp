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

// A range on the side `on_device` names: inside a live allocation, or clear of the device region.
bool is_acceptable_range(const void *pointer, size_t bytes, bool on_device) {
  return on_device ? is_device_range(pointer, bytes) : is_host_range(pointer, bytes);
}

Status check_copy(void *destination, const void *source, size_t bytes, cudaMemcpyKind kind) {
  bool destination_on_device, source_on_device;
  switch (kind) {
  case cudaMemcpyDefault:
    // Unified addressing: the pointers say where they are.
    destination_on_device = device_memory().in_region(destination);
    source_on_device = device_memory().in_region(source);
    break;
  case cudaMemcpyHostToHost:
  case cudaMemcpyHostToDevice:
  case cudaMemcpyDeviceToHost:
  case cudaMemcpyDeviceToDevice:
    destination_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    source_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    break;
  default:
    return cudaErrorInvalidMemcpyDirection;
  }
  if (destination == nullptr || source == nullptr ||
      !is_acceptable_range(destination, bytes, destination_on_device) ||
      !is_acceptable_range(source, bytes, source_on_device))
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
