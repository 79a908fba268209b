// Warp-synchronous code in the style older samples used: the last 32 threads of a shared-memory
// reduction, and a scan within each warp, run through volatile shared memory with no barrier
// and no __syncwarp, relying on the lanes of a warp stepping together. Block sums of ints and
// floats, and block-wide inclusive scans of ints.
#include <cmath>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr unsigned kBlockThreads = 256;
constexpr unsigned kWarp = 32;

// Folds vs[0..63] into vs[0]; every lane reads before any lane writes at each step.
template <typename T> __device__ void warpReduce(volatile T *vs, unsigned tid) {
  vs[tid] += vs[tid + 32];
  vs[tid] += vs[tid + 16];
  vs[tid] += vs[tid + 8];
  vs[tid] += vs[tid + 4];
  vs[tid] += vs[tid + 2];
  vs[tid] += vs[tid + 1];
}

template <typename T> __global__ void blockSum(const T *in, T *out) {
  __shared__ T partial[kBlockThreads];
  unsigned tid = threadIdx.x;
  partial[tid] = in[blockIdx.x * kBlockThreads + tid];
  __syncthreads();
  for (unsigned stride = kBlockThreads / 2; stride > 32; stride >>= 1) {
    if (tid < stride)
      partial[tid] += partial[tid + stride];
    __syncthreads();
  }
  if (tid < 32)
    warpReduce(partial, tid);
  if (tid == 0)
    out[blockIdx.x] = partial[0];
}

// Inclusive scan of one warp's values. Each warp owns 64 slots: 32 zeros, then its values, so
// that a lane reading `offset` slots back never needs a bounds test.
__device__ int warpScan(volatile int *slots, int value) {
  unsigned lane = threadIdx.x % kWarp;
  unsigned position = 2 * threadIdx.x - lane;
  slots[position] = 0;
  position += kWarp;
  slots[position] = value;
  for (unsigned offset = 1; offset < kWarp; offset *= 2)
    slots[position] += slots[position - offset];
  return slots[position];
}

__global__ void blockScan(const int *in, int *out) {
  __shared__ int slots[2 * kBlockThreads];
  __shared__ int warpTotals[kBlockThreads / kWarp];
  unsigned tid = threadIdx.x, lane = tid % kWarp, warp = tid / kWarp;
  int value = in[blockIdx.x * kBlockThreads + tid];
  int inclusive = warpScan(slots, value);
  if (lane == kWarp - 1)
    warpTotals[warp] = inclusive;
  __syncthreads();
  // The first warp scans the warp totals (fewer than 32: the other lanes carry zeros).
  if (warp == 0) {
    int total = lane < kBlockThreads / kWarp ? warpTotals[lane] : 0;
    int scanned = warpScan(slots, total);
    if (lane < kBlockThreads / kWarp)
      warpTotals[lane] = scanned - total;
  }
  __syncthreads();
  out[blockIdx.x * kBlockThreads + tid] = inclusive + warpTotals[warp];
}

// The block sum's additions in lockstep order: each step reads the values from before it.
template <typename T> static T hostBlockSum(const T *in) {
  std::vector<T> partial(in, in + kBlockThreads);
  for (unsigned stride = kBlockThreads / 2; stride > 32; stride >>= 1)
    for (unsigned tid = 0; tid < stride; ++tid)
      partial[tid] += partial[tid + stride];
  for (unsigned offset : {32u, 16u, 8u, 4u, 2u, 1u}) {
    std::vector<T> before = partial;
    for (unsigned tid = 0; tid < 32; ++tid)
      partial[tid] = before[tid] + before[tid + offset];
  }
  return partial[0];
}

template <typename T> static int checkBlockSums(const char *what, const std::vector<T> &values) {
  sample::Mismatches mismatches(what);
  unsigned blocks = static_cast<unsigned>(values.size()) / kBlockThreads;
  sample::DeviceBuffer<T> in(values.size()), out(blocks);
  in.upload(values);
  blockSum<T><<<blocks, kBlockThreads>>>(in.get(), out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<T> sums;
  out.download(sums);
  for (unsigned b = 0; b < blocks; ++b) {
    T expected = hostBlockSum(&values[b * kBlockThreads]);
    if (sums[b] != expected)
      mismatches.report("block %u: %.9g, expected %.9g", b, static_cast<double>(sums[b]),
                        static_cast<double>(expected));
  }
  return mismatches.count();
}

static int checkBlockScans(const std::vector<int> &values) {
  sample::Mismatches mismatches("int scan");
  unsigned blocks = static_cast<unsigned>(values.size()) / kBlockThreads;
  sample::DeviceBuffer<int> in(values.size()), out(values.size());
  in.upload(values);
  blockScan<<<blocks, kBlockThreads>>>(in.get(), out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> scanned;
  out.download(scanned);
  for (unsigned b = 0; b < blocks; ++b) {
    int running = 0;
    for (unsigned t = 0; t < kBlockThreads; ++t) {
      unsigned i = b * kBlockThreads + t;
      running += values[i];
      if (scanned[i] != running)
        mismatches.report("element %u: %d, expected %d", i, scanned[i], running);
    }
  }
  return mismatches.count();
}

int main() {
  sample::program_name = "warp_sync_volatile";
  std::mt19937 random(99);
  constexpr unsigned kCount = 1u << 16;
  std::uniform_int_distribution<int> small(-1000, 1000);
  std::vector<int> ints(kCount);
  for (int &v : ints)
    v = small(random);
  // Multiples of 2^-12 in [-16, 16]: no sum is subnormal, rounding happens past 2^11.
  std::uniform_int_distribution<int> fraction(-(1 << 16), 1 << 16);
  std::vector<float> floats(kCount);
  for (float &v : floats)
    v = std::ldexp(static_cast<float>(fraction(random)), -12);
  int mismatches = checkBlockSums("int block sums", ints);
  mismatches += checkBlockScans(ints);
  mismatches += checkBlockSums("float block sums", floats);
  return sample::verdict(mismatches);
}
