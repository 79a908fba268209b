// Counter-based random numbers and integer intrinsics as random-number kernels use them: a
// Philox-style round function built on __umulhi and 32 x 32 -> 64-bit products, a 64-bit
// xorshift* stream per thread, uniform integers in a range by 64-bit division, and __popc,
// __clz, __ffs and __brev of the results, all checked bit for bit against the host.
#include <cstdint>
#include <vector>

#include "sample_check.h"

constexpr int kPerThread = 16;

struct Results {
  uint32_t philox[4];
  uint64_t xorshift;
  uint32_t dice;
  uint32_t bits; // popc | clz << 8 | ffs << 16
  uint32_t reversed;
};

__host__ __device__ uint32_t highProduct(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
  return __umulhi(a, b);
#else
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
#endif
}

// Ten rounds of a Philox-4x32 style bijection keyed by (k0, k1).
__host__ __device__ void philox(uint32_t c[4], uint32_t k0, uint32_t k1) {
  for (int round = 0; round < 10; ++round) {
    uint32_t hi0 = highProduct(0xD2511F53u, c[0]), lo0 = 0xD2511F53u * c[0];
    uint32_t hi1 = highProduct(0xCD9E8D57u, c[2]), lo1 = 0xCD9E8D57u * c[2];
    uint32_t next[4] = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
    for (int k = 0; k < 4; ++k)
      c[k] = next[k];
    k0 += 0x9E3779B9u;
    k1 += 0xBB67AE85u;
  }
}

__host__ __device__ uint64_t xorshiftStar(uint64_t &state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

__global__ void generate(Results *out, uint64_t seed, int count) {
  int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= count)
    return;
  uint64_t state = seed ^ (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL);
  for (int k = 0; k < kPerThread; ++k) {
    Results r;
    uint32_t c[4] = {static_cast<uint32_t>(id), static_cast<uint32_t>(k), 0x12345678u, 0u};
    philox(c, static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32));
    for (int w = 0; w < 4; ++w)
      r.philox[w] = c[w];
    r.xorshift = xorshiftStar(state);
    r.dice = static_cast<uint32_t>(r.xorshift % 6007ULL); // a prime range: a real division
    r.bits = __popc(c[0]) | __clz(c[1]) << 8 | __ffs(static_cast<int>(c[2])) << 16;
    r.reversed = __brev(c[3]);
    out[id * kPerThread + k] = r;
  }
}

static int hostClz(uint32_t x) { return x ? __builtin_clz(x) : 32; }
static uint32_t hostBrev(uint32_t x) {
  uint32_t r = 0;
  for (int b = 0; b < 32; ++b)
    r |= ((x >> b) & 1u) << (31 - b);
  return r;
}

int main() {
  sample::program_name = "random_numbers";
  const int count = 8192;
  const uint64_t seed = 0x0123456789ABCDEFULL;
  sample::DeviceBuffer<Results> out(count * kPerThread);
  generate<<<(count + 127) / 128, 128>>>(out.get(), seed, count);
  CUDA_CHECK_LAUNCH();
  std::vector<Results> got;
  out.download(got);
  sample::Mismatches wrong("random numbers");
  for (int id = 0; id < count; ++id) {
    uint64_t state = seed ^ (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL);
    for (int k = 0; k < kPerThread; ++k) {
      uint32_t c[4] = {static_cast<uint32_t>(id), static_cast<uint32_t>(k), 0x12345678u, 0u};
      philox(c, static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32));
      uint64_t x = xorshiftStar(state);
      const Results &r = got[id * kPerThread + k];
      uint32_t bits = __builtin_popcount(c[0]) | hostClz(c[1]) << 8 | __builtin_ffs(c[2]) << 16;
      bool same = r.xorshift == x && r.dice == x % 6007ULL && r.bits == bits &&
                  r.reversed == hostBrev(c[3]);
      for (int w = 0; w < 4; ++w)
        same = same && r.philox[w] == c[w];
      if (!same)
        wrong.report("thread %d, draw %d: philox %08x %08x %08x %08x xorshift %016llx, expected "
                     "%08x %08x %08x %08x %016llx",
                     id, k, r.philox[0], r.philox[1], r.philox[2], r.philox[3],
                     static_cast<unsigned long long>(r.xorshift), c[0], c[1], c[2], c[3],
                     static_cast<unsigned long long>(x));
    }
  }
  return sample::verdict(wrong.count());
}
