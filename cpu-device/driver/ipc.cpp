// Driver interprocess calls: the runtime's handles of device memory and events (core/ipc.h),
// in the driver's terms. CUipcMemHandle and CUipcEventHandle are the runtime's 64 bytes.
#include <cstring>

#include "core/ipc.h"
#include "core/streams.h"
#include "driver/driver.h"

using namespace driver;

namespace {

unsigned long long handle_head(const void *handle) {
  unsigned long long head;
  std::memcpy(&head, handle, sizeof head);
  return head;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuIpcGetMemHandle(cudaIpcMemHandle_t *pHandle, CUdeviceptr dptr) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::get_memory_handle(reinterpret_cast<void *>(dptr), pHandle));
  trace("cuIpcGetMemHandle", result, "dptr=%#llx", dptr);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuIpcOpenMemHandle_v2(CUdeviceptr *pdptr, cudaIpcMemHandle_t handle,
                                                 unsigned int Flags) {
  Result result = check_context();
  void *pointer = nullptr;
  if (result == CUDA_SUCCESS && pdptr == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::open_memory_handle(handle, Flags, &pointer));
  if (result == CUDA_SUCCESS)
    *pdptr = reinterpret_cast<CUdeviceptr>(pointer);
  trace("cuIpcOpenMemHandle_v2", result, "handle=%#llx..., Flags=%#x -> %p", handle_head(&handle),
        Flags, pointer);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuIpcOpenMemHandle(CUdeviceptr *pdptr, cudaIpcMemHandle_t handle,
                                              unsigned int Flags) {
  return cuIpcOpenMemHandle_v2(pdptr, handle, Flags);
}

CPU_DEVICE_EXPORT CUresult cuIpcCloseMemHandle(CUdeviceptr dptr) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::close_memory_handle(reinterpret_cast<void *>(dptr)));
  trace("cuIpcCloseMemHandle", result, "dptr=%#llx", dptr);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuIpcGetEventHandle(cudaIpcEventHandle_t *pHandle, CUevent event) {
  Result result = check_context();
  runtime::Event *resolved = nullptr;
  if (result == CUDA_SUCCESS && (resolved = runtime::resolve_event(event)) == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::get_event_handle(resolved, pHandle));
  trace("cuIpcGetEventHandle", result, "event=%p", static_cast<void *>(event));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuIpcOpenEventHandle(CUevent *phEvent, cudaIpcEventHandle_t handle) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::open_event_handle(phEvent, handle));
  trace("cuIpcOpenEventHandle", result, "handle=%#llx...", handle_head(&handle));
  return result;
}
