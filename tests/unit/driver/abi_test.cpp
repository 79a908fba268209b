// Compares the driver library's declarations of the driver's interface with the toolkit's
// cuda.h: structure layouts and the codes of attributes, memory types, flags and keys.
#include <cuda.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "core/cuda_abi.h"
#include "core/limits.h"
#include "driver/driver_abi.h"

namespace {

TEST(DriverAbi, LaunchConfigHasTheToolkitsLayout) {
  EXPECT_EQ(sizeof(driver::LaunchConfig), sizeof(::CUlaunchConfig));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(driver::LaunchConfig, name), offsetof(::CUlaunchConfig, name)) << #name;
  FIELD(gridDimX)
  FIELD(gridDimY)
  FIELD(gridDimZ)
  FIELD(blockDimX)
  FIELD(blockDimY)
  FIELD(blockDimZ)
  FIELD(sharedMemBytes)
  FIELD(hStream)
  FIELD(attrs)
  FIELD(numAttrs)
#undef FIELD
}

TEST(DriverAbi, Memcpy2DHasTheToolkitsLayout) {
  EXPECT_EQ(sizeof(driver::Memcpy2D), sizeof(::CUDA_MEMCPY2D));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(driver::Memcpy2D, name), offsetof(::CUDA_MEMCPY2D, name)) << #name;
  FIELD(srcXInBytes)
  FIELD(srcY)
  FIELD(srcMemoryType)
  FIELD(srcHost)
  FIELD(srcDevice)
  FIELD(srcArray)
  FIELD(srcPitch)
  FIELD(dstXInBytes)
  FIELD(dstY)
  FIELD(dstMemoryType)
  FIELD(dstHost)
  FIELD(dstDevice)
  FIELD(dstArray)
  FIELD(dstPitch)
  FIELD(WidthInBytes)
  FIELD(Height)
#undef FIELD
}

// The driver's launch attributes are read as the runtime's.
TEST(DriverAbi, LaunchAttributesHaveTheRuntimesLayout) {
  EXPECT_EQ(sizeof(::cudaLaunchAttribute), sizeof(::CUlaunchAttribute));
  EXPECT_EQ(offsetof(::cudaLaunchAttribute, id), offsetof(::CUlaunchAttribute, id));
  EXPECT_EQ(offsetof(::cudaLaunchAttribute, val), offsetof(::CUlaunchAttribute, value));
  EXPECT_EQ(offsetof(::cudaLaunchAttribute, val.cooperative),
            offsetof(::CUlaunchAttribute, value.cooperative));
  EXPECT_EQ(CU_LAUNCH_ATTRIBUTE_COOPERATIVE, 2);
  EXPECT_EQ(CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION, 4);
  EXPECT_EQ(CU_LAUNCH_ATTRIBUTE_PRIORITY, 8);
}

TEST(DriverAbi, ContextCreateParamsHaveTheToolkitsLayout) {
  EXPECT_EQ(sizeof(driver::ContextCreateParams), sizeof(::CUctxCreateParams));
  EXPECT_EQ(offsetof(driver::ContextCreateParams, execAffinityParams),
            offsetof(::CUctxCreateParams, execAffinityParams));
  EXPECT_EQ(offsetof(driver::ContextCreateParams, numExecAffinityParams),
            offsetof(::CUctxCreateParams, numExecAffinityParams));
  EXPECT_EQ(offsetof(driver::ContextCreateParams, cigParams),
            offsetof(::CUctxCreateParams, cigParams));
}

TEST(DriverAbi, CodesAreTheToolkits) {
  struct Code {
    long long ours, toolkits;
    const char *name;
  };
  const Code codes[] = {
      {driver::kMaxThreadsPerBlock, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, "max threads"},
      {driver::kSharedSizeBytes, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, "shared size"},
      {driver::kConstSizeBytes, CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES, "const size"},
      {driver::kLocalSizeBytes, CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES, "local size"},
      {driver::kNumRegs, CU_FUNC_ATTRIBUTE_NUM_REGS, "registers"},
      {driver::kPtxVersion, CU_FUNC_ATTRIBUTE_PTX_VERSION, "PTX version"},
      {driver::kBinaryVersion, CU_FUNC_ATTRIBUTE_BINARY_VERSION, "binary version"},
      {driver::kCacheModeCa, CU_FUNC_ATTRIBUTE_CACHE_MODE_CA, "cache mode"},
      {driver::kMaxDynamicSharedSizeBytes, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
       "dynamic shared size"},
      {driver::kPreferredSharedMemoryCarveout, CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT,
       "carveout"},
      {driver::kPointerContext, CU_POINTER_ATTRIBUTE_CONTEXT, "pointer context"},
      {driver::kPointerMemoryType, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, "memory type"},
      {driver::kPointerDevicePointer, CU_POINTER_ATTRIBUTE_DEVICE_POINTER, "device pointer"},
      {driver::kPointerHostPointer, CU_POINTER_ATTRIBUTE_HOST_POINTER, "host pointer"},
      {driver::kPointerIsManaged, CU_POINTER_ATTRIBUTE_IS_MANAGED, "is managed"},
      {driver::kPointerDeviceOrdinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, "device ordinal"},
      {driver::kPointerRangeStart, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, "range start"},
      {driver::kPointerRangeSize, CU_POINTER_ATTRIBUTE_RANGE_SIZE, "range size"},
      {driver::kPointerMapped, CU_POINTER_ATTRIBUTE_MAPPED, "mapped"},
      {driver::kMemoryTypeHost, CU_MEMORYTYPE_HOST, "host memory"},
      {driver::kMemoryTypeDevice, CU_MEMORYTYPE_DEVICE, "device memory"},
      {driver::kMemoryTypeArray, CU_MEMORYTYPE_ARRAY, "array memory"},
      {driver::kMemoryTypeUnified, CU_MEMORYTYPE_UNIFIED, "unified memory"},
      {static_cast<long long>(driver::kParamEnd), CU_LAUNCH_PARAM_END_AS_INT, "param end"},
      {static_cast<long long>(driver::kParamBufferPointer), CU_LAUNCH_PARAM_BUFFER_POINTER_AS_INT,
       "buffer pointer"},
      {static_cast<long long>(driver::kParamBufferSize), CU_LAUNCH_PARAM_BUFFER_SIZE_AS_INT,
       "buffer size"},
      {static_cast<long long>(driver::kLegacyStream), CU_GET_PROC_ADDRESS_LEGACY_STREAM,
       "legacy stream"},
      {static_cast<long long>(driver::kPerThreadDefaultStream),
       CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "per-thread stream"},
      {driver::kContextFlagsMask,
       CU_CTX_SCHED_MASK | CU_CTX_MAP_HOST | CU_CTX_LMEM_RESIZE_TO_MAX | CU_CTX_COREDUMP_ENABLE |
           CU_CTX_USER_COREDUMP_ENABLE | CU_CTX_SYNC_MEMOPS,
       "context flags"},
      {driver::kLastFunctionCache, CU_FUNC_CACHE_PREFER_EQUAL, "last cache preference"},
      {runtime::cudaLimitStackSize, CU_LIMIT_STACK_SIZE, "stack limit"},
      {runtime::cudaLimitPrintfFifoSize, CU_LIMIT_PRINTF_FIFO_SIZE, "printf limit"},
      {runtime::cudaLimitMallocHeapSize, CU_LIMIT_MALLOC_HEAP_SIZE, "heap limit"},
      {runtime::cudaLimitMaxL2FetchGranularity, CU_LIMIT_MAX_L2_FETCH_GRANULARITY, "L2 fetch"},
      {runtime::cudaLimitPersistingL2CacheSize, CU_LIMIT_PERSISTING_L2_CACHE_SIZE, "L2 persisting"},
      {driver::kOccupancyDisableCachingOverride, CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE,
       "occupancy flag"},
      // The runtime's codes the driver takes as its own.
      {runtime::cudaStreamNonBlocking, CU_STREAM_NON_BLOCKING, "non-blocking stream"},
      {runtime::cudaEventDisableTiming, CU_EVENT_DISABLE_TIMING, "event without timing"},
      {runtime::cudaMemAttachGlobal, CU_MEM_ATTACH_GLOBAL, "attach global"},
      {runtime::cudaMemAttachHost, CU_MEM_ATTACH_HOST, "attach host"},
      {runtime::cudaHostAllocMapped, CU_MEMHOSTALLOC_DEVICEMAP, "host alloc device map"},
  };
  for (const Code &code : codes)
    EXPECT_EQ(code.ours, code.toolkits) << code.name;
}

} // namespace
