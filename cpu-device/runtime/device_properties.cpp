// The runtime's device properties (cudaDeviceProp), filled from the device model's facts.
#include "runtime/device_properties.h"

#include <cstring>

namespace runtime {

void fill_properties(const DeviceFacts &d, DeviceProp &p) {
  std::memset(&p, 0, sizeof p);
  std::strncpy(p.name, d.name.c_str(), sizeof p.name - 1);
  p.totalGlobalMem = d.total_global_bytes;
  p.sharedMemPerBlock = kSharedBytesPerBlock;
  p.regsPerBlock = kRegistersPerBlock;
  p.warpSize = kWarpSize;
  p.memPitch = kMaxPitch;
  p.maxThreadsPerBlock = kMaxThreadsPerBlock;
  for (int k = 0; k < 3; ++k) {
    p.maxThreadsDim[k] = kMaxBlockDim[k];
    p.maxGridSize[k] = kMaxGridDim[k];
  }
  p.totalConstMem = kConstantBytes;
  p.major = kComputeCapabilityMajor;
  p.minor = kComputeCapabilityMinor;
  p.textureAlignment = kTextureAlignment;
  p.texturePitchAlignment = kTexturePitchAlignment;
  p.surfaceAlignment = kTextureAlignment;
  p.maxTexture1D = kMaxTexture1D;
  p.maxTexture2D[0] = p.maxSurface2D[0] = kMaxTexture2DWidth;
  p.maxTexture2D[1] = p.maxSurface2D[1] = kMaxTexture2DHeight;
  p.maxTexture2DLinear[0] = kMaxTexture2DLinearWidth;
  p.maxTexture2DLinear[1] = kMaxTexture2DLinearHeight;
  p.maxTexture2DLinear[2] = kMaxTexture2DLinearPitch;
  p.maxTexture2DGather[0] = p.maxTexture2DGather[1] = kMaxTextureGather;
  for (int k = 0; k < 3; ++k)
    p.maxTexture3D[k] = p.maxSurface3D[k] = kMaxTexture3D;
  p.maxTexture3DAlt[0] = p.maxTexture3DAlt[1] = kMaxTexture3DAltWidth;
  p.maxTexture3DAlt[2] = kMaxTexture3DAltDepth;
  p.maxTexture1DLayered[0] = p.maxSurface1DLayered[0] = kMaxLayeredWidth;
  p.maxTexture1DLayered[1] = p.maxSurface1DLayered[1] = kMaxLayers;
  p.maxTexture2DLayered[0] = p.maxTexture2DLayered[1] = kMaxLayeredWidth;
  p.maxSurface2DLayered[0] = p.maxSurface2DLayered[1] = kMaxLayeredWidth;
  p.maxTexture2DLayered[2] = p.maxSurface2DLayered[2] = kMaxLayers;
  p.maxSurface1D = kMaxSurface1D;
  p.maxTextureCubemap = p.maxSurfaceCubemap = kMaxCubemapWidth;
  p.maxTextureCubemapLayered[0] = p.maxSurfaceCubemapLayered[0] = kMaxCubemapWidth;
  p.maxTextureCubemapLayered[1] = p.maxSurfaceCubemapLayered[1] = kMaxCubemapLayers;
  p.maxTexture1DMipmap = kMaxMipmappedWidth;
  p.maxTexture2DMipmap[0] = p.maxTexture2DMipmap[1] = kMaxMipmappedWidth;
  p.multiProcessorCount = d.multiprocessors;
  p.integrated = 1;
  p.canMapHostMemory = d.mapped_host_memory;
  p.managedMemory = d.managed_memory;
  p.cooperativeLaunch = d.cooperative_launch;
  p.memoryPoolsSupported = d.memory_pools;
  p.hostRegisterSupported = d.host_register;
  p.unifiedAddressing = 1;
  p.l2CacheSize = d.l2_cache_bytes;
  p.maxThreadsPerMultiProcessor = kThreadsPerMultiprocessor;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  p.sharedMemPerMultiprocessor = kSharedBytesPerMultiprocessor;
  p.regsPerMultiprocessor = kRegistersPerMultiprocessor;
  p.sharedMemPerBlockOptin = kSharedBytesPerBlockOptIn;
  p.maxBlocksPerMultiProcessor = kBlocksPerMultiprocessor;
  p.deviceNumaId = -1;
  p.hostNumaId = d.host_numa_id;
}

} // namespace runtime
