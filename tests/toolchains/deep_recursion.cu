// Recursion as deep as a GPU's default stack (cudaLimitStackSize, 1 KiB) holds: Fibonacci of
// 25 nests 25 frames, which machine code keeps in 24 bytes a frame (nvcc) or 40 (clang), by
// ptxas -v. Exits 0 when every thread's result is right.
#include <cstdio>

#include <cuda_runtime.h>

__device__ int fibonacci(int n) { return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2); }

__global__ void fibonacciOf(int *out, int n) { out[threadIdx.x] = fibonacci(n); }

int main() {
  const int threads = 32, n = 25, expected = 75025;
  int *device = nullptr;
  int host[threads] = {};
  cudaError_t status = cudaMalloc(&device, sizeof host);
  if (status == cudaSuccess) {
    fibonacciOf<<<1, threads>>>(device, n);
    status = cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost);
  }
  if (status != cudaSuccess) {
    std::fprintf(stderr, "deep_recursion: %s\n", cudaGetErrorString(status));
    return 1;
  }
  for (int t = 0; t < threads; ++t)
    if (host[t] != expected) {
      std::fprintf(stderr, "deep_recursion: thread %d gave %d, expected %d\n", t, host[t], expected);
      return 1;
    }
  return 0;
}
