// A plugin carrying its own static CUDA runtime, as nvcc -shared builds one by default: one
// kernel, a device variable, and an entry point that runs them and checks the results, and that
// the structures the runtime fills have the layout of the plugin's own CUDA version (a CUDA 12
// plugin may be loaded by a CUDA 13 program).
#include <cstdio>
#include <cstring>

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

// The device properties agree with the attributes, and pointer attributes leave the bytes after
// the structure alone.
bool layouts_are_the_plugins(const int *device) {
  cudaDeviceProp prop;
  int major = -1, processors = -1;
  if (!ok(cudaGetDeviceProperties(&prop, 0), "cudaGetDeviceProperties") ||
      !ok(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), "attribute") ||
      !ok(cudaDeviceGetAttribute(&processors, cudaDevAttrMultiProcessorCount, 0), "attribute"))
    return false;
  if (prop.major != major || prop.multiProcessorCount != processors) {
    std::fprintf(stderr, "plugin: cudaDeviceProp is laid out for another CUDA version\n");
    return false;
  }
  struct {
    cudaPointerAttributes attributes;
    unsigned char after[96];
  } guarded;
  std::memset(&guarded, 0xA5, sizeof guarded);
  if (!ok(cudaPointerGetAttributes(&guarded.attributes, device), "cudaPointerGetAttributes"))
    return false;
  for (unsigned char byte : guarded.after)
    if (byte != 0xA5) {
      std::fprintf(stderr, "plugin: cudaPointerGetAttributes wrote past the structure\n");
      return false;
    }
  return guarded.attributes.type == cudaMemoryTypeDevice;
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
      !ok(cudaMemcpyToSymbol(added, &amount, sizeof amount), "cudaMemcpyToSymbol") ||
      !layouts_are_the_plugins(device))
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
