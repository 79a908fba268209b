// Warp-level primitives as modern samples use them: stream compaction with __ballot_sync and
// __popc (each lane finds its output slot from the lanes before it), an inclusive scan with
// __shfl_up_sync, a butterfly sum with __shfl_xor_sync that every lane receives, a broadcast
// with __shfl_sync, and __any_sync / __all_sync; partial last warps included.
#include <vector>

#include "sample_check.h"

constexpr unsigned kWarp = 32;
constexpr unsigned kFull = 0xffffffffu;

__device__ bool keep(int value) { return value % 3 == 0; }

// Per warp: how many of its values are kept.
__global__ void countKept(const int *in, int n, int *counts) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned mask = __ballot_sync(kFull, i < n && keep(in[i]));
  if (threadIdx.x % kWarp == 0)
    counts[i / kWarp] = __popc(mask);
}

// Writes the kept values in order, each warp from its offset.
__global__ void compact(const int *in, int n, const int *offsets, int *out) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  bool kept = i < n && keep(in[i]);
  unsigned mask = __ballot_sync(kFull, kept);
  unsigned lane = threadIdx.x % kWarp;
  if (kept)
    out[offsets[i / kWarp] + __popc(mask & ((1u << lane) - 1))] = in[i];
}

// Per lane: the warp's inclusive scan, the warp's total, lane 5's value, and whether any or
// all lanes hold a negative value.
__global__ void warpPrimitives(const int *in, int *scan, int *total, int *fifth, int *votes) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned lane = threadIdx.x % kWarp;
  int value = in[i], running = value;
  for (unsigned offset = 1; offset < kWarp; offset *= 2) {
    int before = __shfl_up_sync(kFull, running, offset);
    if (lane >= offset)
      running += before;
  }
  int sum = value;
  for (unsigned mask = kWarp / 2; mask > 0; mask /= 2)
    sum += __shfl_xor_sync(kFull, sum, mask);
  scan[i] = running;
  total[i] = sum;
  fifth[i] = __shfl_sync(kFull, value, 5);
  votes[i] = (__any_sync(kFull, value < 0) ? 1 : 0) | (__all_sync(kFull, value < 0) ? 2 : 0);
}

int main() {
  sample::program_name = "warp_vote";
  sample::Mismatches wrong("warp primitives");
  // Compaction: a count that leaves the last warp partly empty.
  for (int n : {65536, 100003, 31}) {
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i)
      values[i] = (i * 7919 + 13) % 1000 - 500;
    const int threads = 256, blocks = (n + threads - 1) / threads, warps = blocks * threads / kWarp;
    sample::DeviceBuffer<int> in(n), counts(warps), offsets(warps), out(n);
    in.upload(values);
    countKept<<<blocks, threads>>>(in.get(), n, counts.get());
    CUDA_CHECK_LAUNCH();
    std::vector<int> perWarp, starts(warps);
    counts.download(perWarp);
    int total = 0;
    for (int w = 0; w < warps; ++w) {
      starts[w] = total;
      total += perWarp[w];
    }
    offsets.upload(starts);
    compact<<<blocks, threads>>>(in.get(), n, offsets.get(), out.get());
    CUDA_CHECK_LAUNCH();
    std::vector<int> compacted;
    out.download(compacted);
    std::vector<int> expected;
    for (int v : values)
      if (v % 3 == 0)
        expected.push_back(v);
    if (total != static_cast<int>(expected.size()))
      wrong.report("n %d: %d kept, expected %zu", n, total, expected.size());
    for (size_t k = 0; k < expected.size() && k < static_cast<size_t>(total); ++k)
      if (compacted[k] != expected[k])
        wrong.report("n %d, kept value %zu: %d, expected %d", n, k, compacted[k], expected[k]);
  }
  // Shuffles and votes over warps of mixed signs, all negative, and all non-negative.
  const int n = 4096;
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i) {
    int warp = i / kWarp;
    int magnitude = (i * 31) % 97;
    values[i] = warp % 3 == 0 ? magnitude - 48 : warp % 3 == 1 ? -1 - magnitude : magnitude;
  }
  sample::DeviceBuffer<int> in(n), scan(n), total(n), fifth(n), votes(n);
  in.upload(values);
  warpPrimitives<<<n / 128, 128>>>(in.get(), scan.get(), total.get(), fifth.get(), votes.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> s, t, f, v;
  scan.download(s);
  total.download(t);
  fifth.download(f);
  votes.download(v);
  for (int w = 0; w < n / static_cast<int>(kWarp); ++w) {
    int running = 0, sum = 0;
    bool any = false, all = true;
    for (unsigned lane = 0; lane < kWarp; ++lane) {
      int value = values[w * kWarp + lane];
      sum += value;
      any = any || value < 0;
      all = all && value < 0;
    }
    for (unsigned lane = 0; lane < kWarp; ++lane) {
      int i = w * kWarp + lane;
      running += values[i];
      int vote = (any ? 1 : 0) | (all ? 2 : 0);
      if (s[i] != running || t[i] != sum || f[i] != values[w * kWarp + 5] || v[i] != vote)
        wrong.report("warp %d lane %u: scan %d total %d fifth %d votes %d, expected %d %d %d %d", w,
                     lane, s[i], t[i], f[i], v[i], running, sum, values[w * kWarp + 5], vote);
    }
  }
  return sample::verdict(wrong.count());
}
