// Exported device calls: the CPU devices (one unless run-on-cpu --devices asks for more), the
// current device, peer access, and the queries, versions, flags, limits and cache settings.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/device_model.h"
#include "core/devices.h"
#include "core/device_settings.h"
#include "core/streams.h"
#include "runtime/device_properties.h"
#include "runtime/stubs.h"
#include "runtime/version.h"

using namespace runtime;

namespace {

Status check_device(int device) { return valid_device(device) ? cudaSuccess : cudaErrorInvalidDevice; }

// At most one scheduling choice, spin (1), yield (2) or blocking synchronisation (4), and flags
// of cudaDeviceMask; stored to be read back.
Status set_device_flags(unsigned flags) {
  const unsigned schedule = flags & kDeviceScheduleMask;
  if ((flags & ~kDeviceFlagsMask) != 0 || (schedule & (schedule - 1)) != 0)
    return cudaErrorInvalidValue;
  device_settings().flags = flags;
  return cudaSuccess;
}

} // namespace

namespace runtime {
// The host's facts, and which optional parts of the runtime the library has.
const DeviceFacts &device_facts() {
  static const DeviceFacts facts = [] {
    DeviceFacts f = read_host_facts();
    f.cooperative_launch = implemented("cudaLaunchCooperativeKernel");
    f.managed_memory = implemented("cudaMallocManaged");
    f.memory_pools = implemented("cudaMallocAsync");
    f.mapped_host_memory = implemented("cudaHostAlloc") && implemented("cudaHostGetDevicePointer");
    f.host_register = implemented("cudaHostRegister");
    return f;
  }();
  return facts;
}

} // namespace runtime

CPU_DEVICE_EXPORT cudaError_t cudaGetDeviceCount(int *count) {
  Status status = early_status(Call::cudaGetDeviceCount, false);
  if (status == cudaSuccess) {
    if (count == nullptr)
      status = cudaErrorInvalidValue;
    else
      *count = device_count();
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
      *device = current_device();
  }
  trace_call("cudaGetDevice", status, "device=%p", static_cast<void *>(device));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaSetDevice(int device) {
  Status status = early_status(Call::cudaSetDevice, false);
  if (status == cudaSuccess)
    status = set_current_device(device);
  trace_call("cudaSetDevice", status, "device=%d", device);
  return record(status);
}

// Waits for the work of every stream of the current device; a fault of an earlier kernel is
// reported here as on a GPU.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceSynchronize(void) {
  Status status = early_status(Call::cudaDeviceSynchronize, false);
  if (status == cudaSuccess)
    status = refuse_device_wait_during_capture();
  if (status == cudaSuccess)
    status = synchronize_current_device();
  trace_call("cudaDeviceSynchronize", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetDeviceProperties(DeviceProp *prop, int device) {
  Status status = prop == nullptr ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess)
    fill_properties(device_facts(), *prop);
  trace_call("cudaGetDeviceProperties", status, "prop=%p, device=%d", static_cast<void *>(prop),
             device);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetAttribute(int *value, int attr, int device) {
  Status status = value == nullptr ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess) {
    if (std::optional<int> answer = attribute_value(device_facts(), attr))
      *value = *answer;
    else
      status = cudaErrorInvalidValue;
  }
  trace_call("cudaDeviceGetAttribute", status, "attr=%d, device=%d", attr, device);
  return record(status);
}

// Every device has the same properties, so the first meets any set of wanted ones best.
CPU_DEVICE_EXPORT cudaError_t cudaChooseDevice(int *device, const DeviceProp *prop) {
  Status status = device == nullptr || prop == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *device = 0;
  trace_call("cudaChooseDevice", status, "device=%p, prop=%p", static_cast<void *>(device),
             static_cast<const void *>(prop));
  return record(status);
}

// The CPU device sits on no PCI bus: no bus address names it, and it has none to give.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetByPCIBusId(int *device, const char *pciBusId) {
  Status status =
      device == nullptr || pciBusId == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidDevice;
  trace_call("cudaDeviceGetByPCIBusId", status, "pciBusId=%s", pciBusId ? pciBusId : "(null)");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetPCIBusId(char *pciBusId, int len, int device) {
  Status status = pciBusId == nullptr || len <= 0 ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess)
    status = cudaErrorNotSupported;
  trace_call("cudaDeviceGetPCIBusId", status, "len=%d, device=%d", len, device);
  return record(status);
}

// The devices share the host's memory, so each reaches every other one's allocations.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceCanAccessPeer(int *canAccessPeer, int device,
                                                      int peerDevice) {
  Status status = canAccessPeer == nullptr ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess)
    status = check_device(peerDevice);
  if (status == cudaSuccess)
    *canAccessPeer = can_access_peer(device, peerDevice) ? 1 : 0;
  trace_call("cudaDeviceCanAccessPeer", status, "device=%d, peerDevice=%d", device, peerDevice);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = enable_peer_access(peerDevice, flags);
  trace_call("cudaDeviceEnablePeerAccess", status, "peerDevice=%d, flags=%#x", peerDevice, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = disable_peer_access(peerDevice);
  trace_call("cudaDeviceDisablePeerAccess", status, "peerDevice=%d", peerDevice);
  return record(status);
}

// The link between two devices is the host's memory: access and atomics work over it as within
// one device; CUDA arrays the CPU device has none of.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetP2PAttribute(int *value, int attr, int srcDevice,
                                                        int dstDevice) {
  Status status = value == nullptr ? cudaErrorInvalidValue : check_device(srcDevice);
  if (status == cudaSuccess)
    status = check_device(dstDevice);
  if (status == cudaSuccess && srcDevice == dstDevice)
    status = cudaErrorInvalidDevice;
  if (status == cudaSuccess) {
    if (attr == cudaDevP2PAttrAccessSupported || attr == cudaDevP2PAttrNativeAtomicSupported)
      *value = 1;
    else if (attr >= cudaDevP2PAttrPerformanceRank &&
             attr <= cudaDevP2PAttrOnlyPartialNativeAtomicSupported)
      *value = 0;
    else
      status = cudaErrorInvalidValue;
  }
  trace_call("cudaDeviceGetP2PAttribute", status, "attr=%d, srcDevice=%d, dstDevice=%d", attr,
             srcDevice, dstDevice);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaRuntimeGetVersion(int *runtimeVersion) {
  Status status = runtimeVersion == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *runtimeVersion = cuda_runtime_version();
  trace_call("cudaRuntimeGetVersion", status, "%s", "");
  return record(status);
}

// The CPU device is its own driver, and supports exactly the runtime it stands in for.
CPU_DEVICE_EXPORT cudaError_t cudaDriverGetVersion(int *driverVersion) {
  Status status = driverVersion == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *driverVersion = cuda_runtime_version();
  trace_call("cudaDriverGetVersion", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  Status status = set_device_flags(flags);
  trace_call("cudaSetDeviceFlags", status, "flags=%#x", flags);
  return record(status);
}

// The runtime's state for the device is ready from the start; only the flags can change.
CPU_DEVICE_EXPORT cudaError_t cudaInitDevice(int device, unsigned int deviceFlags,
                                             unsigned int flags) {
  Status status = check_device(device);
  if (status == cudaSuccess && (flags & ~kInitDeviceFlagsAreValid) != 0)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess && (flags & kInitDeviceFlagsAreValid) != 0)
    status = set_device_flags(deviceFlags);
  trace_call("cudaInitDevice", status, "device=%d, deviceFlags=%#x, flags=%#x", device, deviceFlags,
             flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetDeviceFlags(unsigned int *flags) {
  Status status = flags == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *flags = device_settings().flags;
  trace_call("cudaGetDeviceFlags", status, "%s", "");
  return record(status);
}

// Limits for device-side launches do not exist on the CPU device, which runs none; a persisting
// L2 cache has size 0, so any request is held to that.
CPU_DEVICE_EXPORT cudaError_t cudaDeviceSetLimit(int limit, size_t value) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = set_limit(limit, value);
  trace_call("cudaDeviceSetLimit", status, "limit=%d, value=%zu", limit, value);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetLimit(size_t *value, int limit) {
  uint64_t answer = 0;
  Status status = value == nullptr ? cudaErrorInvalidValue : get_limit(limit, &answer);
  if (status == cudaSuccess)
    *value = answer;
  trace_call("cudaDeviceGetLimit", status, "limit=%d", limit);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceSetCacheConfig(int cacheConfig) {
  Status status =
      cacheConfig < 0 || cacheConfig > kLastFuncCache ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    device_settings().cache_config = cacheConfig;
  trace_call("cudaDeviceSetCacheConfig", status, "cacheConfig=%d", cacheConfig);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetCacheConfig(int *cacheConfig) {
  Status status = cacheConfig == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *cacheConfig = device_settings().cache_config;
  trace_call("cudaDeviceGetCacheConfig", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceSetSharedMemConfig(int config) {
  Status status = config < 0 || config > kLastSharedMemConfig ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    device_settings().shared_mem_config = config;
  trace_call("cudaDeviceSetSharedMemConfig", status, "config=%d", config);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetSharedMemConfig(int *config) {
  Status status = config == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (status == cudaSuccess)
    *config = device_settings().shared_mem_config;
  trace_call("cudaDeviceGetSharedMemConfig", status, "%s", "");
  return record(status);
}
