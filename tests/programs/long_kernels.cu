// Kernels that run long: one that is slow but finishes, and one that is stuck, its second warp
// spinning on a flag nothing sets while its first waits at a barrier for it.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

__device__ unsigned long long now_ns() {
  unsigned long long time;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(time));
  return time;
}

__global__ void runFor(unsigned long long nanoseconds, int *done) {
  const unsigned long long start = now_ns();
  while (now_ns() - start < nanoseconds) {
  }
  atomicAdd(done, 1);
}

__global__ void waitForever(volatile int *flag) {
  if (threadIdx.x >= 32)
    while (*flag == 0) {
    }
  __syncthreads();
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  int *value = nullptr;
  if (cudaMalloc(&value, sizeof *value) != cudaSuccess ||
      cudaMemset(value, 0, sizeof *value) != cudaSuccess)
    return 1;
  if (std::strcmp(mode, "slow") == 0) {
    runFor<<<1, 1>>>(1500000000ull, value);
  } else if (std::strcmp(mode, "stuck") == 0) {
    waitForever<<<1, 64>>>(value);
  } else {
    std::fprintf(stderr, "usage: long_kernels slow|stuck\n");
    return 2;
  }
  int done = -1;
  const cudaError_t status = cudaMemcpy(&done, value, sizeof done, cudaMemcpyDeviceToHost);
  std::printf("%s: %s, %d\n", mode, cudaGetErrorName(status), done);
  return status == cudaSuccess ? 0 : 1;
}
