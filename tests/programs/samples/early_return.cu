// Threads past the end of the data return before a barrier the rest of their block then waits
// at: `if (i >= n) return; ... __syncthreads();`. Each live thread smooths its element with its
// neighbours, read from shared memory after the barrier; the last block is partly empty.
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kBlockThreads = 256;

__global__ void smooth(const int *in, int *out, int n) {
  __shared__ int tile[kBlockThreads + 2];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  int t = threadIdx.x + 1;
  tile[t] = in[i];
  if (threadIdx.x == 0)
    tile[0] = i > 0 ? in[i - 1] : 0;
  if (threadIdx.x == blockDim.x - 1 || i == n - 1)
    tile[t + 1] = i + 1 < n ? in[i + 1] : 0;
  __syncthreads();
  out[i] = tile[t - 1] + 2 * tile[t] + tile[t + 1];
}

int main() {
  sample::program_name = "early_return";
  std::mt19937 random(3);
  int mismatches = 0;
  // Every thread live; one live thread in the last block; a live warp and a part of one; a
  // single block with most threads gone; one element.
  for (int n : {65536, 65537, 65536 + 40, 1000, 1}) {
    std::vector<int> values(n);
    for (int &v : values)
      v = static_cast<int>(random() % 2001) - 1000;
    sample::DeviceBuffer<int> in(n), out(n);
    in.upload(values);
    smooth<<<(n + kBlockThreads - 1) / kBlockThreads, kBlockThreads>>>(in.get(), out.get(), n);
    CUDA_CHECK_LAUNCH();
    std::vector<int> smoothed;
    out.download(smoothed);
    sample::Mismatches wrong("smooth");
    for (int i = 0; i < n; ++i) {
      int left = i > 0 ? values[i - 1] : 0, right = i + 1 < n ? values[i + 1] : 0;
      int expected = left + 2 * values[i] + right;
      if (smoothed[i] != expected)
        wrong.report("n %d, element %d: %d, expected %d", n, i, smoothed[i], expected);
    }
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
