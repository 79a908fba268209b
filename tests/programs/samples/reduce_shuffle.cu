// Sums of ints and floats with warp shuffles: a grid-stride loop accumulates per thread, each
// warp folds its 32 values with __shfl_down_sync, warp totals meet in shared memory and the
// first warp folds them; a second launch of one block sums the blocks' totals.
#include <cmath>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr unsigned kWarp = 32;
constexpr unsigned kFullMask = 0xffffffffu;

template <typename T> __device__ T warpSum(T value) {
  for (unsigned offset = kWarp / 2; offset > 0; offset /= 2)
    value += __shfl_down_sync(kFullMask, value, offset);
  return value;
}

template <typename T> __global__ void reduceShuffle(const T *in, T *out, unsigned n) {
  __shared__ T warpTotals[kWarp];
  T sum = 0;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    sum += in[i];
  sum = warpSum(sum);
  unsigned lane = threadIdx.x % kWarp, warp = threadIdx.x / kWarp;
  if (lane == 0)
    warpTotals[warp] = sum;
  __syncthreads();
  if (warp == 0) {
    sum = lane < blockDim.x / kWarp ? warpTotals[lane] : 0;
    sum = warpSum(sum);
    if (lane == 0)
      out[blockIdx.x] = sum;
  }
}

// One warp's fold as the hardware does it: every lane reads its partner's value from before
// the step, and a lane whose partner is past the warp's end reads its own value.
template <typename T> static T hostWarpSum(std::vector<T> lanes) {
  for (unsigned offset = kWarp / 2; offset > 0; offset /= 2) {
    std::vector<T> before = lanes;
    for (unsigned lane = 0; lane < kWarp; ++lane)
      lanes[lane] += lane + offset < kWarp ? before[lane + offset] : before[lane];
  }
  return lanes[0];
}

// The kernel's additions in the kernel's order: float totals must match bit for bit.
template <typename T>
static std::vector<T> hostReduceShuffle(const std::vector<T> &in, unsigned blocks,
                                        unsigned threads) {
  unsigned n = static_cast<unsigned>(in.size());
  std::vector<T> out(blocks);
  for (unsigned block = 0; block < blocks; ++block) {
    std::vector<T> totals(kWarp, T(0));
    for (unsigned warp = 0; warp < threads / kWarp; ++warp) {
      std::vector<T> lanes(kWarp, T(0));
      for (unsigned lane = 0; lane < kWarp; ++lane)
        for (unsigned i = block * threads + warp * kWarp + lane; i < n; i += threads * blocks)
          lanes[lane] += in[i];
      totals[warp] = hostWarpSum(lanes);
    }
    for (unsigned lane = threads / kWarp; lane < kWarp; ++lane)
      totals[lane] = 0;
    out[block] = hostWarpSum(totals);
  }
  return out;
}

struct Shape {
  unsigned n, blocks, threads;
};

template <typename T>
static int reduceAndCheck(const char *what, const std::vector<T> &values, Shape shape) {
  sample::Mismatches mismatches(what);
  sample::DeviceBuffer<T> in(values.size()), partial(shape.blocks), total(1);
  in.upload(values);
  reduceShuffle<T><<<shape.blocks, shape.threads>>>(in.get(), partial.get(), shape.n);
  CUDA_CHECK_LAUNCH();
  reduceShuffle<T><<<1, 1024>>>(partial.get(), total.get(), shape.blocks);
  CUDA_CHECK_LAUNCH();
  std::vector<T> partials, result;
  partial.download(partials);
  total.download(result);
  std::vector<T> hostPartials = hostReduceShuffle(values, shape.blocks, shape.threads);
  std::vector<T> hostTotal = hostReduceShuffle(hostPartials, 1, 1024);
  for (unsigned b = 0; b < shape.blocks; ++b)
    if (partials[b] != hostPartials[b])
      mismatches.report("n %u, block %u: %.9g, expected %.9g", shape.n, b,
                        static_cast<double>(partials[b]), static_cast<double>(hostPartials[b]));
  if (result[0] != hostTotal[0])
    mismatches.report("n %u, total %.9g, expected %.9g", shape.n, static_cast<double>(result[0]),
                      static_cast<double>(hostTotal[0]));
  return mismatches.count();
}

int main() {
  sample::program_name = "reduce_shuffle";
  std::mt19937 random(7);
  int mismatches = 0;
  // Many elements per thread; a count that leaves lanes idle; blocks with fewer than 32 warps;
  // fewer elements than threads.
  for (Shape shape : {Shape{1u << 20, 64, 256}, Shape{1000003, 96, 128}, Shape{65536, 16, 1024},
                      Shape{100, 2, 64}}) {
    std::uniform_int_distribution<int> small(-1000, 1000);
    std::vector<int> ints(shape.n);
    for (int &v : ints)
      v = small(random);
    mismatches += reduceAndCheck("int sum", ints, shape);
    // Multiples of 2^-20 in [-1, 1]: no partial sum is subnormal (flushing under
    // -use_fast_math changes nothing), while rounding happens as the sums grow.
    std::uniform_int_distribution<int> fraction(-(1 << 20), 1 << 20);
    std::vector<float> floats(shape.n);
    for (float &v : floats)
      v = std::ldexp(static_cast<float>(fraction(random)), -20);
    mismatches += reduceAndCheck("float sum", floats, shape);
  }
  return sample::verdict(mismatches);
}
