// What a program asks of the device before it launches, as deviceQuery-style code does: the
// device count, the properties and the same limits through cudaDeviceGetAttribute, the runtime
// and driver versions; then a launch of the largest block the properties allow must work and
// one thread more must be refused.
#include <vector>

#include "sample_check.h"

__global__ void markThreads(int *marks) { marks[threadIdx.x] = threadIdx.x + 1; }

int main() {
  sample::program_name = "device_query";
  sample::Mismatches wrong("device query");
  int count = 0;
  CUDA_CHECK(cudaGetDeviceCount(&count));
  if (count < 1)
    wrong.report("%d devices", count);
  CUDA_CHECK(cudaSetDevice(0));
  cudaDeviceProp prop;
  CUDA_CHECK(cudaGetDeviceProperties(&prop, 0));
  int runtimeVersion = 0, driverVersion = 0;
  CUDA_CHECK(cudaRuntimeGetVersion(&runtimeVersion));
  CUDA_CHECK(cudaDriverGetVersion(&driverVersion));
  if (runtimeVersion < 13000 || driverVersion < runtimeVersion)
    wrong.report("runtime version %d, driver version %d", runtimeVersion, driverVersion);

  // The properties and the attributes describe the same device.
  struct Row {
    cudaDeviceAttr attribute;
    int property;
    const char *name;
  };
  const Row rows[] = {
      {cudaDevAttrMaxThreadsPerBlock, prop.maxThreadsPerBlock, "maxThreadsPerBlock"},
      {cudaDevAttrWarpSize, prop.warpSize, "warpSize"},
      {cudaDevAttrMaxBlockDimX, prop.maxThreadsDim[0], "maxThreadsDim[0]"},
      {cudaDevAttrMaxGridDimX, prop.maxGridSize[0], "maxGridSize[0]"},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<int>(prop.sharedMemPerBlock),
       "sharedMemPerBlock"},
      {cudaDevAttrComputeCapabilityMajor, prop.major, "major"},
      {cudaDevAttrComputeCapabilityMinor, prop.minor, "minor"},
      {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount, "multiProcessorCount"},
  };
  for (const Row &row : rows) {
    int value = -1;
    CUDA_CHECK(cudaDeviceGetAttribute(&value, row.attribute, 0));
    if (value != row.property)
      wrong.report("attribute for %s is %d, the property %d", row.name, value, row.property);
  }
  if (prop.warpSize != 32 || prop.maxThreadsPerBlock < 1 || prop.major < 7)
    wrong.report("warp size %d, %d threads a block, compute capability %d.%d", prop.warpSize,
                 prop.maxThreadsPerBlock, prop.major, prop.minor);

  const int largest = prop.maxThreadsPerBlock;
  sample::DeviceBuffer<int> marks(largest + 1);
  markThreads<<<1, largest>>>(marks.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> got;
  marks.download(got);
  for (int t = 0; t < largest; ++t)
    if (got[t] != t + 1)
      wrong.report("thread %d of the largest block did not run", t);
  markThreads<<<1, largest + 1>>>(marks.get());
  cudaError_t refused = cudaGetLastError();
  if (refused != cudaErrorInvalidConfiguration)
    wrong.report("a block of %d threads gave %s", largest + 1, cudaGetErrorName(refused));
  CUDA_CHECK(cudaDeviceSynchronize());
  return sample::verdict(wrong.count());
}
