// Exclusive prefix sums of ints, work-efficient: each block scans 512 elements in shared memory
// (an up-sweep building partial sums in a tree, a down-sweep distributing them), writes its
// total, the totals are scanned the same way, and each block adds its offset.
#include <random>
#include <vector>

#include "sample_check.h"

constexpr unsigned kBlockThreads = 256;
constexpr unsigned kTile = 2 * kBlockThreads;

// Scans one tile of `in` (zeros past n) into `out`; the tile's total goes to totals[block].
__global__ void scanTiles(const int *in, int *out, int *totals, unsigned n) {
  __shared__ int tile[kTile];
  unsigned tid = threadIdx.x;
  unsigned base = blockIdx.x * kTile;
  tile[tid] = base + tid < n ? in[base + tid] : 0;
  tile[tid + kBlockThreads] = base + tid + kBlockThreads < n ? in[base + tid + kBlockThreads] : 0;

  unsigned offset = 1;
  for (unsigned active = kTile / 2; active > 0; active /= 2) {
    __syncthreads();
    if (tid < active) {
      unsigned left = offset * (2 * tid + 1) - 1, right = offset * (2 * tid + 2) - 1;
      tile[right] += tile[left];
    }
    offset *= 2;
  }
  if (tid == 0) {
    totals[blockIdx.x] = tile[kTile - 1];
    tile[kTile - 1] = 0;
  }
  for (unsigned active = 1; active < kTile; active *= 2) {
    offset /= 2;
    __syncthreads();
    if (tid < active) {
      unsigned left = offset * (2 * tid + 1) - 1, right = offset * (2 * tid + 2) - 1;
      int carried = tile[left];
      tile[left] = tile[right];
      tile[right] += carried;
    }
  }
  __syncthreads();
  if (base + tid < n)
    out[base + tid] = tile[tid];
  if (base + tid + kBlockThreads < n)
    out[base + tid + kBlockThreads] = tile[tid + kBlockThreads];
}

__global__ void addOffsets(int *values, const int *offsets, unsigned n) {
  unsigned i = blockIdx.x * kTile + threadIdx.x;
  int offset = offsets[blockIdx.x];
  if (i < n)
    values[i] += offset;
  if (i + kBlockThreads < n)
    values[i + kBlockThreads] += offset;
}

// Scans n values in place on the device, as many levels deep as the count needs.
static void scanOnDevice(int *values, unsigned n) {
  unsigned tiles = (n + kTile - 1) / kTile;
  sample::DeviceBuffer<int> totals(tiles);
  scanTiles<<<tiles, kBlockThreads>>>(values, values, totals.get(), n);
  CUDA_CHECK_LAUNCH();
  if (tiles == 1)
    return;
  scanOnDevice(totals.get(), tiles);
  addOffsets<<<tiles, kBlockThreads>>>(values, totals.get(), n);
  CUDA_CHECK_LAUNCH();
}

int main() {
  sample::program_name = "scan";
  std::mt19937 random(1234);
  int mismatches = 0;
  // Three levels, two levels with a partial last tile, exactly one tile, less than a tile.
  for (unsigned n : {1u << 18, 100000u, kTile, 77u}) {
    std::uniform_int_distribution<int> small(-100, 100);
    std::vector<int> values(n);
    for (int &v : values)
      v = small(random);
    sample::DeviceBuffer<int> buffer(n);
    buffer.upload(values);
    scanOnDevice(buffer.get(), n);
    std::vector<int> scanned;
    buffer.download(scanned);
    sample::Mismatches wrong("exclusive scan");
    int running = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (scanned[i] != running)
        wrong.report("n %u, element %u: %d, expected %d", n, i, scanned[i], running);
      running += values[i];
    }
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
