// Bit manipulation as real kernels write it: population counts, leading zeros, bit reversal,
// byte permutes, funnel shifts, bit-field extraction and insertion, and 4-way byte dot
// products, each checked against a host reference over many values.
#include <cstdint>
#include <vector>

#include "sample_check.h"

struct Bits {
  unsigned popc, clz, brev, perm, funnel, field, inserted;
  int dot, ffs;
};

__global__ void twiddle(const unsigned *a, const unsigned *b, Bits *out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count)
    return;
  const unsigned x = a[i], y = b[i];
  Bits r;
  r.popc = __popc(x) + __popcll((unsigned long long)x << 32 | y);
  r.clz = __clz(x) + __clzll((long long)y);
  r.brev = __brev(x) ^ unsigned(__brevll((unsigned long long)y) >> 32);
  r.perm = __byte_perm(x, y, 0x5140 + (i & 0x7));
  r.funnel = __funnelshift_l(x, y, i & 63) ^ __funnelshift_rc(x, y, i & 63);
  unsigned field;
  asm("bfe.u32 %0, %1, %2, %3;" : "=r"(field) : "r"(x), "r"(i & 31), "r"((i >> 5) & 15));
  r.field = field;
  unsigned inserted;
  asm("bfi.b32 %0, %1, %2, %3, %4;" : "=r"(inserted) : "r"(y), "r"(x), "r"(i & 31), "r"(8));
  r.inserted = inserted;
  r.dot = __dp4a(int(x), int(y), i);
  r.ffs = __ffs(int(x));
  out[i] = r;
}

static unsigned reverse32(unsigned v) {
  unsigned r = 0;
  for (int k = 0; k < 32; ++k)
    r |= ((v >> k) & 1u) << (31 - k);
  return r;
}
static int leading_zeros64(uint64_t v) {
  int n = 0;
  for (int k = 63; k >= 0 && ((v >> k) & 1) == 0; --k)
    ++n;
  return n;
}
static int leading_zeros32(unsigned v) { return leading_zeros64(v) - 32; }

static unsigned byte_perm(unsigned x, unsigned y, unsigned s) {
  const uint64_t bytes = uint64_t(y) << 32 | x;
  unsigned r = 0;
  for (int k = 0; k < 4; ++k)
    r |= unsigned((bytes >> (8 * ((s >> (4 * k)) & 7))) & 0xff) << (8 * k);
  return r;
}

int main() {
  sample::program_name = "bit_twiddling";
  const int count = 1 << 14;
  std::vector<unsigned> a(count), b(count);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    a[i] = unsigned(state >> 32) >> (i % 7);
    b[i] = unsigned(state) << (i % 5);
  }
  sample::DeviceBuffer<unsigned> da(count), db(count);
  sample::DeviceBuffer<Bits> out(count);
  da.upload(a);
  db.upload(b);
  twiddle<<<count / 128, 128>>>(da.get(), db.get(), out.get(), count);
  CUDA_CHECK_LAUNCH();
  std::vector<Bits> got;
  out.download(got);
  sample::Mismatches wrong("bits");
  for (int i = 0; i < count; ++i) {
    const unsigned x = a[i], y = b[i];
    const unsigned shift = i & 63, n = shift & 31, clamped = shift < 32 ? shift : 32;
    const uint64_t both = uint64_t(x) << 32 | y;
    const unsigned left = unsigned((uint64_t(y) << 32 | x) << n >> 32);
    const unsigned right = clamped == 32 ? y : unsigned((uint64_t(y) << 32 | x) >> clamped);
    const unsigned pos = i & 31, len = (i >> 5) & 15;
    const unsigned field = len == 0 ? 0 : unsigned((uint64_t(x) >> pos) & ((1ull << len) - 1));
    const unsigned ilen = pos + 8 > 32 ? 32 - pos : 8;
    const unsigned imask = ((ilen == 32 ? ~0u : (1u << ilen) - 1) << pos);
    const unsigned inserted = (x & ~imask) | ((y << pos) & imask);
    int dot = i;
    for (int k = 0; k < 4; ++k)
      dot += int(int8_t(x >> (8 * k))) * int(int8_t(y >> (8 * k)));
    const int ffs = x == 0 ? 0 : __builtin_ctz(x) + 1;
    const Bits &r = got[i];
    const bool ok[] = {r.popc == unsigned(__builtin_popcount(x) + __builtin_popcountll(both)),
                       r.clz == unsigned(leading_zeros32(x) + leading_zeros64(uint64_t(y))),
                       r.brev == (reverse32(x) ^ reverse32(y)),
                       r.perm == byte_perm(x, y, 0x5140 + (i & 7)),
                       r.funnel == (left ^ right),
                       r.field == field,
                       r.inserted == inserted,
                       r.dot == dot,
                       r.ffs == ffs};
    static const char *const names[] = {"popc", "clz",      "brev", "byte_perm", "funnel shift",
                                        "bfe",  "bfi",      "dp4a", "ffs"};
    for (int k = 0; k < 9; ++k)
      if (!ok[k])
        wrong.report("%s of value %d (x=%08x y=%08x)", names[k], i, x, y);
  }
  return sample::verdict(wrong.count());
}
