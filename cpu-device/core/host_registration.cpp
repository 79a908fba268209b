// Host memory registered for the device's use: one set of checks for the runtime's and the
// driver's calls.
#include "core/host_registration.h"

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/streams.h"

namespace runtime {

Status register_host_range(void *pointer, size_t bytes, unsigned flags) {
  constexpr unsigned kKnownFlags = cudaHostRegisterPortable | cudaHostRegisterMapped |
                                   cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  if (pointer == nullptr || bytes == 0 || (flags & ~kKnownFlags) != 0)
    return cudaErrorInvalidValue;
  // Device-side I/O space has no meaning here, and read-only access is not enforced.
  if (flags & (cudaHostRegisterIoMemory | cudaHostRegisterReadOnly))
    return cudaErrorNotSupported;
  if (device_memory().find(reinterpret_cast<uintptr_t>(pointer)))
    return cudaErrorHostMemoryAlreadyRegistered; // page-locked already, or registered
  switch (device_memory().register_host(pointer, bytes, flags)) {
  case exec::DeviceMemory::Registration::Done:
    return cudaSuccess;
  case exec::DeviceMemory::Registration::Invalid:
    return cudaErrorInvalidValue;
  case exec::DeviceMemory::Registration::Overlaps:
    return cudaErrorHostMemoryAlreadyRegistered;
  case exec::DeviceMemory::Registration::TableFull:
    return cudaErrorMemoryAllocation;
  }
  return cudaErrorInvalidValue;
}

Status unregister_host_range(void *pointer) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  if (pointer == nullptr)
    return cudaErrorInvalidValue;
  std::optional<exec::Allocation> found = device_memory().find(reinterpret_cast<uintptr_t>(pointer));
  if (!found || found->kind != exec::MemoryKind::Registered ||
      found->base != reinterpret_cast<uintptr_t>(pointer))
    return cudaErrorHostMemoryNotRegistered;
  // Queued work may still use it; a host callback may not wait for it.
  if (synchronize_device() == cudaErrorNotPermitted)
    return cudaErrorNotPermitted;
  return device_memory().unregister_host(pointer) ? cudaSuccess : cudaErrorHostMemoryNotRegistered;
}

} // namespace runtime
