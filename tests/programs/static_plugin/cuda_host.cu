// The plugin's host as a CUDA program of its own, with its own static runtime: it fills and
// reads back device memory with a kernel before it loads the plugin.
#include <cstdio>

namespace {

__global__ void fill(int *values, int value) { values[threadIdx.x] = value + threadIdx.x; }

} // namespace

extern "C" int host_uses_device() {
  constexpr int kCount = 64;
  int *device = nullptr, host[kCount] = {};
  if (cudaMalloc(&device, sizeof host) != cudaSuccess) {
    std::fprintf(stderr, "host: cudaMalloc failed\n");
    return 1;
  }
  fill<<<1, kCount>>>(device, 40);
  const cudaError_t status = cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost);
  cudaFree(device);
  for (int i = 0; i < kCount; ++i)
    if (status != cudaSuccess || host[i] != 40 + i) {
      std::fprintf(stderr, "host: element %d is %d after %s\n", i, host[i],
                   cudaGetErrorName(status));
      return 1;
    }
  return 0;
}
