// A plugin carrying its own static CUDA runtime, as nvcc -shared builds one by default: one
// kernel, a device variable, and an entry point that runs them and checks the results.
#include <cstdio>

namespace {

__device__ int added;

__global__ void addToEach(int *values, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count)
    values[i] += added;
}

bool ok(cudaError_t status, const char *what) {
  if (status != cudaSuccess)
    std::fprintf(stderr, "plugin: %s: %s\n", what, cudaGetErrorName(status));
  return status == cudaSuccess;
}

} // namespace

// 0 when every element came back `amount` larger, else 1 (with a message on standard error).
extern "C" int plugin_add(int amount) {
  constexpr int kCount = 300;
  int host[kCount];
  for (int i = 0; i < kCount; ++i)
    host[i] = i;
  int *device = nullptr;
  if (!ok(cudaMalloc(&device, sizeof host), "cudaMalloc") ||
      !ok(cudaMemcpy(device, host, sizeof host, cudaMemcpyHostToDevice), "cudaMemcpy") ||
      !ok(cudaMemcpyToSymbol(added, &amount, sizeof amount), "cudaMemcpyToSymbol"))
    return 1;
  addToEach<<<(kCount + 127) / 128, 128>>>(device, kCount);
  if (!ok(cudaGetLastError(), "launch") ||
      !ok(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost), "cudaMemcpy back") ||
      !ok(cudaFree(device), "cudaFree"))
    return 1;
  for (int i = 0; i < kCount; ++i)
    if (host[i] != i + amount) {
      std::fprintf(stderr, "plugin: element %d is %d, expected %d\n", i, host[i], i + amount);
      return 1;
    }
  return 0;
}
