// Blocks handing results down a chain through flags in global memory: each block sums its
// chunk, its first thread waits on a volatile flag until the block before has published its
// running total, adds its own, publishes it with __threadfence() and sets its flag. This relies
// on lower-numbered blocks being started no later than higher-numbered ones, as GPUs do.
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kBlockThreads = 128;

__global__ void chainedTotals(const int *in, int *totals, volatile int *ready) {
  __shared__ int partial[kBlockThreads];
  int tid = threadIdx.x;
  partial[tid] = in[blockIdx.x * kBlockThreads + tid];
  __syncthreads();
  for (int stride = kBlockThreads / 2; stride > 0; stride /= 2) {
    if (tid < stride)
      partial[tid] += partial[tid + stride];
    __syncthreads();
  }
  if (tid == 0) {
    int before = 0;
    if (blockIdx.x > 0) {
      while (ready[blockIdx.x - 1] == 0) {
      }
      __threadfence();
      before = reinterpret_cast<volatile int *>(totals)[blockIdx.x - 1];
    }
    totals[blockIdx.x] = before + partial[0];
    __threadfence();
    ready[blockIdx.x] = 1;
  }
}

int main() {
  sample::program_name = "block_flags";
  std::mt19937 random(8);
  int mismatches = 0;
  for (int blocks : {2, 64, 300}) {
    int n = blocks * kBlockThreads;
    std::vector<int> values(n);
    for (int &v : values)
      v = static_cast<int>(random() % 201) - 100;
    sample::DeviceBuffer<int> in(n), totals(blocks), ready(blocks);
    in.upload(values);
    CUDA_CHECK(cudaMemset(ready.get(), 0, blocks * sizeof(int)));
    chainedTotals<<<blocks, kBlockThreads>>>(in.get(), totals.get(), ready.get());
    CUDA_CHECK_LAUNCH();
    std::vector<int> got, flags;
    totals.download(got);
    ready.download(flags);
    sample::Mismatches wrong("chained totals");
    int running = 0;
    for (int b = 0; b < blocks; ++b) {
      for (int t = 0; t < kBlockThreads; ++t)
        running += values[b * kBlockThreads + t];
      if (got[b] != running)
        wrong.report("%d blocks, block %d: %d, expected %d", blocks, b, got[b], running);
      if (flags[b] != 1)
        wrong.report("%d blocks, block %d never set its flag", blocks, b);
    }
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
