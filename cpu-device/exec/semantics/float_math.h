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
//   other modes correct a round-to-nearest result with error-free transformations
//   (float_directed.cpp), or use the exact integer engine (float_math.cpp) where those would not
//   be exact. Neither ever changes the host's mode.
// - ftz: subnormal inputs are flushed to sign-preserving zero before the operation and a
//   subnormal rounded result is flushed to sign-preserving zero after it.
// - sat: the result is clamped to [+0.0, 1.0]; a NaN result and -0.0 become +0.0.
// - NaN results. f32, f16 and bf16 operations return the canonical NaN (all exponent and
//   mantissa bits set, sign clear: 0x7fffffff, 0x7fff). f64 operations keep a NaN operand's
//   payload: the result is the first NaN operand (in operand order) with its quiet bit set; an
//   invalid operation on numbers (inf - inf, 0 * inf, 0 / 0, sqrt(-1)) gives kCanonicalNanF64.
//   The ISA leaves the f32 and half NaN patterns open and says that f64 operations keep
//   payloads. The patterns used are the toolkit's own NaN constants (CUDART_NAN_F 0x7fffffff,
//   CUDART_NAN_FP16 0x7fff, CUDART_NAN 0xfff8000000000000 for f64); with no GPU at hand, the
//   f64 invalid-operation pattern in particular is unverified against hardware.
// - Instruction forms without a rounding modifier (add/sub/mul.f32/f64, mad.f32 of old PTX) are
//   round to nearest, never fused. Three-input min/max is min(min(a, b), c). .f32x2 forms are the
//   f32 operation on each element.
// - abs, neg and copysign are sign-bit operations, also on NaN (IEEE 754's recommendation, which
//   the ISA names as the direction of future implementations); abs.f64 passes NaN unchanged.
// - .approx functions are evaluated in double precision and rounded to the destination, so they
//   are well inside the ISA's stated error bounds; their bits can differ from a GPU's, which has
//   its own approximations. Each one's bound is noted at its declaration.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "exec/semantics/modes.h"

namespace exec::fp {

enum class Rounding : uint8_t { Nearest, Zero, Down, Up };

// Compare (setp's operators) and Property (testp's) are in modes.h.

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
inline constexpr uint64_t kCanonicalNanF64 = 0xfff8000000000000ull;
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

// ---- Directed rounding from the host's arithmetic (float_directed.cpp) ----
// Exact for .rz/.rm/.rp (and .rn): error-free transformations on round-to-nearest results, with
// the exact engine where those would not be exact. NaN results are left to the callers.
namespace directed {
float add(float a, float b, Rounding r);
float mul(float a, float b, Rounding r);
float fma(float a, float b, float c, Rounding r);
float div(float a, float b, Rounding r);
float sqrt(float a, Rounding r);
float narrow(double a, Rounding r); // f64 -> f32
double add(double a, double b, Rounding r);
double mul(double a, double b, Rounding r);
double div(double a, double b, Rounding r);
double sqrt(double a, Rounding r);
} // namespace directed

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
  float d = r == Rounding::Nearest ? a + b : directed::add(a, b, r);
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
  float d = r == Rounding::Nearest ? a * b : directed::mul(a, b, r);
  return finish(d, ftz, sat);
}
// fma.rnd.f32 and mad.rnd.f32: a * b + c with a single rounding.
inline float fma(float a, float b, float c, Rounding r = Rounding::Nearest, bool ftz = false,
                 bool sat = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  c = flush_if(c, ftz);
  float d = r == Rounding::Nearest ? std::fma(a, b, c) : directed::fma(a, b, c, r);
  return finish(d, ftz, sat);
}
// div.rnd.f32: IEEE division in the given mode.
inline float div(float a, float b, Rounding r = Rounding::Nearest, bool ftz = false) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  float d = r == Rounding::Nearest ? a / b : directed::div(a, b, r);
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
  float d = r == Rounding::Nearest ? std::sqrt(a) : directed::sqrt(a, r);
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
  double d = r == Rounding::Nearest ? a + b : directed::add(a, b, r);
  return finish(d, a, b);
}
inline double sub(double a, double b, Rounding r = Rounding::Nearest) {
  return add(a, is_nan(b) ? b : -b, r);
}
inline double mul(double a, double b, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest ? a * b : directed::mul(a, b, r);
  return finish(d, a, b);
}
inline double fma(double a, double b, double c, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest
                 ? std::fma(a, b, c)
                 : f64_from_bits(exact::fma_f64(bits_of(a), bits_of(b), bits_of(c), r));
  return is_nan(d) ? nan_result(a, b, c) : d;
}
inline double div(double a, double b, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest ? a / b : directed::div(a, b, r);
  return finish(d, a, b);
}
inline double rcp(double a, Rounding r = Rounding::Nearest) { return div(1.0, a, r); }
inline double sqrt(double a, Rounding r = Rounding::Nearest) {
  double d = r == Rounding::Nearest ? std::sqrt(a) : directed::sqrt(a, r);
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

// ---- Half precision: f16, bf16, and their packed x2 forms (half_math.cpp) ----
//
// add/sub/mul/fma round to nearest (the only mode the ISA gives them); `ftz` and `sat` exist for
// f16 only, `relu` (fma.relu: a negative result becomes +0.0, NaN the canonical NaN) for both.
// NaN results are the canonical NaN 0x7fff.

Half add(Half a, Half b, bool ftz = false, bool sat = false);
Half sub(Half a, Half b, bool ftz = false, bool sat = false);
Half mul(Half a, Half b, bool ftz = false, bool sat = false);
Half fma(Half a, Half b, Half c, bool ftz = false, bool sat = false, bool relu = false);
BFloat16 add(BFloat16 a, BFloat16 b);
BFloat16 sub(BFloat16 a, BFloat16 b);
BFloat16 mul(BFloat16 a, BFloat16 b);
BFloat16 fma(BFloat16 a, BFloat16 b, BFloat16 c, bool relu = false);
// Sign-bit operations, also on NaN (the ISA leaves the NaN result open).
Half neg(Half a, bool ftz = false);
Half abs(Half a, bool ftz = false);
BFloat16 neg(BFloat16 a);
BFloat16 abs(BFloat16 a);
// min/max with the f32 rules (see min above).
Half min(Half a, Half b, bool ftz = false, bool propagate_nan = false, bool xorsign_abs = false);
Half max(Half a, Half b, bool ftz = false, bool propagate_nan = false, bool xorsign_abs = false);
BFloat16 min(BFloat16 a, BFloat16 b, bool propagate_nan = false, bool xorsign_abs = false);
BFloat16 max(BFloat16 a, BFloat16 b, bool propagate_nan = false, bool xorsign_abs = false);
// setp/set on halves; `ftz` flushes subnormal f16 operands.
bool compare(Compare op, Half a, Half b, bool ftz = false);
bool compare(Compare op, BFloat16 a, BFloat16 b);
// ex2.approx.f16 (ISA: relative error 2^-9.9) and ex2.approx.ftz.bf16 (2^-7), tanh.approx.f16
// (2^-10.987) and .bf16 (2^-8): evaluated in double and rounded once, so within half an ulp.
// f16 subnormals are kept; the bf16 ex2 flushes subnormal inputs and results.
Half ex2_approx(Half a);
BFloat16 ex2_approx_ftz(BFloat16 a);
Half tanh_approx(Half a);
BFloat16 tanh_approx(BFloat16 a);

// Packed halves in a 32-bit register: element 0 is bits 0..15, element 1 bits 16..31.
inline uint16_t half_at(uint32_t packed, int element) { return uint16_t(packed >> (16 * element)); }
inline uint32_t pack_halves(uint16_t element0, uint16_t element1) {
  return uint32_t(element0) | uint32_t(element1) << 16;
}
// Applies a per-half operation to each element: T is Half or BFloat16, f returns T.
template <class T, class Fn> uint32_t each_half(uint32_t a, Fn f) {
  return pack_halves(f(T{half_at(a, 0)}).bits, f(T{half_at(a, 1)}).bits);
}
template <class T, class Fn> uint32_t each_half(uint32_t a, uint32_t b, Fn f) {
  return pack_halves(f(T{half_at(a, 0)}, T{half_at(b, 0)}).bits,
                     f(T{half_at(a, 1)}, T{half_at(b, 1)}).bits);
}
template <class T, class Fn> uint32_t each_half(uint32_t a, uint32_t b, uint32_t c, Fn f) {
  return pack_halves(f(T{half_at(a, 0)}, T{half_at(b, 0)}, T{half_at(c, 0)}).bits,
                     f(T{half_at(a, 1)}, T{half_at(b, 1)}, T{half_at(c, 1)}).bits);
}
// set.CmpOp on packed halves: each element of the result is `if_true` or 0 (1.0 = 0x3c00 for an
// .f16x2 destination, 0x3f80 for .bf16x2, 0xffff for an integer one).
template <class T>
uint32_t set_halves(Compare op, uint32_t a, uint32_t b, uint16_t if_true, bool ftz = false) {
  auto one = [&](int e) -> uint16_t {
    T x{half_at(a, e)}, y{half_at(b, e)};
    bool r;
    if constexpr (std::is_same_v<T, Half>)
      r = compare(op, x, y, ftz);
    else
      r = compare(op, x, y);
    return r ? if_true : 0;
  };
  return pack_halves(one(0), one(1));
}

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

// Modifiers of conversions to f16/bf16 (four bytes, so that it travels in one register).
// relu (.relu): a negative result becomes +0.0 and NaN stays the canonical NaN. satfinite
// (.satfinite): a result beyond the largest finite magnitude (also an infinite input) becomes the
// largest finite value of the same sign; NaN stays NaN. sat (.sat): clamp to [+0.0, 1.0], NaN to
// +0.0. ftz (.ftz): a subnormal f32 source is flushed first (it matters under .rm/.rp).
struct HalfOptions {
  bool relu = false;
  bool satfinite = false;
  bool sat = false;
  bool ftz = false;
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
// cvt.rn.f16.f32 and cvt.rn.bf16.f32 without modifiers, by bit arithmetic.
inline Half f32_to_f16_nearest(float a) {
  uint32_t x = bits_of(a);
  uint16_t sign = uint16_t((x >> 16) & 0x8000);
  uint32_t magnitude = x & 0x7fffffffu;
  if (magnitude > 0x7f800000u)
    return Half{kCanonicalNanF16};
  if (magnitude >= 0x477ff000u) // 65520 and above round to infinity
    return Half{uint16_t(sign | 0x7c00)};
  if (magnitude >= 0x38800000u) { // f16 normal range: round the 13 dropped bits to even
    magnitude += 0xfffu + ((magnitude >> 13) & 1);
    return Half{uint16_t(sign | ((magnitude >> 13) - ((127 - 15) << 10)))};
  }
  // Subnormal or zero: in 0.5 + x the host rounds x to a multiple of 2^-24, ties to even.
  float shifted = f32_from_bits(magnitude) + 0.5f;
  return Half{uint16_t(sign | (bits_of(shifted) - 0x3f000000u))};
}
inline BFloat16 f32_to_bf16_nearest(float a) {
  uint32_t x = bits_of(a);
  if ((x & 0x7fffffffu) > 0x7f800000u)
    return BFloat16{kCanonicalNanBF16};
  return BFloat16{uint16_t((x + 0x7fffu + ((x >> 16) & 1)) >> 16)};
}
inline float f16_to_f32(Half a) {
  uint32_t sign = uint32_t(a.bits & 0x8000) << 16;
  uint32_t magnitude = a.bits & 0x7fff;
  if (magnitude > 0x7c00)
    return f32_from_bits(kCanonicalNanF32);
  if (magnitude == 0x7c00)
    return f32_from_bits(sign | 0x7f800000u);
  if (magnitude >= 0x0400) // normal: rebias the exponent from 15 to 127
    return f32_from_bits(sign | (magnitude + ((127 - 15) << 10)) << 13);
  float subnormal = float(magnitude) * 0x1p-24f; // exact
  return sign ? -subnormal : subnormal;
}
inline float bf16_to_f32(BFloat16 a, bool ftz = false) {
  if (is_nan(a))
    return f32_from_bits(kCanonicalNanF32);
  return flush_if(f32_from_bits(uint32_t(a.bits) << 16), ftz);
}
double f16_to_f64(Half a);
double bf16_to_f64(BFloat16 a);
// cvt.rni/.rzi/.rmi/.rpi.f16.f16 and .bf16.bf16: round to an integral value.
Half round_integral(Half a, Rounding r);
BFloat16 round_integral(BFloat16 a, Rounding r);
// cvt.{rn,rz}{.relu}{.satfinite}.f16x2.f32 / .bf16x2.f32 d, a, b: a goes to the upper half.
uint32_t f32x2_to_f16x2(float a, float b, Rounding r, HalfOptions o = {});
uint32_t f32x2_to_bf16x2(float a, float b, Rounding r, HalfOptions o = {});

// cvt.rna{.satfinite}.tf32.f32 and cvt.{rn,rz}{.relu}{.satfinite}.tf32.f32: f32 rounded to
// 10 mantissa bits, the 13 low bits zero. NaN gives the canonical f32 NaN.
enum class Tf32Rounding : uint8_t { NearestEven, NearestAway, Zero };
uint32_t f32_to_tf32(float a, Tf32Rounding r, HalfOptions o = {});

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
