// Driver calls for initialisation, versions, the devices (as many as run-on-cpu --devices asks
// for, all alike) and contexts: the primary context and those cuCtxCreate makes, current through
// each thread's stack.
#include <algorithm>
#include <cstring>

#include "core/device_model.h"
#include "core/devices.h"
#include "core/device_settings.h"
#include "core/findings.h"
#include "core/streams.h"
#include "driver/contexts.h"
#include "driver/driver.h"
#include "driver/driver_abi.h"
#include "driver/exports.h"

using namespace driver;

namespace {

// The device facts the driver answers with: the host's, and which optional calls it implements.
const runtime::DeviceFacts &driver_facts() {
  static const runtime::DeviceFacts facts = [] {
    runtime::DeviceFacts f = runtime::host_facts();
    f.cooperative_launch = implemented("cuLaunchCooperativeKernel");
    f.managed_memory = implemented("cuMemAllocManaged");
    f.memory_pools = implemented("cuMemAllocAsync");
    f.mapped_host_memory =
        implemented("cuMemHostAlloc") && implemented("cuMemHostGetDevicePointer_v2");
    f.host_register = implemented("cuMemHostRegister_v2");
    return f;
  }();
  return facts;
}

Result check_device(CUdevice device) {
  if (!initialized())
    return CUDA_ERROR_NOT_INITIALIZED;
  return runtime::valid_device(device) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

// Contexts belong to device 0: the driver keeps one primary context, so a context of another
// device is refused rather than handed device 0's.
Result check_context_device(CUdevice device) {
  Result result = check_device(device);
  if (result == CUDA_SUCCESS && device != 0) {
    runtime::report("contexts of device %d are not supported: the driver API has device 0's only",
                    device);
    result = CUDA_ERROR_NOT_SUPPORTED;
  }
  return result;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuInit(unsigned int Flags) {
  Result result = Flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    initialize();
  trace("cuInit", result, "Flags=%#x", Flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDriverGetVersion(int *driverVersion) {
  Result result = driverVersion == nullptr ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS)
    *driverVersion = CPU_DEVICE_DRIVER_VERSION;
  trace("cuDriverGetVersion", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDeviceGetCount(int *count) {
  Result result = !initialized()     ? CUDA_ERROR_NOT_INITIALIZED
                  : count == nullptr ? CUDA_ERROR_INVALID_VALUE
                                     : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS)
    *count = runtime::device_count();
  trace("cuDeviceGetCount", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  Result result = !initialized()                   ? CUDA_ERROR_NOT_INITIALIZED
                  : device == nullptr              ? CUDA_ERROR_INVALID_VALUE
                  : !runtime::valid_device(ordinal) ? CUDA_ERROR_INVALID_DEVICE
                                                   : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS)
    *device = ordinal;
  trace("cuDeviceGet", result, "ordinal=%d", ordinal);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDeviceGetName(char *name, int len, CUdevice dev) {
  Result result = check_device(dev);
  if (result == CUDA_SUCCESS && (name == nullptr || len <= 0))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    const std::string &full = driver_facts().name;
    const size_t kept = std::min(full.size(), static_cast<size_t>(len - 1));
    std::memcpy(name, full.data(), kept);
    name[kept] = '\0';
  }
  trace("cuDeviceGetName", result, "len=%d, dev=%d", len, dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDeviceTotalMem_v2(size_t *bytes, CUdevice dev) {
  Result result = check_device(dev);
  if (result == CUDA_SUCCESS && bytes == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *bytes = driver_facts().total_global_bytes;
  trace("cuDeviceTotalMem_v2", result, "dev=%d", dev);
  return result;
}

// The attributes have the runtime's numbering (cudaDeviceAttr and CUdevice_attribute agree), and
// the driver answers the codes only CUdevice_attribute defines too.
CPU_DEVICE_EXPORT CUresult cuDeviceGetAttribute(int *pi, int attrib, CUdevice dev) {
  Result result = check_device(dev);
  if (result == CUDA_SUCCESS && pi == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    if (std::optional<int> answer = runtime::driver_attribute_value(driver_facts(), attrib))
      *pi = *answer;
    else
      result = CUDA_ERROR_INVALID_VALUE;
  }
  trace("cuDeviceGetAttribute", result, "attrib=%d, dev=%d", attrib, dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDeviceComputeCapability(int *major, int *minor, CUdevice dev) {
  Result result = check_device(dev);
  if (result == CUDA_SUCCESS && (major == nullptr || minor == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    *major = runtime::kComputeCapabilityMajor;
    *minor = runtime::kComputeCapabilityMinor;
  }
  trace("cuDeviceComputeCapability", result, "dev=%d", dev);
  return result;
}

// The device's UUID: zeros, as the runtime's cudaDeviceProp::uuid has it.
CPU_DEVICE_EXPORT CUresult cuDeviceGetUuid_v2(unsigned char (*uuid)[16], CUdevice dev) {
  Result result = check_device(dev);
  if (result == CUDA_SUCCESS && uuid == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    std::memset(uuid, 0, sizeof *uuid);
  trace("cuDeviceGetUuid_v2", result, "dev=%d", dev);
  return result;
}
CPU_DEVICE_EXPORT CUresult cuDeviceGetUuid(unsigned char (*uuid)[16], CUdevice dev) {
  return cuDeviceGetUuid_v2(uuid, dev);
}

// Primary context.

CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext *pctx, CUdevice dev) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && pctx == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    ++primary_context().retains;
    *pctx = to_handle(&primary_context());
  }
  trace("cuDevicePrimaryCtxRetain", result, "dev=%d", dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS) {
    int retains = primary_context().retains.load();
    do {
      if (retains == 0) {
        result = CUDA_ERROR_INVALID_CONTEXT; // released more often than retained
        break;
      }
    } while (!primary_context().retains.compare_exchange_weak(retains, retains - 1));
  }
  trace("cuDevicePrimaryCtxRelease_v2", result, "dev=%d", dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxReset_v2(CUdevice dev) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && runtime::on_stream_thread())
    result = CUDA_ERROR_NOT_PERMITTED; // a host callback would wait for itself
  if (result == CUDA_SUCCESS) {
    runtime::reset_device();
    primary_context().retains = 0;
    primary_context().flags = 0;
  }
  trace("cuDevicePrimaryCtxReset_v2", result, "dev=%d", dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int *flags,
                                                      int *active) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && (flags == nullptr || active == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    *flags = primary_context().flags;
    *active = primary_context().retains > 0 || runtime::runtime_in_use();
  }
  trace("cuDevicePrimaryCtxGetState", result, "dev=%d", dev);
  return result;
}

// The first form refuses while the context is active.
CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxSetFlags(CUdevice dev, unsigned int flags) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && (primary_context().retains > 0 || runtime::runtime_in_use()))
    result = CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
  if (result == CUDA_SUCCESS && (flags & ~kContextFlagsMask) != 0)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    primary_context().flags = flags;
  trace("cuDevicePrimaryCtxSetFlags", result, "dev=%d, flags=%#x", dev, flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && (flags & ~kContextFlagsMask) != 0)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    primary_context().flags = flags;
  trace("cuDevicePrimaryCtxSetFlags_v2", result, "dev=%d, flags=%#x", dev, flags);
  return result;
}

// Contexts and the thread's stack.

namespace {

Result create(CUcontext *pctx, unsigned flags, CUdevice dev) {
  Result result = check_context_device(dev);
  if (result == CUDA_SUCCESS && (pctx == nullptr || (flags & ~kContextFlagsMask) != 0))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    Context *context = create_context(flags);
    thread_contexts().push_back(context);
    *pctx = to_handle(context);
  }
  return result;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuCtxCreate_v2(CUcontext *pctx, unsigned int flags, CUdevice dev) {
  Result result = create(pctx, flags, dev);
  trace("cuCtxCreate_v2", result, "flags=%#x, dev=%d", flags, dev);
  return result;
}

// Execution affinity and CIG parameters the CPU device does not have.
CPU_DEVICE_EXPORT CUresult cuCtxCreate_v4(CUcontext *pctx, ContextCreateParams *ctxCreateParams,
                                          unsigned int flags, CUdevice dev) {
  Result result = CUDA_SUCCESS;
  if (ctxCreateParams != nullptr &&
      (ctxCreateParams->numExecAffinityParams != 0 || ctxCreateParams->cigParams != nullptr)) {
    runtime::count_finding(runtime::Finding::Unsupported);
    runtime::report("cuCtxCreate_v4: execution affinity and CIG parameters are not supported");
    result = CUDA_ERROR_NOT_SUPPORTED;
  }
  if (result == CUDA_SUCCESS)
    result = create(pctx, flags, dev);
  trace("cuCtxCreate_v4", result, "flags=%#x, dev=%d", flags, dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  Context *context = result == CUDA_SUCCESS ? from_handle(ctx) : nullptr;
  if (result == CUDA_SUCCESS && (context == nullptr || context->primary))
    result = CUDA_ERROR_INVALID_CONTEXT;
  if (result == CUDA_SUCCESS) {
    runtime::synchronize_device(); // its work finishes before it goes
    destroy_context(context);
  }
  trace("cuCtxDestroy_v2", result, "ctx=%p", static_cast<void *>(ctx));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  Context *context = result == CUDA_SUCCESS ? from_handle(ctx) : nullptr;
  if (result == CUDA_SUCCESS && context == nullptr)
    result = CUDA_ERROR_INVALID_CONTEXT;
  if (result == CUDA_SUCCESS)
    thread_contexts().push_back(context);
  trace("cuCtxPushCurrent_v2", result, "ctx=%p", static_cast<void *>(ctx));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext *pctx) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  std::vector<Context *> &stack = thread_contexts();
  if (result == CUDA_SUCCESS) {
    current_context(); // drops contexts destroyed meanwhile
    if (stack.empty())
      result = CUDA_ERROR_INVALID_CONTEXT;
  }
  if (result == CUDA_SUCCESS) {
    if (pctx != nullptr)
      *pctx = to_handle(stack.back());
    stack.pop_back();
  }
  trace("cuCtxPopCurrent_v2", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetCurrent(CUcontext *pctx) {
  Result result = !initialized()    ? CUDA_ERROR_NOT_INITIALIZED
                  : pctx == nullptr ? CUDA_ERROR_INVALID_VALUE
                                    : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS)
    *pctx = current_context();
  trace("cuCtxGetCurrent", result, "%s", "");
  return result;
}

// Replaces the innermost current context; nullptr empties the thread's stack of it.
CPU_DEVICE_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  Context *context = nullptr;
  if (result == CUDA_SUCCESS && ctx != nullptr && (context = from_handle(ctx)) == nullptr)
    result = CUDA_ERROR_INVALID_CONTEXT;
  if (result == CUDA_SUCCESS) {
    std::vector<Context *> &stack = thread_contexts();
    if (!stack.empty())
      stack.pop_back();
    if (context != nullptr)
      stack.push_back(context);
  }
  trace("cuCtxSetCurrent", result, "ctx=%p", static_cast<void *>(ctx));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetDevice(CUdevice *device) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && device == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *device = 0;
  trace("cuCtxGetDevice", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetFlags(unsigned int *flags) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && flags == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *flags = from_handle(current_context())->flags;
  trace("cuCtxGetFlags", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxSynchronize(void) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  if (result == CUDA_SUCCESS && current_context() == nullptr)
    result = CUDA_ERROR_INVALID_CONTEXT;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::synchronize_device());
  trace("cuCtxSynchronize", result, "%s", "");
  return result;
}

// The first forms of calls whose _v2 kept the signature.
CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxRelease(CUdevice dev) {
  return cuDevicePrimaryCtxRelease_v2(dev);
}
CPU_DEVICE_EXPORT CUresult cuDevicePrimaryCtxReset(CUdevice dev) {
  return cuDevicePrimaryCtxReset_v2(dev);
}
CPU_DEVICE_EXPORT CUresult cuCtxCreate(CUcontext *pctx, unsigned int flags, CUdevice dev) {
  return cuCtxCreate_v2(pctx, flags, dev);
}
CPU_DEVICE_EXPORT CUresult cuCtxDestroy(CUcontext ctx) { return cuCtxDestroy_v2(ctx); }
CPU_DEVICE_EXPORT CUresult cuCtxPushCurrent(CUcontext ctx) { return cuCtxPushCurrent_v2(ctx); }
CPU_DEVICE_EXPORT CUresult cuCtxPopCurrent(CUcontext *pctx) { return cuCtxPopCurrent_v2(pctx); }

// Device-wide settings, shared with the runtime's calls for the same (CUlimit numbers the limits
// as cudaLimit does).
CPU_DEVICE_EXPORT CUresult cuCtxSetLimit(int limit, size_t value) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::set_limit(limit, value));
  trace("cuCtxSetLimit", result, "limit=%d, value=%zu", limit, value);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetLimit(size_t *pvalue, int limit) {
  Result result = check_context();
  uint64_t value = 0;
  if (result == CUDA_SUCCESS && pvalue == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::get_limit(limit, &value));
  if (result == CUDA_SUCCESS)
    *pvalue = value;
  trace("cuCtxGetLimit", result, "limit=%d", limit);
  return result;
}

// Stored and read back: the CPU device has no L1 cache to divide.
CPU_DEVICE_EXPORT CUresult cuCtxSetCacheConfig(int config) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (config < 0 || config > kLastFunctionCache))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    runtime::device_settings().cache_config = config;
  trace("cuCtxSetCacheConfig", result, "config=%d", config);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetCacheConfig(int *pconfig) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && pconfig == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *pconfig = runtime::device_settings().cache_config;
  trace("cuCtxGetCacheConfig", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuCtxGetStreamPriorityRange(int *leastPriority, int *greatestPriority) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && leastPriority != nullptr)
    *leastPriority = runtime::kLeastStreamPriority;
  if (result == CUDA_SUCCESS && greatestPriority != nullptr)
    *greatestPriority = runtime::kGreatestStreamPriority;
  trace("cuCtxGetStreamPriorityRange", result, "%s", "");
  return result;
}
