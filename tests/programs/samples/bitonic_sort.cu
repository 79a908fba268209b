// Bitonic sorting networks in shared memory: each block sorts 1024 keys with its 512 threads,
// one compare-exchange per thread per step and a barrier between steps, alternating direction
// by block; int keys with duplicates, and float keys with negative zeros, subnormals and
// infinities.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr unsigned kKeys = 1024;

template <typename T> __device__ void compareExchange(T &a, T &b, bool ascending) {
  if ((a > b) == ascending) {
    T t = a;
    a = b;
    b = t;
  }
}

// Block b sorts keys[b * kKeys ..] ascending when b is even, descending when odd.
template <typename T> __global__ void bitonicSort(T *keys) {
  __shared__ T s[kKeys];
  T *mine = keys + blockIdx.x * kKeys;
  unsigned t = threadIdx.x;
  s[t] = mine[t];
  s[t + kKeys / 2] = mine[t + kKeys / 2];
  bool blockAscending = blockIdx.x % 2 == 0;
  for (unsigned size = 2; size <= kKeys; size *= 2) {
    // Within a merge of `size`, pairs alternate direction so each half-sequence is bitonic.
    bool ascending = ((t & (size / 2)) == 0) == blockAscending;
    if (size == kKeys)
      ascending = blockAscending;
    for (unsigned stride = size / 2; stride > 0; stride /= 2) {
      __syncthreads();
      unsigned position = 2 * t - (t & (stride - 1));
      compareExchange(s[position], s[position + stride], ascending);
    }
  }
  __syncthreads();
  mine[t] = s[t];
  mine[t + kKeys / 2] = s[t + kKeys / 2];
}

#ifdef SAMPLE_FAST_MATH
constexpr bool kFlushSubnormals = true; // -use_fast_math compares subnormals as zeros
#else
constexpr bool kFlushSubnormals = false;
#endif

// The value the device's comparison sees.
template <typename T> static T compared(T key) {
  if (kFlushSubnormals && std::fpclassify(key) == FP_SUBNORMAL)
    return 0;
  return key;
}

template <typename T> static uint64_t bitsOf(T key) {
  uint64_t bits = 0;
  std::memcpy(&bits, &key, sizeof key);
  return bits;
}

// Each block's keys must come back as the same keys, bit for bit, in order under the
// device's comparison (equal keys, such as -0 and +0, in either order).
template <typename T> static int sortAndCheck(const char *what, const std::vector<T> &keys) {
  sample::Mismatches wrong(what);
  unsigned blocks = static_cast<unsigned>(keys.size()) / kKeys;
  sample::DeviceBuffer<T> buffer(keys.size());
  buffer.upload(keys);
  bitonicSort<T><<<blocks, kKeys / 2>>>(buffer.get());
  CUDA_CHECK_LAUNCH();
  std::vector<T> sorted;
  buffer.download(sorted);
  for (unsigned b = 0; b < blocks; ++b) {
    bool ascending = b % 2 == 0;
    std::vector<uint64_t> before, after;
    for (unsigned k = 0; k < kKeys; ++k) {
      before.push_back(bitsOf(keys[b * kKeys + k]));
      after.push_back(bitsOf(sorted[b * kKeys + k]));
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after)
      wrong.report("block %u: the keys that came back are not the keys sent", b);
    for (unsigned k = 0; k + 1 < kKeys; ++k) {
      T here = compared(sorted[b * kKeys + k]), next = compared(sorted[b * kKeys + k + 1]);
      if (ascending ? next < here : here < next)
        wrong.report("block %u (%s), keys %u and %u out of order: %g, %g", b,
                     ascending ? "ascending" : "descending", k, k + 1, static_cast<double>(here),
                     static_cast<double>(next));
    }
  }
  return wrong.count();
}

int main() {
  sample::program_name = "bitonic_sort";
  std::mt19937 random(1024);
  const unsigned blocks = 64;
  std::vector<int> ints(blocks * kKeys);
  for (int &k : ints)
    k = static_cast<int>(random() % 500) - 250; // many duplicates
  std::vector<float> floats(blocks * kKeys);
  const float specials[] = {-0.0f,
                            0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -1e-30f};
  for (size_t i = 0; i < floats.size(); ++i)
    floats[i] =
        i % 17 == 0 ? specials[i % 6] : std::uniform_real_distribution<float>(-1e6f, 1e6f)(random);
  int mismatches = sortAndCheck("int keys", ints);
  mismatches += sortAndCheck("float keys", floats);
  // Already sorted and reverse-sorted input.
  std::vector<int> ordered(blocks * kKeys);
  for (size_t i = 0; i < ordered.size(); ++i)
    ordered[i] = static_cast<int>(i % 2 ? i : ordered.size() - i);
  mismatches += sortAndCheck("ordered int keys", ordered);
  return sample::verdict(mismatches);
}
