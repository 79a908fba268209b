// Exported device calls: the CPU device is device 0, the only one.
#include "runtime/context.h"
#include "runtime/streams.h"

using namespace runtime;

CPU_DEVICE_EXPORT cudaError_t cudaGetDeviceCount(int *count) {
  Status status = early_status(Call::cudaGetDeviceCount, false);
  if (status == cudaSuccess) {
    if (count == nullptr)
      status = cudaErrorInvalidValue;
    else
      *count = 1;
  }
  trace_call("cudaGetDeviceCount", status, "count=%p", static_cast<void *>(count));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetDevice(int *device) {
  Status status = early_status(Call::cudaGetDevice, false);
  if (status == cudaSuccess) {
    if (device == nullptr)
      status = cudaErrorInvalidValue;
    else
      *device = 0;
  }
  trace_call("cudaGetDevice", status, "device=%p", static_cast<void *>(device));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaSetDevice(int device) {
  Status status = early_status(Call::cudaSetDevice, false);
  if (status == cudaSuccess && device != 0)
    status = cudaErrorInvalidDevice;
  trace_call("cudaSetDevice", status, "device=%d", device);
  return record(status);
}

// Waits for the work of every stream; a fault of an earlier kernel is reported here as on a GPU.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceSynchronize(void) {
  Status status = early_status(Call::cudaDeviceSynchronize, false);
  if (status == cudaSuccess)
    status = synchronize_device();
  trace_call("cudaDeviceSynchronize", status, "%s", "");
  return record(status);
}
