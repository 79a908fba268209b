// Half precision and bfloat16 arithmetic and conversions: __hadd, __hsub, __hmul, __hfma on
// __half, the same on __half2 lanes, __float2half_rn, __half2float, __half2int_rz,
// __int2half_rn, and __nv_bfloat16 conversions, additions, products and fused multiply-adds
// (native from sm_80, the compute_80 build; through float before).
// The host rounds exact results itself (round to nearest, ties to even, subnormals, overflow to
// infinity) and the device must give the same bits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "sample_check.h"

// Results per element, in this order.
enum Result {
  Add,
  Sub,
  Mul,
  Fma, // __half
  Add2Low,
  Add2High,
  Fma2Low,
  Fma2High, // __half2
  FromFloat,
  ToFloatBits,
  ToIntRz,
  FromInt, // conversions
  BfFromFloat,
  BfAdd,
  BfMul,
  BfFma, // __nv_bfloat16
  kResults
};

struct Operands {
  std::vector<uint16_t> a, b, c;    // half bits
  std::vector<float> f;             // float arguments of the conversions
  std::vector<int> k;               // int arguments
  std::vector<uint16_t> ba, bb, bc; // bfloat16 bits
};

__global__ void halfOps(const uint16_t *a, const uint16_t *b, const uint16_t *c, const float *f,
                        const int *k, const uint16_t *ba, const uint16_t *bb, const uint16_t *bc,
                        uint32_t *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  __half ha = __ushort_as_half(a[i]), hb = __ushort_as_half(b[i]), hc = __ushort_as_half(c[i]);
  uint32_t *row = out + static_cast<size_t>(i) * kResults;
  row[Add] = __half_as_ushort(__hadd(ha, hb));
  row[Sub] = __half_as_ushort(__hsub(ha, hb));
  row[Mul] = __half_as_ushort(__hmul(ha, hb));
  row[Fma] = __half_as_ushort(__hfma(ha, hb, hc));
  __half2 x = __halves2half2(ha, hc), y = __halves2half2(hb, ha), z = __halves2half2(hc, hb);
  __half2 sum = __hadd2(x, y), fused = __hfma2(x, y, z);
  row[Add2Low] = __half_as_ushort(__low2half(sum));
  row[Add2High] = __half_as_ushort(__high2half(sum));
  row[Fma2Low] = __half_as_ushort(__low2half(fused));
  row[Fma2High] = __half_as_ushort(__high2half(fused));
  row[FromFloat] = __half_as_ushort(__float2half_rn(f[i]));
  row[ToFloatBits] = __float_as_uint(__half2float(ha));
  row[ToIntRz] = static_cast<uint32_t>(__half2int_rz(ha));
  row[FromInt] = __half_as_ushort(__int2half_rn(k[i]));
  __nv_bfloat16 xa = __ushort_as_bfloat16(ba[i]), xb = __ushort_as_bfloat16(bb[i]),
                xc = __ushort_as_bfloat16(bc[i]);
  row[BfFromFloat] = __bfloat16_as_ushort(__float2bfloat16_rn(f[i]));
  row[BfAdd] = __bfloat16_as_ushort(__hadd(xa, xb));
  row[BfMul] = __bfloat16_as_ushort(__hmul(xa, xb));
#if __CUDA_ARCH__ >= 800
  row[BfFma] = __bfloat16_as_ushort(__hfma(xa, xb, xc));
#else
  // No bfloat16 fused multiply-add before sm_80: through float, exact for these operands.
  row[BfFma] = __bfloat16_as_ushort(
      __float2bfloat16_rn(fmaf(__bfloat162float(xa), __bfloat162float(xb), __bfloat162float(xc))));
#endif
}

// A binary floating-point format: significand bits (with the leading one), exponent range.
struct Format {
  int digits, minExponent, maxExponent, exponentBits;
};
constexpr Format kHalf{11, -14, 15, 5};
constexpr Format kBfloat16{8, -126, 127, 8};

static double decode(uint16_t bits, Format format) {
  int fraction = format.digits - 1;
  int bias = format.maxExponent;
  int exponent = (bits >> fraction) & ((1 << format.exponentBits) - 1);
  double magnitude;
  uint32_t mantissa = bits & ((1u << fraction) - 1);
  if (exponent == (1 << format.exponentBits) - 1)
    magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN()
                         : std::numeric_limits<double>::infinity();
  else if (exponent == 0)
    magnitude = std::ldexp(static_cast<double>(mantissa), format.minExponent - fraction);
  else
    magnitude =
        std::ldexp(static_cast<double>(mantissa | (1u << fraction)), exponent - bias - fraction);
  return (bits >> 15) ? -magnitude : magnitude;
}

// Rounds an exactly known value to the format: nearest, ties to even, gradual underflow,
// overflow to infinity. `x` must be exact (every case here keeps it so in double).
static double roundTo(double x, Format format) {
  if (std::isnan(x) || std::isinf(x) || x == 0)
    return x;
  double magnitude = std::fabs(x);
  int exponent = std::max(std::ilogb(magnitude), format.minExponent);
  double step = std::ldexp(1.0, exponent - (format.digits - 1));
  double rounded = std::nearbyint(magnitude / step) * step; // the default mode: ties to even
  if (rounded >= std::ldexp(1.0, format.maxExponent + 1))
    rounded = std::numeric_limits<double>::infinity();
  return std::copysign(rounded, x);
}

// Same value, same sign (zeros included), or both NaN.
static bool sameValue(double got, double expected) {
  if (std::isnan(expected))
    return std::isnan(got);
  return got == expected && std::signbit(got) == std::signbit(expected);
}

static uint16_t halfBits(double value) {
  // The nearest half to an already representable value: search is exact, so encode directly.
  if (std::isnan(value))
    return 0x7e00;
  uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  double magnitude = std::fabs(value);
  if (std::isinf(magnitude))
    return sign | 0x7c00;
  if (magnitude < std::ldexp(1.0, kHalf.minExponent))
    return sign | static_cast<uint16_t>(magnitude / std::ldexp(1.0, kHalf.minExponent - 10));
  int exponent = std::ilogb(magnitude);
  uint16_t mantissa = static_cast<uint16_t>(std::ldexp(magnitude, 10 - exponent)) & 0x3ff;
  return sign | static_cast<uint16_t>((exponent + 15) << 10) | mantissa;
}

// Finite halves with an exponent in [low, high], random sign and significand.
static uint16_t randomHalf(std::mt19937 &random, int low, int high) {
  int exponent = std::uniform_int_distribution<int>(low, high)(random);
  double significand = 1 + std::uniform_int_distribution<int>(0, 1023)(random) / 1024.0;
  double value = std::ldexp(significand, exponent) * (random() % 2 ? -1 : 1);
  return halfBits(value);
}

static uint16_t randomBfloat16(std::mt19937 &random, int low, int high) {
  int exponent = std::uniform_int_distribution<int>(low, high)(random);
  int mantissa = std::uniform_int_distribution<int>(0, 127)(random);
  uint16_t sign = random() % 2 ? 0x8000 : 0;
  return sign | static_cast<uint16_t>((exponent + 127) << 7) | static_cast<uint16_t>(mantissa);
}

static float fromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Operands for the additions and products over the whole range (their exact results fit a
// double), with fused multiply-adds only where the exact a * b + c fits a double too
// (`fmaExact`): for halves exponents in [-6, 6], for bfloat16 in [-2, 2], where the exact
// result also fits a float, so that the device's float-based fallback rounds only once.
static Operands makeOperands(std::mt19937 &random, int n, bool wide) {
  Operands o;
  for (int i = 0; i < n; ++i) {
    if (wide) {
      uint16_t bits[3];
      for (uint16_t &b : bits) {
        b = static_cast<uint16_t>(random());
        if ((b & 0x7c00) == 0x7c00 && random() % 8) // mostly finite, some infinities and NaNs
          b &= 0xbfff;
      }
      o.a.push_back(bits[0]);
      o.b.push_back(bits[1]);
      o.c.push_back(bits[2]);
    } else {
      o.a.push_back(randomHalf(random, -6, 6));
      o.b.push_back(randomHalf(random, -6, 6));
      o.c.push_back(randomHalf(random, -6, 6));
    }
    // Float arguments around the half range: overflow, subnormals, underflow to zero.
    int exponent = std::uniform_int_distribution<int>(-30, 17)(random);
    o.f.push_back(std::ldexp(std::uniform_real_distribution<float>(1, 2)(random), exponent) *
                  (random() % 2 ? -1.0f : 1.0f));
    o.k.push_back(std::uniform_int_distribution<int>(-100000, 100000)(random));
    int low = wide ? -60 : -2, high = wide ? 60 : 2;
    o.ba.push_back(randomBfloat16(random, low, high));
    o.bb.push_back(randomBfloat16(random, low, high));
    o.bc.push_back(randomBfloat16(random, low, high));
  }
  return o;
}

// Edge cases of the conversions, appended to every run.
static void addConversionEdges(Operands &o) {
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {65504.0f,
                         65519.996f,
                         65520.0f,
                         -65520.0f,
                         1.0f + 0x1p-11f,
                         1.0f + 0x3p-11f,
                         0x1p-24f,
                         0x1p-25f,
                         0x1.8p-25f,
                         0x1p-26f,
                         -0.0f,
                         inf,
                         -inf,
                         std::numeric_limits<float>::quiet_NaN(),
                         1.0f + 0x1p-8f,
                         1.0f + 0x3p-8f,
                         3.0e38f,
                         1e-40f};
  const int ints[] = {65504, 65519, 65520, -70000, 2049, 2051, 0, -1, 4097};
  for (size_t i = 0; i < sizeof edges / sizeof edges[0]; ++i) {
    o.f.push_back(edges[i]);
    o.k.push_back(ints[i % (sizeof ints / sizeof ints[0])]);
    // Halves for the int conversion's edges: 65504, infinities, NaN, negative zero, -1.5.
    const uint16_t halves[] = {0x7bff, 0x7c00, 0xfc00, 0x7e00, 0x8000, 0xbe00};
    o.a.push_back(halves[i % 6]);
    o.b.push_back(0x3c00);
    o.c.push_back(0x0000);
    o.ba.push_back(0x3f80);
    o.bb.push_back(0x3f80);
    o.bc.push_back(0x0000);
  }
}

static int toIntTruncated(double value) {
  if (std::isnan(value))
    return 0;
  if (value >= 2147483647.0)
    return std::numeric_limits<int>::max();
  if (value <= -2147483648.0)
    return std::numeric_limits<int>::min();
  return static_cast<int>(std::trunc(value));
}

static int runAndCheck(const char *what, const Operands &o, bool fmaExact) {
  int n = static_cast<int>(o.a.size());
  sample::DeviceBuffer<uint16_t> a(n), b(n), c(n), ba(n), bb(n), bc(n);
  sample::DeviceBuffer<float> f(n);
  sample::DeviceBuffer<int> k(n);
  sample::DeviceBuffer<uint32_t> out(static_cast<size_t>(n) * kResults);
  a.upload(o.a), b.upload(o.b), c.upload(o.c), f.upload(o.f), k.upload(o.k);
  ba.upload(o.ba), bb.upload(o.bb), bc.upload(o.bc);
  halfOps<<<(n + 255) / 256, 256>>>(a.get(), b.get(), c.get(), f.get(), k.get(), ba.get(), bb.get(),
                                    bc.get(), out.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<uint32_t> results;
  out.download(results);

  static const char *const names[kResults] = {"__hadd",
                                              "__hsub",
                                              "__hmul",
                                              "__hfma",
                                              "__hadd2 low",
                                              "__hadd2 high",
                                              "__hfma2 low",
                                              "__hfma2 high",
                                              "__float2half_rn",
                                              "__half2float",
                                              "__half2int_rz",
                                              "__int2half_rn",
                                              "__float2bfloat16_rn",
                                              "__hadd bf16",
                                              "__hmul bf16",
                                              "__hfma bf16"};
  sample::Mismatches wrong(what);
  for (int i = 0; i < n; ++i) {
    const uint32_t *row = &results[static_cast<size_t>(i) * kResults];
    double x = decode(o.a[i], kHalf), y = decode(o.b[i], kHalf), z = decode(o.c[i], kHalf);
    double bx = decode(o.ba[i], kBfloat16), by = decode(o.bb[i], kBfloat16),
           bz = decode(o.bc[i], kBfloat16);
    struct Expect {
      Result result;
      double value;
      Format format;
      bool checked;
    };
    const Expect halves[] = {
        {Add, roundTo(x + y, kHalf), kHalf, true},
        {Sub, roundTo(x - y, kHalf), kHalf, true},
        {Mul, roundTo(x * y, kHalf), kHalf, true},
        {Fma, roundTo(x * y + z, kHalf), kHalf, fmaExact},
        {Add2Low, roundTo(x + y, kHalf), kHalf, true},
        {Add2High, roundTo(z + x, kHalf), kHalf, true},
        {Fma2Low, roundTo(x * y + z, kHalf), kHalf, fmaExact},
        {Fma2High, roundTo(z * x + y, kHalf), kHalf, fmaExact},
        {FromFloat, roundTo(o.f[i], kHalf), kHalf, true},
        {FromInt, roundTo(o.k[i], kHalf), kHalf, true},
        {BfFromFloat, roundTo(o.f[i], kBfloat16), kBfloat16, true},
        {BfAdd, roundTo(bx + by, kBfloat16), kBfloat16, true},
        {BfMul, roundTo(bx * by, kBfloat16), kBfloat16, true},
        {BfFma, roundTo(bx * by + bz, kBfloat16), kBfloat16, fmaExact},
    };
    for (const Expect &e : halves) {
      if (!e.checked)
        continue;
      double got = decode(static_cast<uint16_t>(row[e.result]), e.format);
      if (!sameValue(got, e.value))
        wrong.report("%s element %d (a %#06x, b %#06x, c %#06x, f %a, k %d, bf %#06x %#06x "
                     "%#06x): %a, expected %a",
                     names[e.result], i, o.a[i], o.b[i], o.c[i], o.f[i], o.k[i], o.ba[i], o.bb[i],
                     o.bc[i], got, e.value);
    }
    if (!sameValue(fromBits(row[ToFloatBits]), x))
      wrong.report("__half2float(%#06x) = %a, expected %a", o.a[i], fromBits(row[ToFloatBits]), x);
    if (static_cast<int>(row[ToIntRz]) != toIntTruncated(x))
      wrong.report("__half2int_rz(%#06x) = %d, expected %d", o.a[i], static_cast<int>(row[ToIntRz]),
                   toIntTruncated(x));
  }
  return wrong.count();
}

int main() {
  sample::program_name = "half_precision";
  std::mt19937 random(1616);
  Operands wide = makeOperands(random, 16384, true);
  addConversionEdges(wide);
  Operands moderate = makeOperands(random, 16384, false);
  int mismatches = runAndCheck("whole range", wide, false);
  mismatches += runAndCheck("fused range", moderate, true);
  return sample::verdict(mismatches);
}
