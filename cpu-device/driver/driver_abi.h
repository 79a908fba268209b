// The structures and codes of the driver API's C interface that the CPU device reads, declared
// as cuda.h lays them out (a unit test compares each with the toolkit's header).
#pragma once

#include <cstddef>
#include <cstdint>

namespace driver {

// CUlaunchConfig; its attributes have the layout and numbering of the runtime's
// cudaLaunchAttribute.
struct LaunchConfig {
  unsigned int gridDimX, gridDimY, gridDimZ;
  unsigned int blockDimX, blockDimY, blockDimZ;
  unsigned int sharedMemBytes;
  void *hStream;
  void *attrs;
  unsigned int numAttrs;
};

// CUctxCreateParams: execution affinity and shared-memory carve-out settings.
struct ContextCreateParams {
  void *execAffinityParams;
  int numExecAffinityParams;
  void *cigParams;
};

// CUfunction_attribute
enum FunctionAttribute {
  kMaxThreadsPerBlock = 0,
  kSharedSizeBytes = 1,
  kConstSizeBytes = 2,
  kLocalSizeBytes = 3,
  kNumRegs = 4,
  kPtxVersion = 5,
  kBinaryVersion = 6,
  kCacheModeCa = 7,
  kMaxDynamicSharedSizeBytes = 8,
  kPreferredSharedMemoryCarveout = 9,
};

// CUpointer_attribute, the ones the CPU device answers.
enum PointerAttribute {
  kPointerContext = 1,
  kPointerMemoryType = 2,
  kPointerDevicePointer = 3,
  kPointerHostPointer = 4,
  kPointerIsManaged = 8,
  kPointerDeviceOrdinal = 9,
  kPointerRangeStart = 11,
  kPointerRangeSize = 12,
  kPointerMapped = 13,
};

// CUmemorytype
constexpr unsigned kMemoryTypeHost = 1, kMemoryTypeDevice = 2, kMemoryTypeArray = 3,
                   kMemoryTypeUnified = 4;

// CUDA_MEMCPY2D: a pitched copy between host, device and unified memory (and CUDA arrays).
struct Memcpy2D {
  size_t srcXInBytes, srcY;
  unsigned srcMemoryType;
  const void *srcHost;
  unsigned long long srcDevice;
  void *srcArray;
  size_t srcPitch;
  size_t dstXInBytes, dstY;
  unsigned dstMemoryType;
  void *dstHost;
  unsigned long long dstDevice;
  void *dstArray;
  size_t dstPitch;
  size_t WidthInBytes, Height;
};

// The keys of cuLaunchKernel's `extra` list: CU_LAUNCH_PARAM_END, _BUFFER_POINTER, _BUFFER_SIZE.
constexpr uintptr_t kParamEnd = 0, kParamBufferPointer = 1, kParamBufferSize = 2;

// CUdriverProcAddress_flags: CU_GET_PROC_ADDRESS_LEGACY_STREAM, _PER_THREAD_DEFAULT_STREAM.
constexpr uint64_t kLegacyStream = 1 << 0, kPerThreadDefaultStream = 1 << 1;

// CU_CTX_SCHED_MASK | CU_CTX_MAP_HOST | CU_CTX_LMEM_RESIZE_TO_MAX | CU_CTX_COREDUMP_ENABLE |
// CU_CTX_USER_COREDUMP_ENABLE | CU_CTX_SYNC_MEMOPS: the flags a context may be given.
constexpr unsigned kContextFlagsMask = 0x07 | 0x08 | 0x10 | 0x20 | 0x40 | 0x80;

// CU_FUNC_CACHE_PREFER_EQUAL, the last of CUfunc_cache.
constexpr int kLastFunctionCache = 3;

// CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE
constexpr unsigned kOccupancyDisableCachingOverride = 0x1;

} // namespace driver
