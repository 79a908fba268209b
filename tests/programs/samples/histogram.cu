// A 256-bin histogram of bytes, two ways: each block counts into shared memory with shared
// atomics and merges into the global bins with global atomics, and every thread adding to the
// global bins directly. Skewed data makes many threads hit the same bins at once.
#include <cstdint>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kBins = 256;

__global__ void histogramShared(const uint8_t *data, int n, unsigned *bins) {
  __shared__ unsigned local[kBins];
  for (int b = threadIdx.x; b < kBins; b += blockDim.x)
    local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    atomicAdd(&local[data[i]], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < kBins; b += blockDim.x)
    if (local[b])
      atomicAdd(&bins[b], local[b]);
}

__global__ void histogramGlobal(const uint8_t *data, int n, unsigned *bins) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    atomicAdd(&bins[data[i]], 1u);
}

int main() {
  sample::program_name = "histogram";
  const int n = 1 << 20;
  std::mt19937 random(256);
  std::vector<uint8_t> data(n);
  // Half the bytes from a narrow band of 8 values, the rest spread over all 256.
  for (int i = 0; i < n; ++i)
    data[i] = i % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(120 + random() % 8);
  std::vector<unsigned> expected(kBins, 0);
  for (uint8_t byte : data)
    ++expected[byte];
  sample::DeviceBuffer<uint8_t> dData(n);
  dData.upload(data);
  int mismatches = 0;
  for (int method = 0; method < 2; ++method) {
    sample::DeviceBuffer<unsigned> bins(kBins);
    CUDA_CHECK(cudaMemset(bins.get(), 0, kBins * sizeof(unsigned)));
    if (method == 0)
      histogramShared<<<64, 256>>>(dData.get(), n, bins.get());
    else
      histogramGlobal<<<(n + 255) / 256, 256>>>(dData.get(), n, bins.get());
    CUDA_CHECK_LAUNCH();
    std::vector<unsigned> got;
    bins.download(got);
    sample::Mismatches wrong(method == 0 ? "shared atomics" : "global atomics");
    for (int b = 0; b < kBins; ++b)
      if (got[b] != expected[b])
        wrong.report("bin %d: %u, expected %u", b, got[b], expected[b]);
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
