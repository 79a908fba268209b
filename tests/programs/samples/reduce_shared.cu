// Sums of ints and floats by a block-wide tree reduction in shared memory: each thread adds two
// elements as it loads them, the block halves the active threads at each step, and the blocks'
// partial sums are reduced again by the same kernel until one value is left.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr unsigned kBlockThreads = 256;

template <typename T> __global__ void reduceBlocks(const T *in, T *out, unsigned n) {
  __shared__ T partial[kBlockThreads];
  unsigned tid = threadIdx.x;
  unsigned i = blockIdx.x * (kBlockThreads * 2) + tid;
  T sum = 0;
  if (i < n)
    sum = in[i];
  if (i + kBlockThreads < n)
    sum += in[i + kBlockThreads];
  partial[tid] = sum;
  __syncthreads();
  for (unsigned stride = kBlockThreads / 2; stride > 0; stride >>= 1) {
    if (tid < stride)
      partial[tid] += partial[tid + stride];
    __syncthreads();
  }
  if (tid == 0)
    out[blockIdx.x] = partial[0];
}

static unsigned blocksFor(unsigned n) { return (n + 2 * kBlockThreads - 1) / (2 * kBlockThreads); }

// The kernel's additions in the kernel's order, so that float sums must match bit for bit.
template <typename T> static std::vector<T> hostReduceBlocks(const std::vector<T> &in) {
  unsigned n = static_cast<unsigned>(in.size());
  std::vector<T> out(blocksFor(n));
  std::vector<T> partial(kBlockThreads);
  for (unsigned block = 0; block < out.size(); ++block) {
    for (unsigned tid = 0; tid < kBlockThreads; ++tid) {
      unsigned i = block * kBlockThreads * 2 + tid;
      T sum = 0;
      if (i < n)
        sum = in[i];
      if (i + kBlockThreads < n)
        sum += in[i + kBlockThreads];
      partial[tid] = sum;
    }
    for (unsigned stride = kBlockThreads / 2; stride > 0; stride >>= 1)
      for (unsigned tid = 0; tid < stride; ++tid)
        partial[tid] += partial[tid + stride];
    out[block] = partial[0];
  }
  return out;
}

// Reduces `values` on the device pass by pass, checking every pass against the host's.
template <typename T> static int reduceAndCheck(const char *what, const std::vector<T> &values) {
  sample::Mismatches mismatches(what);
  std::vector<T> host = values;
  sample::DeviceBuffer<T> current(values.size());
  current.upload(values);
  std::vector<T> device;
  // Each pass gets a fresh output buffer; `current` keeps the input of the pass alive.
  std::vector<std::unique_ptr<sample::DeviceBuffer<T>>> passes;
  const T *input = current.get();
  unsigned n = static_cast<unsigned>(values.size());
  for (int pass = 0; n > 1 || pass == 0; ++pass) {
    unsigned blocks = blocksFor(n);
    passes.push_back(std::make_unique<sample::DeviceBuffer<T>>(blocks));
    sample::DeviceBuffer<T> *output = passes.back().get();
    reduceBlocks<T><<<blocks, kBlockThreads>>>(input, output->get(), n);
    CUDA_CHECK_LAUNCH();
    host = hostReduceBlocks(host);
    output->download(device);
    for (unsigned b = 0; b < blocks; ++b)
      if (device[b] != host[b])
        mismatches.report("pass %d, block %u: %.9g, expected %.9g", pass, b,
                          static_cast<double>(device[b]), static_cast<double>(host[b]));
    input = output->get();
    n = blocks;
  }
  return mismatches.count();
}

int main() {
  sample::program_name = "reduce_shared";
  std::mt19937 random(20261231);
  int mismatches = 0;
  // Whole blocks, a last block that is partly empty, one element, and fewer than a block.
  for (unsigned n : {1u << 20, 1000003u, 1u, 300u}) {
    std::uniform_int_distribution<int> small(-1000, 1000);
    std::vector<int> ints(n);
    for (int &v : ints)
      v = small(random);
    mismatches += reduceAndCheck("int sum", ints);
    // Multiples of 2^-20 in [-1, 1]: no partial sum is subnormal, so flushing them to zero
    // (-use_fast_math) changes nothing, while rounding does happen once sums grow past 2^4.
    std::uniform_int_distribution<int> fraction(-(1 << 20), 1 << 20);
    std::vector<float> floats(n);
    for (float &v : floats)
      v = std::ldexp(static_cast<float>(fraction(random)), -20);
    mismatches += reduceAndCheck("float sum", floats);
  }
  return sample::verdict(mismatches);
}
