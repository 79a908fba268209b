// Device properties, attributes and versions as a program of any toolchain sees them: the
// structure's layout is the one its own headers declare (CUDA 12 and 13 differ), and each field
// agrees with the attribute that answers the same question. Exit status 0 means all agree.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

namespace {

int failures = 0;

void expect(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "device_properties: FAILED: %s\n", what);
    ++failures;
  }
}

int attribute(cudaDeviceAttr attr) {
  int value = -1;
  expect(cudaDeviceGetAttribute(&value, attr, 0) == cudaSuccess, "cudaDeviceGetAttribute");
  return value;
}

} // namespace

int main() {
  cudaDeviceProp prop;
  std::memset(&prop, 0x5A, sizeof prop); // every byte the call leaves alone shows
  expect(cudaGetDeviceProperties(&prop, 0) == cudaSuccess, "cudaGetDeviceProperties");
  expect(prop.name[0] != 0x5A && std::strlen(prop.name) > 0 && std::strlen(prop.name) < 256,
         "a name");
  expect(prop.warpSize == 32 && prop.warpSize == attribute(cudaDevAttrWarpSize), "warpSize");
  expect(prop.maxThreadsPerBlock == attribute(cudaDevAttrMaxThreadsPerBlock), "maxThreadsPerBlock");
  expect(prop.major == attribute(cudaDevAttrComputeCapabilityMajor) &&
             prop.minor == attribute(cudaDevAttrComputeCapabilityMinor),
         "compute capability");
  expect(prop.multiProcessorCount == attribute(cudaDevAttrMultiProcessorCount),
         "multiProcessorCount");
  expect(static_cast<int>(prop.sharedMemPerBlock) == attribute(cudaDevAttrMaxSharedMemoryPerBlock),
         "sharedMemPerBlock");
  expect(prop.maxGridSize[0] == attribute(cudaDevAttrMaxGridDimX) &&
             prop.maxGridSize[2] == attribute(cudaDevAttrMaxGridDimZ),
         "maxGridSize");
  expect(prop.l2CacheSize == attribute(cudaDevAttrL2CacheSize), "l2CacheSize");
  expect(prop.clusterLaunch == attribute(cudaDevAttrClusterLaunch),
         "clusterLaunch, near the end of the fields both versions share");
  expect(prop.totalGlobalMem > 0, "totalGlobalMem");
  for (int value : prop.reserved)
    expect(value == 0, "reserved fields are zero");
#if CUDART_VERSION < 13000
  // Fields CUDA 13 dropped.
  expect(prop.clockRate == attribute(cudaDevAttrClockRate), "clockRate");
  expect(prop.computeMode == attribute(cudaDevAttrComputeMode), "computeMode");
  expect(prop.memoryClockRate == attribute(cudaDevAttrMemoryClockRate), "memoryClockRate");
  expect(cudaThreadSynchronize() == cudaSuccess, "cudaThreadSynchronize");
#endif
  int runtime = 0;
  expect(cudaRuntimeGetVersion(&runtime) == cudaSuccess, "cudaRuntimeGetVersion");
  expect(runtime / 1000 == CUDART_VERSION / 1000, "the runtime's major version is the headers'");
  if (failures == 0)
    std::printf("device_properties: %s, runtime %d: PASS\n", prop.name, runtime);
  return failures == 0 ? 0 : 1;
}
