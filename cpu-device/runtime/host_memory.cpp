// Exported calls for host memory the device can use (page-locked, registered, managed), the
// memory-usage and pointer queries, and the managed-memory hints. On the CPU device a host
// pointer is its own device pointer: page-locked and managed memory live in the device region,
// registered ranges are added to the access check.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/device_settings.h"
#include "core/devices.h"
#include "core/host_registration.h"
#include "core/streams.h"
#include "runtime/managed_memory.h"
#include "runtime/pools.h"
#include "runtime/version.h"

using namespace runtime;

namespace {

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

constexpr int kUnregisteredDevice = -2; // the device the runtime gives unregistered memory

Status allocate_host(void **pointer, size_t size, unsigned flags, exec::MemoryKind kind) {
  if (pointer == nullptr)
    return cudaErrorInvalidValue;
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void *allocation = device_memory().allocate(size, kind, flags);
  if (allocation == nullptr)
    return cudaErrorMemoryAllocation;
  *pointer = allocation;
  return cudaSuccess;
}

} // namespace

namespace runtime {
bool is_managed_range(const void *pointer, size_t count) {
  std::optional<exec::Allocation> found = device_memory().find(address_of(pointer));
  return found && found->kind == exec::MemoryKind::Managed &&
         device_memory().contains(address_of(pointer), count);
}

// A location a prefetch or an advice may name: the device, or the host.
bool is_known_location(cudaMemLocation location) {
  switch (location.type) {
  case cudaMemLocationTypeDevice:
    return location.id == 0;
  case cudaMemLocationTypeHost:
  case cudaMemLocationTypeHostNuma:
  case cudaMemLocationTypeHostNumaCurrent:
    return true;
  default:
    return false;
  }
}

Status prefetch(const void *pointer, size_t count, cudaMemLocation location, unsigned flags,
                cudaStream_t stream_handle, DefaultStream form) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (pointer == nullptr || count == 0 || flags != 0 || !is_known_location(location) ||
      !is_managed_range(pointer, count))
    return cudaErrorInvalidValue;
  // Host and device share the memory: a prefetch moves nothing, but it is still stream work,
  // so that an event recorded after it completes after it.
  return enqueue(stream, nullptr, false, "prefetch");
}

} // namespace runtime

CPU_DEVICE_EXPORT cudaError_t cudaMallocHost(void **ptr, size_t size) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = allocate_host(ptr, size, 0, exec::MemoryKind::Host);
  trace_call("cudaMallocHost", status, "ptr=%p, size=%zu", static_cast<void *>(ptr), size);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags) {
  constexpr unsigned kKnownFlags =
      cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = (flags & ~kKnownFlags) != 0
                 ? cudaErrorInvalidValue
                 : allocate_host(pHost, size, flags, exec::MemoryKind::Host);
  trace_call("cudaHostAlloc", status, "pHost=%p, size=%zu, flags=%#x", static_cast<void *>(pHost),
             size, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFreeHost(void *ptr) {
  Status status = sticky_error();
  if (status == cudaSuccess && ptr != nullptr) {
    std::optional<exec::Allocation> found = device_memory().find(address_of(ptr));
    if (!found || found->base != address_of(ptr) || found->kind != exec::MemoryKind::Host) {
      status = cudaErrorInvalidValue;
    } else {
      // Queued copies may still use it; a host callback may not wait for them.
      if (synchronize_device() == cudaErrorNotPermitted)
        status = cudaErrorNotPermitted;
      else if (!device_memory().release(ptr))
        status = cudaErrorInvalidValue;
    }
  }
  trace_call("cudaFreeHost", status, "ptr=%p", ptr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned int flags) {
  Status status = register_host_range(ptr, size, flags);
  trace_call("cudaHostRegister", status, "ptr=%p, size=%zu, flags=%#x", ptr, size, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaHostUnregister(void *ptr) {
  Status status = unregister_host_range(ptr);
  trace_call("cudaHostUnregister", status, "ptr=%p", ptr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost,
                                                       unsigned int flags) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::optional<exec::Allocation> found = device_memory().find(address_of(pHost));
    if (pDevice == nullptr || flags != 0 || !found ||
        (found->kind != exec::MemoryKind::Host && found->kind != exec::MemoryKind::Registered))
      status = cudaErrorInvalidValue;
    else
      *pDevice = pHost; // one address space: the host address is the device address
  }
  trace_call("cudaHostGetDevicePointer", status, "pHost=%p, flags=%#x", pHost, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaHostGetFlags(unsigned int *pFlags, void *pHost) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::optional<exec::Allocation> found = device_memory().find(address_of(pHost));
    if (pFlags == nullptr || !found ||
        (found->kind != exec::MemoryKind::Host && found->kind != exec::MemoryKind::Registered))
      status = cudaErrorInvalidValue;
    else
      // With unified addressing all page-locked memory is mapped and portable.
      *pFlags = found->flags | cudaHostAllocMapped | cudaHostAllocPortable;
  }
  trace_call("cudaHostGetFlags", status, "pHost=%p", pHost);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocManaged(void **devPtr, size_t size, unsigned int flags) {
  Status status = sticky_error();
  if (status != cudaSuccess) {
  } else if (devPtr == nullptr || size == 0 ||
             (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost)) {
    status = cudaErrorInvalidValue;
  } else if (void *allocation = device_memory().allocate(size, exec::MemoryKind::Managed, flags,
                                                         "cudaMallocManaged")) {
    remember_allocation_device(address_of(allocation), current_device());
    *devPtr = allocation;
  } else {
    status = cudaErrorMemoryAllocation;
  }
  trace_call("cudaMallocManaged", status, "devPtr=%p, size=%zu, flags=%#x",
             static_cast<void *>(devPtr), size, flags);
  return record(status);
}

namespace {
Status attach(cudaStream_t stream_handle, void *pointer, size_t length, unsigned flags,
              DefaultStream form) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  std::optional<exec::Allocation> found = device_memory().find(address_of(pointer));
  // Managed memory from its start, for its whole length (0 meaning all of it).
  if (!found || found->kind != exec::MemoryKind::Managed || found->base != address_of(pointer) ||
      (length != 0 && length != found->bytes) ||
      (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle))
    return cudaErrorInvalidValue;
  // Host and kernels always share managed memory here; the attachment only orders the stream.
  return enqueue(stream, nullptr, false, "attach");
}
} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void *devPtr,
                                                       size_t length, unsigned int flags) {
  Status status = attach(stream, devPtr, length, flags, DefaultStream::Legacy);
  trace_call("cudaStreamAttachMemAsync", status, "devPtr=%p, length=%zu, flags=%#x", devPtr, length,
             flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaStreamAttachMemAsync_ptsz(cudaStream_t stream, void *devPtr,
                                                            size_t length, unsigned int flags) {
  Status status = attach(stream, devPtr, length, flags, DefaultStream::PerThread);
  trace_call("cudaStreamAttachMemAsync_ptsz", status, "devPtr=%p, length=%zu, flags=%#x", devPtr,
             length, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemGetInfo(size_t *free, size_t *total) {
  Status status = sticky_error();
  if (status == cudaSuccess && (free == nullptr || total == nullptr))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    const exec::DeviceMemory &memory = device_memory();
    const uint64_t unused = memory.capacity_bytes() - memory.used_bytes();
    *total = memory.capacity_bytes();
    // What is left of the device, but no more than the machine can still give.
    *free = std::min(unused, system_available_bytes());
  }
  trace_call("cudaMemGetInfo", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attributes,
                                                       const void *ptr) {
  Status status = sticky_error();
  if (status == cudaSuccess && attributes == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    cudaPointerAttributes answer{};
    void *pointer = const_cast<void *>(ptr);
    std::optional<exec::Allocation> found = device_memory().find(address_of(ptr));
    answer.device = found ? allocation_device(found->base) : 0;
    if (!found) {
      answer.type = cudaMemoryTypeUnregistered;
      answer.device = kUnregisteredDevice;
      answer.hostPointer = pointer;
    } else if (found->kind == exec::MemoryKind::Device || found->kind == exec::MemoryKind::Array ||
               found->kind == exec::MemoryKind::Imported) {
      answer.type = cudaMemoryTypeDevice;
      answer.devicePointer = pointer;
    } else {
      answer.type =
          found->kind == exec::MemoryKind::Managed ? cudaMemoryTypeManaged : cudaMemoryTypeHost;
      answer.devicePointer = pointer;
      answer.hostPointer = pointer;
    }
    // CUDA 12's attributes end before the reserved room CUDA 13 added.
    std::memcpy(attributes, &answer,
                cuda_major_version() >= 13 ? sizeof answer
                                           : offsetof(cudaPointerAttributes, reserved));
  }
  trace_call("cudaPointerGetAttributes", status, "ptr=%p", ptr);
  return record(status);
}
