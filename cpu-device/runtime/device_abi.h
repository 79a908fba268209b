// The device, function and channel structures of the runtime's C interface, declared as the
// toolkit lays them out (a unit test compares every offset with the toolkit's headers).
#pragma once

#include <cstddef>

#include "core/limits.h"

namespace runtime {

struct Uuid {
  char bytes[16];
};

struct DeviceProp {
#define DEVICE_PROPERTY(type, name, extent) type name extent;
#include "runtime/device_properties.def"
#undef DEVICE_PROPERTY
};

struct FuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  int clusterDimMustBeSet;
  int requiredClusterWidth;
  int requiredClusterHeight;
  int requiredClusterDepth;
  int clusterSchedulingPolicyPreference;
  int nonPortableClusterSizeAllowed;
  int reserved[16];
};

struct ChannelFormatDesc {
  int x, y, z, w;
  int f; // cudaChannelFormatKind
};

// cudaResourceDesc: what a texture or surface object reads.
enum ResourceType : int {
  cudaResourceTypeArray = 0,
  cudaResourceTypeMipmappedArray = 1,
  cudaResourceTypeLinear = 2,
  cudaResourceTypePitch2D = 3,
};
struct ResourceDesc {
  int resType; // ResourceType
  union {
    struct {
      void *array; // cudaArray_t
    } array;
    struct {
      void *mipmap;
    } mipmap;
    struct {
      void *devPtr;
      ChannelFormatDesc desc;
      size_t sizeInBytes;
    } linear;
    struct {
      void *devPtr;
      ChannelFormatDesc desc;
      size_t width, height, pitchInBytes;
    } pitch2D;
    struct {
      int reserved[32];
    } reserved;
  } res;
  unsigned int flags;
};
// CUDA 12's cudaResourceDesc ends after the union's largest member, without the reserved room
// and the flags CUDA 13 added: a CUDA 12 program's descriptor has only these bytes.
constexpr size_t kResourceDescBytes12 = 64;
static_assert(offsetof(ResourceDesc, res.pitch2D) + sizeof(ResourceDesc{}.res.pitch2D) <=
              kResourceDescBytes12);

// cudaTextureDesc: how a texture object addresses, filters and returns its texels.
struct TextureDesc {
  int addressMode[3]; // cudaTextureAddressMode
  int filterMode;     // cudaTextureFilterMode: 0 point, 1 linear
  int readMode;       // cudaTextureReadMode: 0 element type, 1 normalised float
  int sRGB;
  float borderColor[4];
  int normalizedCoords;
  unsigned int maxAnisotropy;
  int mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  int disableTrilinearOptimization;
  int seamlessCubemap;
};

enum FuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
  cudaFuncAttributeClusterDimMustBeSet = 10,
  cudaFuncAttributeRequiredClusterWidth = 11,
  cudaFuncAttributeRequiredClusterHeight = 12,
  cudaFuncAttributeRequiredClusterDepth = 13,
  cudaFuncAttributeNonPortableClusterSizeAllowed = 14,
  cudaFuncAttributeClusterSchedulingPolicyPreference = 15,
};

// cudaSetDeviceFlags: one scheduling choice, plus flags.
constexpr unsigned kDeviceScheduleMask = 0x07;
constexpr unsigned kDeviceFlagsMask = 0xff;
// cudaInitDevice: apply its device flags.
constexpr unsigned kInitDeviceFlagsAreValid = 0x01;
// cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags
constexpr unsigned kOccupancyDisableCachingOverride = 0x01;
// cudaFuncCache and cudaSharedMemConfig take values 0 to these.
constexpr int kLastFuncCache = 3;       // cudaFuncCachePreferEqual
constexpr int kLastSharedMemConfig = 2; // cudaSharedMemBankSizeEightByte
// cudaDeviceP2PAttr
enum P2PAttr : int {
  cudaDevP2PAttrPerformanceRank = 1,
  cudaDevP2PAttrAccessSupported = 2,
  cudaDevP2PAttrNativeAtomicSupported = 3,
  cudaDevP2PAttrCudaArrayAccessSupported = 4,
  cudaDevP2PAttrOnlyPartialNativeAtomicSupported = 5,
};

} // namespace runtime
