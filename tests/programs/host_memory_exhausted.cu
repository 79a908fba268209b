// A launch whose blocks need more host memory than the host gives (the test runs it under a
// small address-space limit): the launch fails with cudaErrorMemoryAllocation and a message
// naming the cause, not with a fault of the program.
#include <cstdio>

#include <cuda_runtime.h>

constexpr int kScratchBytes = 480 * 1024; // local memory of each thread

// `used` is kScratchBytes, passed at run time so that the compiler keeps the whole array.
__global__ void bigLocalScratch(int *out, int used) {
  volatile char scratch[kScratchBytes];
  for (int k = 0; k < used; k += 4096)
    scratch[k] = static_cast<char>(k);
  out[blockIdx.x * blockDim.x + threadIdx.x] = scratch[used / 2];
}

int main() {
  const int blocks = 64, threads = 1024;
  int *out = nullptr;
  cudaError_t status = cudaMalloc(&out, blocks * threads * sizeof(int));
  if (status != cudaSuccess) {
    std::printf("host_memory_exhausted: cudaMalloc: %s\n", cudaGetErrorName(status));
    return 2;
  }
  bigLocalScratch<<<blocks, threads>>>(out, kScratchBytes);
  status = cudaGetLastError();
  if (status == cudaSuccess)
    status = cudaDeviceSynchronize();
  std::printf("host_memory_exhausted: %s\n", cudaGetErrorName(status));
  return status == cudaSuccess ? 0 : 1;
}
