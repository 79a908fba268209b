// Exported function calls: a kernel's attributes and settings, its handles, its parameters, and
// how many of its blocks a multiprocessor holds (the occupancy model of device_model.h).
#include <algorithm>

#include "core/context.h"
#include "core/device_model.h"
#include "core/registry.h"
#include "runtime/device_abi.h"

using namespace runtime;

namespace {

// The registered function `func` names (a host function or a kernel handle) and its decoded
// kernel, loading its image if need be.
struct FoundKernel {
  Status status = cudaErrorInvalidDeviceFunction;
  const RegisteredFunction *function = nullptr;
  const exec::Kernel *kernel = nullptr;
};

FoundKernel find_kernel(const void *func) {
  FoundKernel found;
  found.function = func ? find_function_or_handle(func) : nullptr;
  if (found.function == nullptr)
    return found;
  ResolvedKernel resolved = resolve_kernel(*found.function);
  found.status = resolved.status;
  found.kernel = resolved.kernel;
  return found;
}

const char *name_of(const FoundKernel &found) {
  return found.function ? found.function->device_name.c_str() : "(unregistered)";
}

Status max_active_blocks(int *numBlocks, const void *func, int blockSize, size_t dynamicSMemSize,
                         unsigned flags, const char *call) {
  FoundKernel found = find_kernel(func);
  Status status = found.status;
  if (status == cudaSuccess &&
      (numBlocks == nullptr || blockSize <= 0 || (flags & ~kOccupancyDisableCachingOverride) != 0))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    const exec::Kernel &kernel = *found.kernel;
    // A block the kernel cannot be launched with never resides anywhere.
    if (uint64_t(blockSize) > kernel.max_threads_per_block ||
        dynamicSMemSize > dynamic_shared_limit(*found.function, kernel))
      *numBlocks = 0;
    else
      *numBlocks = resident_blocks(demand_of(kernel, blockSize, dynamicSMemSize));
  }
  trace_call(call, status, "func=%s, blockSize=%d, dynamicSMemSize=%zu, flags=%#x", name_of(found),
             blockSize, dynamicSMemSize, flags);
  return record(status);
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaFuncGetAttributes(FuncAttributes *attr, const void *func) {
  FoundKernel found = find_kernel(func);
  Status status = found.status;
  if (status == cudaSuccess && attr == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    const exec::Kernel &kernel = *found.kernel;
    *attr = FuncAttributes{};
    attr->sharedSizeBytes = kernel.static_shared_bytes;
    attr->constSizeBytes = kernel.const_bytes; // the module's .const variables
    attr->localSizeBytes = kernel.local_bytes;
    attr->maxThreadsPerBlock = static_cast<int>(kernel.max_threads_per_block);
    attr->numRegs = registers_per_thread(kernel.registers, kernel.max_threads_per_block);
    // The virtual architecture the PTX was written for; its translation is for this device.
    attr->ptxVersion = static_cast<int>(kernel.target_arch);
    attr->binaryVersion = kComputeCapabilityMajor * 10 + kComputeCapabilityMinor;
    attr->maxDynamicSharedSizeBytes =
        static_cast<int>(dynamic_shared_limit(*found.function, kernel));
    attr->preferredShmemCarveout = found.function->preferred_carveout;
  }
  trace_call("cudaFuncGetAttributes", status, "func=%s", name_of(found));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFuncSetAttribute(const void *func, int attr, int value) {
  FoundKernel found = find_kernel(func);
  Status status = found.status;
  if (status == cudaSuccess) {
    RegisteredFunction &function = const_cast<RegisteredFunction &>(*found.function);
    switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 ||
          uint64_t(value) + found.kernel->static_shared_bytes > uint64_t(kSharedBytesPerBlockOptIn))
        status = cudaErrorInvalidValue;
      else
        function.max_dynamic_shared_bytes = value;
      break;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // A percentage of the shared memory and L1 capacity, or -1 for no preference; stored
      // only, as the CPU device has no L1 cache to divide.
      if (value < -1 || value > 100)
        status = cudaErrorInvalidValue;
      else
        function.preferred_carveout = value;
      break;
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
      status = cudaErrorNotSupported; // no thread block clusters on the CPU device
      break;
    default: // includes cudaFuncAttributeClusterDimMustBeSet, which can only be read
      status = cudaErrorInvalidValue;
    }
  }
  trace_call("cudaFuncSetAttribute", status, "func=%s, attr=%d, value=%d", name_of(found), attr,
             value);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFuncSetCacheConfig(const void *func, int cacheConfig) {
  FoundKernel found = find_kernel(func);
  Status status = found.function ? cudaSuccess : cudaErrorInvalidDeviceFunction;
  if (status == cudaSuccess && (cacheConfig < 0 || cacheConfig > kLastFuncCache))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess)
    const_cast<RegisteredFunction *>(found.function)->cache_config = cacheConfig;
  trace_call("cudaFuncSetCacheConfig", status, "func=%s, cacheConfig=%d", name_of(found),
             cacheConfig);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFuncSetSharedMemConfig(const void *func, int config) {
  FoundKernel found = find_kernel(func);
  Status status = found.function ? cudaSuccess : cudaErrorInvalidDeviceFunction;
  if (status == cudaSuccess && (config < 0 || config > kLastSharedMemConfig))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess)
    const_cast<RegisteredFunction *>(found.function)->shared_mem_config = config;
  trace_call("cudaFuncSetSharedMemConfig", status, "func=%s, config=%d", name_of(found), config);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFuncGetName(const char **name, const void *func) {
  const RegisteredFunction *function = func ? find_function_or_handle(func) : nullptr;
  Status status = function == nullptr ? cudaErrorInvalidDeviceFunction
                  : name == nullptr   ? cudaErrorInvalidValue
                                      : cudaSuccess;
  if (status == cudaSuccess)
    *name = function->device_name.c_str();
  trace_call("cudaFuncGetName", status, "func=%p", func);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFuncGetParamInfo(const void *func, size_t paramIndex,
                                                   size_t *paramOffset, size_t *paramSize) {
  FoundKernel found = find_kernel(func);
  Status status = found.status;
  if (status == cudaSuccess &&
      (paramOffset == nullptr || paramSize == nullptr || paramIndex >= found.kernel->params.size()))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    *paramOffset = found.kernel->params[paramIndex].offset;
    *paramSize = found.kernel->params[paramIndex].size;
  }
  trace_call("cudaFuncGetParamInfo", status, "func=%s, paramIndex=%zu", name_of(found), paramIndex);
  return record(status);
}

// Both handles are the registered function itself: __cudaGetKernel gives out the same.
CPU_DEVICE_EXPORT cudaError_t cudaGetKernel(cudaKernel_t *kernelPtr, const void *entryFuncAddr) {
  const RegisteredFunction *function = find_function(entryFuncAddr);
  Status status = kernelPtr == nullptr  ? cudaErrorInvalidValue
                  : function == nullptr ? cudaErrorInvalidDeviceFunction
                                        : cudaSuccess;
  if (status == cudaSuccess)
    *kernelPtr = reinterpret_cast<cudaKernel_t>(const_cast<RegisteredFunction *>(function));
  trace_call("cudaGetKernel", status, "entryFuncAddr=%p", entryFuncAddr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetFuncBySymbol(void **functionPtr, const void *symbolPtr) {
  const RegisteredFunction *function = find_function(symbolPtr);
  Status status = functionPtr == nullptr ? cudaErrorInvalidValue
                  : function == nullptr  ? cudaErrorInvalidDeviceFunction
                                         : cudaSuccess;
  if (status == cudaSuccess)
    *functionPtr = const_cast<RegisteredFunction *>(function);
  trace_call("cudaGetFuncBySymbol", status, "symbolPtr=%p", symbolPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(
    int *numBlocks, const void *func, int blockSize, size_t dynamicSMemSize) {
  return max_active_blocks(numBlocks, func, blockSize, dynamicSMemSize, 0,
                           "cudaOccupancyMaxActiveBlocksPerMultiprocessor");
}

CPU_DEVICE_EXPORT cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int *numBlocks, const void *func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
  return max_active_blocks(numBlocks, func, blockSize, dynamicSMemSize, flags,
                           "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
}

CPU_DEVICE_EXPORT cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t *dynamicSmemSize,
                                                                        const void *func,
                                                                        int numBlocks,
                                                                        int blockSize) {
  FoundKernel found = find_kernel(func);
  Status status = found.status;
  if (status == cudaSuccess && (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    const exec::Kernel &kernel = *found.kernel;
    if (uint64_t(blockSize) > kernel.max_threads_per_block)
      *dynamicSmemSize = 0;
    else
      *dynamicSmemSize = std::min(dynamic_shared_for(demand_of(kernel, blockSize, 0), numBlocks),
                                  uint64_t(kSharedBytesPerBlockOptIn) - kernel.static_shared_bytes);
  }
  trace_call("cudaOccupancyAvailableDynamicSMemPerBlock", status,
             "func=%s, numBlocks=%d, blockSize=%d", name_of(found), numBlocks, blockSize);
  return record(status);
}
