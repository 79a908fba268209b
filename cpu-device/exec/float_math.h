// Bit-exact floating-point semantics of PTX instructions (f64, f32, f16, bf16), one lane at a time.
//
// A pure library: no executor state, no host floating-point environment changes. Every function
// computes the result the PTX ISA defines for one lane; the executor applies it across a warp.
//
// Conventions
// - Rounding: `.rn .rz .rm .rp` map to Rounding::{Nearest, Zero, Down, Up}; the integer forms
//   `.rni .rzi .rmi .rpi` of cvt use the same enum.
// - The host is assumed to run in its default mode (round to nearest, no flush-to-zero), which
//   nothing in the CPU device changes. Round-to-nearest forms use the host's own operations; the
//   other modes, and every f16/bf16 operation, go through the exact integer engine in
//   float_math.cpp, which never consults the host's mode.
// - ftz: subnormal inputs are flushed to sign-preserving zero before the operation and a
//   subnormal rounded result is flushed to sign-preserving zero after it.
// - sat: the result is clamped to [+0.0, 1.0]; a NaN result and -0.0 become +0.0.
// - NaN results. f32, f16 and bf16 operations return the canonical NaN (all exponent and
//   mantissa bits set, sign clear: 0x7fffffff, 0x7fff). f64 operations keep a NaN operand's
//   payload: the result is the first NaN operand (in operand order) with its quiet bit set; an
//   invalid operation on numbers (inf - inf, 0 * inf, 0 / 0, sqrt(-1)) gives kCanonicalNanF64.
//   The ISA leaves these patterns unspecified for f32/f16 and for invalid f64 operations; the
//   choices above are what sm_20+ hardware is documented to produce where it is documented.
// - abs, neg and copysign are sign-bit operations, also on NaN (IEEE 754's recommendation, which
//   the ISA names as the direction of future implementations); abs.f64 passes NaN unchanged.
// - .approx functions are evaluated in double precision and rounded to the destination, so they
//   are well inside the ISA's stated error bounds; their bits can differ from a GPU's, which has
//   its own approximations. Each one's bound is noted at its declaration.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace exec::fp {

enum class Rounding : uint8_t { Nearest, Zero, Down, Up };

// setp/set comparison operators: ordered ones are false when either operand is NaN, the `u`
// (unordered) ones are true then; Num is "neither is NaN", Nan is "either is NaN".
enum class Compare : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Equ, Neu, Ltu, Leu, Gtu, Geu, Num, Nan };

// testp properties. Zero counts as normal, as the ISA defines.
enum class Property : uint8_t { Finite, Infinite, Number, NotANumber, Normal, Subnormal };

// A half-precision (binary16) or bfloat16 value, held as its bit pattern.
struct Half {
  uint16_t bits;
  friend bool operator==(Half, Half) = default;
};
struct BFloat16 {
  uint16_t bits;
  friend bool operator==(BFloat16, BFloat16) = default;
};

inline constexpr uint32_t kCanonicalNanF32 = 0x7fffffffu;
inline constexpr uint64_t kCanonicalNanF64 = 0x7fffffffffffffffull;
inline constexpr uint16_t kCanonicalNanF16 = 0x7fff;
inline constexpr uint16_t kCanonicalNanBF16 = 0x7fff;

inline uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }
inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline float f32_from_bits(uint32_t b) { return std::bit_cast<float>(b); }
inline double f64_from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// ---- The exact engine (float_math.cpp). Operands and results are bit patterns. ----
namespace exact {
uint32_t add_f32(uint32_t a, uint32_t b, Rounding r);
uint32_t mul_f32(uint32_t a, uint32_t b, Rounding r);
uint32_t fma_f32(uint32_t a, uint32_t b, uint32_t c, Rounding r);
uint32_t div_f32(uint32_t a, uint32_t b, Rounding r);
uint32_t sqrt_f32(uint32_t a, Rounding r);
uint64_t add_f64(uint64_t a, uint64_t b, Rounding r);
uint64_t mul_f64(uint64_t a, uint64_t b, Rounding r);
uint64_t fma_f64(uint64_t a, uint64_t b, uint64_t c, Rounding r);
uint64_t div_f64(uint64_t a, uint64_t b, Rounding r);
uint64_t sqrt_f64(uint64_t a, Rounding r);
uint16_t add_f16(uint16_t a, uint16_t b, Rounding r);
uint16_t mul_f16(uint16_t a, uint16_t b, Rounding r);
uint16_t fma_f16(uint16_t a, uint16_t b, uint16_t c, Rounding r);
uint16_t add_bf16(uint16_t a, uint16_t b, Rounding r);
uint16_t mul_bf16(uint16_t a, uint16_t b, Rounding r);
uint16_t fma_bf16(uint16_t a, uint16_t b, uint16_t c, Rounding r);
// Float-to-float conversions, one rounding from the source value.
uint32_t f64_to_f32(uint64_t a, Rounding r);
uint16_t f64_to_f16(uint64_t a, Rounding r);
uint16_t f64_to_bf16(uint64_t a, Rounding r);
uint16_t f32_to_f16(uint32_t a, Rounding r);
uint16_t f32_to_bf16(uint32_t a, Rounding r);
uint16_t f16_to_bf16(uint16_t a, Rounding r);
uint16_t bf16_to_f16(uint16_t a, Rounding r);
uint32_t f16_to_f32(uint16_t a);
uint32_t bf16_to_f32(uint16_t a);
uint64_t f16_to_f64(uint16_t a);
uint64_t bf16_to_f64(uint16_t a);
// Integer-to-float: the value is `negative ? -magnitude : magnitude`.
uint64_t int_to_f64(bool negative, uint64_t magnitude, Rounding r);
uint32_t int_to_f32(bool negative, uint64_t magnitude, Rounding r);
uint16_t int_to_f16(bool negative, uint64_t magnitude, Rounding r);
uint16_t int_to_bf16(bool negative, uint64_t magnitude, Rounding r);
// Round to an integral value in the same format (cvt.rni.f32.f32 and friends).
uint64_t round_integral_f64(uint64_t a, Rounding r);
uint32_t round_integral_f32(uint32_t a, Rounding r);
uint16_t round_integral_f16(uint16_t a, Rounding r);
uint16_t round_integral_bf16(uint16_t a, Rounding r);
} // namespace exact

// ---- Flushing, saturation, classification ----

inline bool is_nan(float x) { return (bits_of(x) & 0x7fffffffu) > 0x7f800000u; }
inline bool is_nan(double x) { return (bits_of(x) & ~(1ull << 63)) > 0x7ff0000000000000ull; }
inline bool is_nan(Half h) { return (h.bits & 0x7fff) > 0x7c00; }
inline bool is_nan(BFloat16 h) { return (h.bits & 0x7fff) > 0x7f80; }

// A subnormal becomes a zero of the same sign.
inline float flush(float x) {
  uint32_t b = bits_of(x);
  return (b & 0x7f800000u) == 0 ? f32_from_bits(b & 0x80000000u) : x;
}
inline Half flush(Half h) { return (h.bits & 0x7c00) == 0 ? Half{uint16_t(h.bits & 0x8000)} : h; }
inline float flush_if(float x, bool ftz) { return ftz ? flush(x) : x; }
inline Half flush_if(Half h, bool ftz) { return ftz ? flush(h) : h; }

// Clamp to [+0.0, 1.0]; NaN and -0.0 give +0.0.
inline float saturate(float x) {
  if (!(x > 0.0f))
    return 0.0f;
  return x > 1.0f ? 1.0f : x;
}
inline double saturate(double x) {
  if (!(x > 0.0))
    return 0.0;
  return x > 1.0 ? 1.0 : x;
}
Half saturate(Half h);

inline float canonical_if_nan(float x) { return is_nan(x) ? f32_from_bits(kCanonicalNanF32) : x; }

// The f64 NaN result of an operation whose result came out NaN: the first NaN operand, quieted,
// else the canonical NaN (an invalid operation on numbers).
inline double nan_result(double a, double b) {
  if (is_nan(a))
    return f64_from_bits(bits_of(a) | (1ull << 51));
  if (is_nan(b))
    return f64_from_bits(bits_of(b) | (1ull << 51));
  return f64_from_bits(kCanonicalNanF64);
}
inline double nan_result(double a, double b, double c) {
  return is_nan(a) || is_nan(b) ? nan_result(a, b) : nan_result(c, c);
}

// ---- f32 arithmetic: add sub mul fma (= mad with a rounding modifier) div rcp sqrt ----

// Applies .ftz to a result and .sat, and canonicalises a NaN result.
inline float finish(float d, bool ftz, bool sat) {
  if (sat)
    return saturate(flush_if(d, ftz));
  return canonical_if_nan(flush_if(d, ftz));
}

inline float add(float a, float b, Rounding r = Rounding::Nearest, bool ftz = false,
                 bool sat = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  float d =
      r == Rounding::Nearest ? a + b : f32_from_bits(exact::add_f32(bits_of(a), bits_of(b), r));
  return finish(d, ftz, sat);
}
inline float sub(float a, float b, Rounding r = Rounding::Nearest, bool ftz = false,
                 bool sat = false) {
  return add(a, is_nan(b) ? b : -b, r, ftz, sat);
}
inline float mul(float a, float b, Rounding r = Rounding::Nearest, bool ftz = false,
                 bool sat = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  float d =
      r == Rounding::Nearest ? a * b : f32_from_bits(exact::mul_f32(bits_of(a), bits_of(b), r));
  return finish(d, ftz, sat);
}
// fma.rnd.f32 and mad.rnd.f32: a * b + c with a single rounding.
inline float fma(float a, float b, float c, Rounding r = Rounding::Nearest, bool ftz = false,
                 bool sat = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  c = flush_if(c, ftz);
  float d = r == Rounding::Nearest
                ? std::fma(a, b, c)
                : f32_from_bits(exact::fma_f32(bits_of(a), bits_of(b), bits_of(c), r));
  return finish(d, ftz, sat);
}
// div.rnd.f32: IEEE division in the given mode.
inline float div(float a, float b, Rounding r = Rounding::Nearest, bool ftz = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  float d =
      r == Rounding::Nearest ? a / b : f32_from_bits(exact::div_f32(bits_of(a), bits_of(b), r));
  return finish(d, ftz, false);
}
// div.approx.f32: a * (1/b) with the reciprocal rounded to nearest and flushed when subnormal,
// exactly the ISA's formula: at most 1.5 ulp for |b| in [2^-126, 2^126] (the ISA allows 2); for
// 2^126 < |b| < 2^128 the result is a signed zero, or NaN when a is infinite.
float div_approx(float a, float b, bool ftz = false);
// div.full.f32: correctly rounded here (the ISA allows 2 ulp over the full range).
inline float div_full(float a, float b, bool ftz = false) {
  return div(a, b, Rounding::Nearest, ftz);
}
inline float rcp(float a, Rounding r = Rounding::Nearest, bool ftz = false) {
  return div(1.0f, a, r, ftz);
}
// rcp.approx.f32: correctly rounded here (ISA: at most 1 ulp).
inline float rcp_approx(float a, bool ftz = false) { return div(1.0f, a, Rounding::Nearest, ftz); }
inline float sqrt(float a, Rounding r = Rounding::Nearest, bool ftz = false) {
  a = flush_if(a, ftz);
  float d = r == Rounding::Nearest ? std::sqrt(a) : f32_from_bits(exact::sqrt_f32(bits_of(a), r));
  return finish(d, ftz, false);
}
// sqrt.approx.f32: correctly rounded here (ISA: relative error at most 2^-23).
inline float sqrt_approx(float a, bool ftz = false) { return sqrt(a, Rounding::Nearest, ftz); }
// rsqrt.approx.f32: 1/sqrt(a) in double, rounded once (ISA: relative error at most 2^-22.9).
float rsqrt_approx(float a, bool ftz = false);
// ex2.approx.f32: exp2 in double, rounded (ISA: at most 2 ulp).
float ex2_approx(float a, bool ftz = false);
// lg2.approx.f32: log2 in double, rounded (ISA: 2^-22 absolute in (0.5, 2), else 2^-22 relative).
float lg2_approx(float a, bool ftz = false);
// sin/cos.approx.f32: in double, rounded (ISA: 2^-20.5 absolute in [-2pi, 2pi]; 2^-14.7 in
// [-100pi, 100pi]; best effort beyond, here still accurate).
float sin_approx(float a, bool ftz = false);
float cos_approx(float a, bool ftz = false);
// tanh.approx.f32: in double, rounded (ISA: relative error 2^-11). Subnormals pass through.
float tanh_approx(float a);

// ---- f64 arithmetic ----

inline double finish(double d, double a, double b) { return is_nan(d) ? nan_result(a, b) : d; }

inline double add(double a, double b, Rounding r = Rounding::Nearest) {
  double d =
      r == Rounding::Nearest ? a + b : f64_from_bits(exact::add_f64(bits_of(a), bits_of(b), r));
  return finish(d, a, b);
}
inline double sub(double a, double b, Rounding r = Rounding::Nearest) {
  return add(a, is_nan(b) ? b : -b, r);
}
inline double mul(double a, double b, Rounding r = Rounding::Nearest) {
  double d =
      r == Rounding::Nearest ? a * b : f64_from_bits(exact::mul_f64(bits_of(a), bits_of(b), r));
  return finish(d, a, b);
}
inline double fma(double a, double b, double c, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest
                 ? std::fma(a, b, c)
                 : f64_from_bits(exact::fma_f64(bits_of(a), bits_of(b), bits_of(c), r));
  return is_nan(d) ? nan_result(a, b, c) : d;
}
inline double div(double a, double b, Rounding r = Rounding::Nearest) {
  double d =
      r == Rounding::Nearest ? a / b : f64_from_bits(exact::div_f64(bits_of(a), bits_of(b), r));
  return finish(d, a, b);
}
inline double rcp(double a, Rounding r = Rounding::Nearest) { return div(1.0, a, r); }
inline double sqrt(double a, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest ? std::sqrt(a) : f64_from_bits(exact::sqrt_f64(bits_of(a), r));
  return finish(d, a, a);
}
// rsqrt.approx.f64: 1/sqrt(a), two roundings in double (within 1 ulp).
double rsqrt_approx(double a);
// rcp.approx.ftz.f64 and rsqrt.approx.ftz.f64: computed from the upper 32 bits of a (sign,
// exponent, 20 mantissa bits), result rounded to 20 mantissa bits with the low 32 bits zero;
// subnormal inputs and results flush to zero, NaN gives 0x7fffffff00000000.
double rcp_approx_ftz(double a);
double rsqrt_approx_ftz(double a);

// ---- min, max, abs, neg, copysign (f32 with optional .ftz, f64) ----

// min/max: one NaN operand gives the other operand, two give the canonical NaN; with
// propagate_nan (.NaN) any NaN gives the canonical NaN. -0.0 is below +0.0. With xorsign_abs
// (.xorsign.abs) the magnitudes are compared and the result takes the XOR of the two signs,
// unless it is NaN.
float min(float a, float b, bool ftz = false, bool propagate_nan = false, bool xorsign_abs = false);
float max(float a, float b, bool ftz = false, bool propagate_nan = false, bool xorsign_abs = false);
// f64: the NaN result of two NaN operands is the first, quieted.
double min(double a, double b);
double max(double a, double b);

inline float abs(float a, bool ftz = false) {
  return f32_from_bits(bits_of(flush_if(a, ftz)) & 0x7fffffffu);
}
inline double abs(double a) { return is_nan(a) ? a : f64_from_bits(bits_of(a) & ~(1ull << 63)); }
inline float neg(float a, bool ftz = false) {
  return f32_from_bits(bits_of(flush_if(a, ftz)) ^ 0x80000000u);
}
inline double neg(double a) { return f64_from_bits(bits_of(a) ^ (1ull << 63)); }
// copysign d, a, b: b's magnitude with a's sign.
inline float copysign(float a, float b) {
  return f32_from_bits((bits_of(b) & 0x7fffffffu) | (bits_of(a) & 0x80000000u));
}
inline double copysign(double a, double b) {
  return f64_from_bits((bits_of(b) & ~(1ull << 63)) | (bits_of(a) & (1ull << 63)));
}

// ---- testp and setp/set comparisons ----

bool test(Property p, float a);
bool test(Property p, double a);

// The comparison, from the IEEE relations of a and b. `ftz` flushes subnormal f32 operands.
template <class T> inline bool compare_values(Compare op, T a, T b) {
  bool unordered = a != a || b != b;
  switch (op) {
  case Compare::Eq:
    return a == b;
  case Compare::Ne:
    return !unordered && a != b;
  case Compare::Lt:
    return a < b;
  case Compare::Le:
    return a <= b;
  case Compare::Gt:
    return a > b;
  case Compare::Ge:
    return a >= b;
  case Compare::Equ:
    return unordered || a == b;
  case Compare::Neu:
    return a != b;
  case Compare::Ltu:
    return unordered || a < b;
  case Compare::Leu:
    return unordered || a <= b;
  case Compare::Gtu:
    return unordered || a > b;
  case Compare::Geu:
    return unordered || a >= b;
  case Compare::Num:
    return !unordered;
  case Compare::Nan:
    return unordered;
  }
  return false;
}
inline bool compare(Compare op, float a, float b, bool ftz = false) {
  return compare_values(op, flush_if(a, ftz), flush_if(b, ftz));
}
inline bool compare(Compare op, double a, double b) { return compare_values(op, a, b); }

// ---- cvt between float types ----

// cvt.rnd{.ftz}{.sat}.f32.f64.
float f64_to_f32(double a, Rounding r = Rounding::Nearest, bool ftz = false, bool sat = false);
// cvt{.ftz}{.sat}.f64.f32: exact; a NaN keeps its payload, quieted.
double f32_to_f64(float a, bool ftz = false, bool sat = false);
// cvt.rni/.rzi/.rmi/.rpi{.ftz}{.sat}.f32.f32 and .f64.f64: round to an integral value.
float round_integral(float a, Rounding r, bool ftz = false, bool sat = false);
double round_integral(double a, Rounding r, bool sat = false);
// cvt{.ftz}.sat.f32.f32 / .f64.f64 without rounding: flush and saturate only.
inline float f32_to_f32(float a, bool ftz, bool sat) { return finish(a, ftz, sat); }

// Conversions to f16/bf16. relu (.relu): a negative result becomes +0.0 and NaN stays the
// canonical NaN. satfinite (.satfinite): a result beyond the largest finite magnitude (also an
// infinite input) becomes the largest finite value of the same sign; NaN stays NaN.
struct HalfOptions {
  bool relu = false;
  bool satfinite = false;
  bool sat = false; // .sat: clamp to [0, 1] (f16 destinations)
};
Half f32_to_f16(float a, Rounding r = Rounding::Nearest, HalfOptions o = {});
Half f64_to_f16(double a, Rounding r = Rounding::Nearest, HalfOptions o = {});
BFloat16 f32_to_bf16(float a, Rounding r = Rounding::Nearest, HalfOptions o = {});
BFloat16 f64_to_bf16(double a, Rounding r = Rounding::Nearest, HalfOptions o = {});
BFloat16 f16_to_bf16(Half a, Rounding r = Rounding::Nearest);
Half bf16_to_f16(BFloat16 a, Rounding r = Rounding::Nearest, HalfOptions o = {});
// Widening conversions are exact; a NaN gives the canonical f32 NaN (f32 destination) or a quiet
// NaN with the payload kept (f64 destination). `ftz` flushes a subnormal f32 result; none can
// arise from f16, but bf16 has f32's range.
float f16_to_f32(Half a);
float bf16_to_f32(BFloat16 a, bool ftz = false);
double f16_to_f64(Half a);
double bf16_to_f64(BFloat16 a);
// cvt.{rn,rz}{.relu}{.satfinite}.f16x2.f32 / .bf16x2.f32 d, a, b: a goes to the upper half.
uint32_t f32x2_to_f16x2(float a, float b, Rounding r, HalfOptions o = {});
uint32_t f32x2_to_bf16x2(float a, float b, Rounding r, HalfOptions o = {});

// ---- cvt between float and integer types ----

// Float to integer with .rni/.rzi/.rmi/.rpi, clamped to the destination's range (`bits` wide,
// signed or not). NaN gives 0, except that an f64 source or a 64-bit destination gives
// 1 << (bits - 1). `ftz` flushes a subnormal f32 source first. The result is the destination's
// value: sign-extended for signed types, zero-extended for unsigned ones.
int64_t to_signed(double a, Rounding r, int bits);
int64_t to_signed(float a, Rounding r, int bits, bool ftz = false);
int64_t to_signed(Half a, Rounding r, int bits);
int64_t to_signed(BFloat16 a, Rounding r, int bits);
uint64_t to_unsigned(double a, Rounding r, int bits);
uint64_t to_unsigned(float a, Rounding r, int bits, bool ftz = false);
uint64_t to_unsigned(Half a, Rounding r, int bits);
uint64_t to_unsigned(BFloat16 a, Rounding r, int bits);

// Integer to float with .rn/.rz/.rm/.rp (one rounding from the integer's exact value).
double signed_to_f64(int64_t v, Rounding r = Rounding::Nearest);
double unsigned_to_f64(uint64_t v, Rounding r = Rounding::Nearest);
float signed_to_f32(int64_t v, Rounding r = Rounding::Nearest);
float unsigned_to_f32(uint64_t v, Rounding r = Rounding::Nearest);
Half signed_to_f16(int64_t v, Rounding r = Rounding::Nearest);
Half unsigned_to_f16(uint64_t v, Rounding r = Rounding::Nearest);
BFloat16 signed_to_bf16(int64_t v, Rounding r = Rounding::Nearest);
BFloat16 unsigned_to_bf16(uint64_t v, Rounding r = Rounding::Nearest);

} // namespace exec::fp
