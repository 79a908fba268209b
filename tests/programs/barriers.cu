// Barriers and shared memory through the whole road: a block-wide tree reduction that needs
// every __syncthreads(), a barrier that half the block skips (the threads that exit release it),
// and barriers that can never complete. Exit 0 when the CPU device behaves; the case is named by
// the first argument.
#include <cstdio>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

constexpr unsigned kBlockThreads = 256;

// Sums each block's elements into out[block] through shared memory.
__global__ void blockSum(const int *in, int *out) {
  __shared__ int partial[kBlockThreads];
  unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride >>= 1) {
    if (t < stride)
      partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0)
    out[blockIdx.x] = partial[0];
}

// Only the first half of the block reaches the barrier.
__global__ void halfTheBlockWaits(int *out) {
  if (threadIdx.x < blockDim.x / 2)
    __syncthreads();
  out[threadIdx.x] = 1;
}

static int reduce() {
  const int blocks = 64, count = blocks * kBlockThreads;
  std::vector<int> host(count);
  for (int k = 0; k < count; ++k)
    host[k] = (k * 7919) % 1000 - 500;
  int *in = nullptr, *out = nullptr;
  if (cudaMalloc(&in, count * sizeof(int)) || cudaMalloc(&out, blocks * sizeof(int)) ||
      cudaMemcpy(in, host.data(), count * sizeof(int), cudaMemcpyHostToDevice))
    return 1;
  blockSum<<<blocks, kBlockThreads>>>(in, out);
  std::vector<int> sums(blocks);
  cudaError_t status = cudaMemcpy(sums.data(), out, blocks * sizeof(int), cudaMemcpyDeviceToHost);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "barriers: reduction failed: %s\n", cudaGetErrorName(status));
    return 1;
  }
  for (int b = 0; b < blocks; ++b) {
    int expected = 0;
    for (unsigned t = 0; t < kBlockThreads; ++t)
      expected += host[b * kBlockThreads + t];
    if (sums[b] != expected) {
      std::fprintf(stderr, "barriers: block %d sums to %d, expected %d\n", b, sums[b], expected);
      return 1;
    }
  }
  return 0;
}

// Warp 0 waits at barrier 0, warp 1 at barrier 1: each barrier waits for both warps.
__global__ void twoBarriersEachMissingAWarp(int *out) {
  if (threadIdx.x < 32)
    __syncthreads();
  else
    asm volatile("bar.sync 1;");
  out[threadIdx.x] = 1;
}

// The threads that skip the barrier store and exit; then the barrier releases the others.
static int divergent() {
  const int threads = 64;
  int *out = nullptr;
  std::vector<int> host(threads, 0);
  if (cudaMalloc(&out, threads * sizeof(int)) || cudaMemset(out, 0, threads * sizeof(int)))
    return 1;
  halfTheBlockWaits<<<1, threads>>>(out);
  cudaError_t status = cudaMemcpy(host.data(), out, threads * sizeof(int), cudaMemcpyDeviceToHost);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "barriers: divergent barrier gave %s\n", cudaGetErrorName(status));
    return 1;
  }
  for (int k = 0; k < threads; ++k)
    if (host[k] != 1) {
      std::fprintf(stderr, "barriers: thread %d did not store\n", k);
      return 1;
    }
  return 0;
}

static int deadlock() {
  int *out = nullptr;
  if (cudaMalloc(&out, 64 * sizeof(int)))
    return 1;
  twoBarriersEachMissingAWarp<<<1, 64>>>(out);
  cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaErrorLaunchFailure) {
    std::fprintf(stderr, "barriers: deadlocked barriers gave %s\n", cudaGetErrorName(status));
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "reduce") == 0)
    return reduce();
  if (argc == 2 && std::strcmp(argv[1], "divergent") == 0)
    return divergent();
  if (argc == 2 && std::strcmp(argv[1], "deadlock") == 0)
    return deadlock();
  std::fprintf(stderr, "usage: barriers reduce | divergent | deadlock\n");
  return 2;
}
