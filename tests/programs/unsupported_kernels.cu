// Kernels the CPU device does not execute must be refused with cudaErrorNotSupported, never run
// wrongly; a program declaring a device variable starts and its kernels run. Exit 0 when so.
#include <cstdio>

#include <cuda_runtime.h>

__device__ int launchCount;

__global__ void countLaunches() { atomicAdd(&launchCount, 1); }

// Performance-monitor events have no meaning on the CPU device.
__global__ void signalMonitor() { asm volatile("pmevent 1;"); }

static int check(const char *what, cudaError_t expected) {
  cudaError_t status = cudaGetLastError();
  if (status == expected)
    return 0;
  std::fprintf(stderr, "unsupported_kernels: %s gave %s, expected %s\n", what,
               cudaGetErrorName(status), cudaGetErrorName(expected));
  return 1;
}

int main() {
  float *values = nullptr;
  if (cudaMalloc(&values, 32 * sizeof(float)) != cudaSuccess)
    return 1;
  int failures = 0;
  countLaunches<<<1, 1>>>();
  failures += check("a kernel using a device variable", cudaSuccess);
  signalMonitor<<<1, 32>>>();
  failures += check("a kernel signalling a performance monitor", cudaErrorNotSupported);
  // A refused launch is not a device fault: the device stays usable.
  failures += cudaDeviceSynchronize() != cudaSuccess;
  failures += cudaFree(values) != cudaSuccess;
  return failures == 0 ? 0 : 1;
}
