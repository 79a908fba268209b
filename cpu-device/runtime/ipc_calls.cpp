// Exported interprocess calls: handles of device memory and of events that another process
// opens to share them (ipc.h says how).
#include <cstring>

#include "core/context.h"
#include "core/ipc.h"
#include "core/streams.h"

using namespace runtime;

namespace {

// The first bytes of a handle, for the trace: what names its process.
unsigned long long handle_head(const void *handle) {
  unsigned long long head;
  std::memcpy(&head, handle, sizeof head);
  return head;
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t *handle, void *devPtr) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = get_memory_handle(devPtr, handle);
  trace_call("cudaIpcGetMemHandle", status, "handle=%p, devPtr=%p", static_cast<void *>(handle),
             devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaIpcOpenMemHandle(void **devPtr, cudaIpcMemHandle_t handle,
                                                   unsigned int flags) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = open_memory_handle(handle, flags, devPtr);
  trace_call("cudaIpcOpenMemHandle", status, "devPtr=%p -> %p, handle=%#llx..., flags=%#x",
             static_cast<void *>(devPtr), status == cudaSuccess ? *devPtr : nullptr,
             handle_head(&handle), flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaIpcCloseMemHandle(void *devPtr) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = close_memory_handle(devPtr);
  trace_call("cudaIpcCloseMemHandle", status, "devPtr=%p", devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaIpcGetEventHandle(cudaIpcEventHandle_t *handle,
                                                    cudaEvent_t event) {
  Status status = sticky_error();
  Event *resolved = nullptr;
  if (status == cudaSuccess)
    status = (resolved = resolve_event(event)) ? get_event_handle(resolved, handle)
                                               : cudaErrorInvalidResourceHandle;
  trace_call("cudaIpcGetEventHandle", status, "handle=%p, event=%p", static_cast<void *>(handle),
             static_cast<void *>(event));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaIpcOpenEventHandle(cudaEvent_t *event,
                                                     cudaIpcEventHandle_t handle) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = open_event_handle(event, handle);
  trace_call("cudaIpcOpenEventHandle", status, "event=%p, handle=%#llx...",
             static_cast<void *>(event), handle_head(&handle));
  return record(status);
}
