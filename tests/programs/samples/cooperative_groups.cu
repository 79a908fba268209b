// Reductions written with cooperative groups: the block as a thread_block, 32-lane and 8-lane
// tiles from tiled_partition, tile shuffles, cg::reduce with cg::plus and cg::greater, and
// block.sync(); block sums, maxima and per-tile sums of ints checked against the host.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <vector>

#include "sample_check.h"

namespace cg = cooperative_groups;

constexpr int kBlockThreads = 256;

__global__ void tileReductions(const int *in, int *blockSums, int *blockMaxima, int *tileSums) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  cg::thread_block_tile<8> eight = cg::tiled_partition<8>(block);
  __shared__ int warpSums[kBlockThreads / 32];
  __shared__ int warpMaxima[kBlockThreads / 32];
  int i = blockIdx.x * kBlockThreads + block.thread_rank();
  int value = in[i];

  // A hand-written tile shuffle for the sum, the library's reduce for the maximum.
  int sum = value;
  for (int offset = warp.size() / 2; offset > 0; offset /= 2)
    sum += warp.shfl_down(sum, offset);
  int maximum = cg::reduce(warp, value, cg::greater<int>());
  if (warp.thread_rank() == 0) {
    warpSums[warp.meta_group_rank()] = sum;
    warpMaxima[warp.meta_group_rank()] = maximum;
  }
  int eightSum = cg::reduce(eight, value, cg::plus<int>());
  if (eight.thread_rank() == 0)
    tileSums[i / 8] = eightSum;
  block.sync();
  if (warp.meta_group_rank() == 0) {
    int lane = warp.thread_rank();
    int s = lane < kBlockThreads / 32 ? warpSums[lane] : 0;
    int m = lane < kBlockThreads / 32 ? warpMaxima[lane] : warpMaxima[0];
    s = cg::reduce(warp, s, cg::plus<int>());
    m = cg::reduce(warp, m, cg::greater<int>());
    if (lane == 0) {
      blockSums[blockIdx.x] = s;
      blockMaxima[blockIdx.x] = m;
    }
  }
}

int main() {
  sample::program_name = "cooperative_groups";
  const int blocks = 128, n = blocks * kBlockThreads;
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i)
    values[i] = (i * 2654435761u) % 20001 - 10000;
  sample::DeviceBuffer<int> in(n), sums(blocks), maxima(blocks), tiles(n / 8);
  in.upload(values);
  tileReductions<<<blocks, kBlockThreads>>>(in.get(), sums.get(), maxima.get(), tiles.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> s, m, t;
  sums.download(s);
  maxima.download(m);
  tiles.download(t);
  sample::Mismatches wrong("cooperative groups");
  for (int b = 0; b < blocks; ++b) {
    int sum = 0, maximum = values[b * kBlockThreads];
    for (int k = 0; k < kBlockThreads; ++k) {
      sum += values[b * kBlockThreads + k];
      maximum = std::max(maximum, values[b * kBlockThreads + k]);
    }
    if (s[b] != sum || m[b] != maximum)
      wrong.report("block %d: sum %d maximum %d, expected %d %d", b, s[b], m[b], sum, maximum);
  }
  for (int tile = 0; tile < n / 8; ++tile) {
    int sum = 0;
    for (int k = 0; k < 8; ++k)
      sum += values[tile * 8 + k];
    if (t[tile] != sum)
      wrong.report("tile of 8 %d: %d, expected %d", tile, t[tile], sum);
  }
  return sample::verdict(wrong.count());
}
