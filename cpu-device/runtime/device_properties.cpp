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
