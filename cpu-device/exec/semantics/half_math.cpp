// Half-precision (f16) and bfloat16 arithmetic of float_math.h: add/sub/mul/fma, sign
// operations, min/max, comparisons and the .approx functions.
//
// add/sub/mul are computed in a wider format and rounded once more to the half format. That
// double rounding is exact: a format with p' >= 2p + 2 significand bits rounds the sum or product
// of two p-bit values so that rounding again to p bits gives the correctly rounded result (f16:
// p = 11 in f32, p' = 24; bf16: p = 8 in f64). fma has no such guarantee: its product is exact
// in f64, TwoSum gives the error of the sum, and that error decides the halfway cases.
#include "exec/semantics/float_math.h"

#include <cmath>

namespace exec::fp {
namespace {

// Exact widening; a NaN becomes the canonical f32 NaN, which the arithmetic keeps a NaN.
float widen(Half h) { return f16_to_f32(h); }
float widen(BFloat16 h) { return bf16_to_f32(h); }

Half to_half(float x) { return f32_to_f16_nearest(x); }
BFloat16 to_bfloat(double x) { return BFloat16{exact::f64_to_bf16(bits_of(x), Rounding::Nearest)}; }

bool is_negative(uint16_t bits) { return bits & 0x8000; }

// Rounds s + t to nearest, ties to even, into a 16-bit format with E exponent and M mantissa bits;
// s is a double and t the error of its own rounding (TwoSum), so that s + t is exact. Only when s
// lies exactly halfway between two destination values can t change the result.
template <int E, int M> uint16_t round_sum_nearest(double s, double t) {
  constexpr int bias = (1 << (E - 1)) - 1;
  constexpr uint64_t infinity = uint64_t((1 << E) - 1) << M;
  uint16_t sign = std::signbit(s) ? 0x8000 : 0;
  if (std::isnan(s))
    return 0x7fff;
  if (std::isinf(s))
    return uint16_t(sign | infinity);
  double magnitude = std::fabs(s), tail = sign ? -t : t;
  uint64_t kept;
  bool up;
  if (magnitude >= std::ldexp(1.0, 1 - bias)) { // normal: drop the low 52 - M bits
    constexpr int shift = 52 - M;
    uint64_t b = bits_of(magnitude), rest = b & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    kept = b >> shift;
    up = rest > half || (rest == half && (tail > 0 || (tail == 0 && (kept & 1))));
    kept = kept + up - (uint64_t(1023 - bias) << M); // rebias the exponent
    if (kept >= infinity)
      return uint16_t(sign | infinity);
  } else { // subnormal: count multiples of the smallest subnormal (scaling is exact)
    double units = magnitude * std::ldexp(1.0, bias - 1 + M);
    kept = uint64_t(units);
    double fraction = units - double(kept);
    up = fraction > 0.5 || (fraction == 0.5 && (tail > 0 || (tail == 0 && (kept & 1))));
    kept += up;
  }
  return uint16_t(sign | kept);
}

// Knuth's TwoSum: s + t == a + b exactly.
void two_sum(double a, double b, double &s, double &t) {
  s = a + b;
  double b_part = s - a;
  double a_part = s - b_part;
  t = (a - a_part) + (b - b_part);
}

// a * b + c rounded once: the product is exact in double, TwoSum makes the sum exact.
template <int E, int M> uint16_t fused(float a, float b, float c) {
  double s, t;
  two_sum(double(a) * double(b), double(c), s, t);
  if (!std::isfinite(s))
    t = 0;
  return round_sum_nearest<E, M>(s, t);
}

Half finish(Half h, bool ftz, bool sat, bool relu) {
  h = flush_if(h, ftz);
  if (sat)
    return saturate(h);
  if (is_nan(h))
    return Half{kCanonicalNanF16};
  return relu && is_negative(h.bits) ? Half{0} : h;
}
BFloat16 finish(BFloat16 h, bool relu) {
  if (is_nan(h))
    return BFloat16{kCanonicalNanBF16};
  return relu && is_negative(h.bits) ? BFloat16{0} : h;
}

BFloat16 flush(BFloat16 h) {
  return (h.bits & 0x7f80) == 0 ? BFloat16{uint16_t(h.bits & 0x8000)} : h;
}

// min/max on either half format: the f32 rules, with the ordering taken from exact widening.
template <class T>
T min_max(T a, T b, bool want_max, bool propagate_nan, bool xorsign_abs, uint16_t canonical) {
  bool negative = is_negative(a.bits) != is_negative(b.bits);
  if (xorsign_abs) {
    a.bits &= 0x7fff;
    b.bits &= 0x7fff;
  }
  if (is_nan(a) || is_nan(b)) {
    if (propagate_nan || (is_nan(a) && is_nan(b)))
      return T{canonical};
    T d = is_nan(a) ? b : a;
    if (xorsign_abs)
      d.bits = uint16_t((d.bits & 0x7fff) | (negative ? 0x8000 : 0));
    return d;
  }
  float x = widen(a), y = widen(b);
  bool a_below = x < y || (x == 0 && y == 0 && is_negative(a.bits) && !is_negative(b.bits));
  bool b_below = y < x || (x == 0 && y == 0 && is_negative(b.bits) && !is_negative(a.bits));
  T d = (want_max ? b_below : a_below) ? a : b;
  if (xorsign_abs)
    d.bits = uint16_t((d.bits & 0x7fff) | (negative ? 0x8000 : 0));
  return d;
}

} // namespace

Half add(Half a, Half b, bool ftz, bool sat) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  return finish(to_half(widen(a) + widen(b)), ftz, sat, false);
}
Half sub(Half a, Half b, bool ftz, bool sat) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  return finish(to_half(widen(a) - widen(b)), ftz, sat, false);
}
Half mul(Half a, Half b, bool ftz, bool sat) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  return finish(to_half(widen(a) * widen(b)), ftz, sat, false);
}
Half fma(Half a, Half b, Half c, bool ftz, bool sat, bool relu) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  c = flush_if(c, ftz);
  return finish(Half{fused<5, 10>(widen(a), widen(b), widen(c))}, ftz, sat, relu);
}

BFloat16 add(BFloat16 a, BFloat16 b) {
  return finish(to_bfloat(double(widen(a)) + double(widen(b))), false);
}
BFloat16 sub(BFloat16 a, BFloat16 b) {
  return finish(to_bfloat(double(widen(a)) - double(widen(b))), false);
}
BFloat16 mul(BFloat16 a, BFloat16 b) {
  return finish(to_bfloat(double(widen(a)) * double(widen(b))), false);
}
BFloat16 fma(BFloat16 a, BFloat16 b, BFloat16 c, bool relu) {
  return finish(BFloat16{fused<8, 7>(widen(a), widen(b), widen(c))}, relu);
}

Half neg(Half a, bool ftz) { return Half{uint16_t(flush_if(a, ftz).bits ^ 0x8000)}; }
Half abs(Half a, bool ftz) { return Half{uint16_t(flush_if(a, ftz).bits & 0x7fff)}; }
BFloat16 neg(BFloat16 a) { return BFloat16{uint16_t(a.bits ^ 0x8000)}; }
BFloat16 abs(BFloat16 a) { return BFloat16{uint16_t(a.bits & 0x7fff)}; }

Half min(Half a, Half b, bool ftz, bool propagate_nan, bool xorsign_abs) {
  return min_max(flush_if(a, ftz), flush_if(b, ftz), false, propagate_nan, xorsign_abs,
                 kCanonicalNanF16);
}
Half max(Half a, Half b, bool ftz, bool propagate_nan, bool xorsign_abs) {
  return min_max(flush_if(a, ftz), flush_if(b, ftz), true, propagate_nan, xorsign_abs,
                 kCanonicalNanF16);
}
BFloat16 min(BFloat16 a, BFloat16 b, bool propagate_nan, bool xorsign_abs) {
  return min_max(a, b, false, propagate_nan, xorsign_abs, kCanonicalNanBF16);
}
BFloat16 max(BFloat16 a, BFloat16 b, bool propagate_nan, bool xorsign_abs) {
  return min_max(a, b, true, propagate_nan, xorsign_abs, kCanonicalNanBF16);
}

bool compare(Compare op, Half a, Half b, bool ftz) {
  return compare_values(op, widen(flush_if(a, ftz)), widen(flush_if(b, ftz)));
}
bool compare(Compare op, BFloat16 a, BFloat16 b) { return compare_values(op, widen(a), widen(b)); }

Half ex2_approx(Half a) {
  return Half{exact::f64_to_f16(bits_of(std::exp2(double(widen(a)))), Rounding::Nearest)};
}
BFloat16 ex2_approx_ftz(BFloat16 a) { return flush(to_bfloat(std::exp2(double(widen(flush(a)))))); }
Half tanh_approx(Half a) {
  return Half{exact::f64_to_f16(bits_of(std::tanh(double(widen(a)))), Rounding::Nearest)};
}
BFloat16 tanh_approx(BFloat16 a) { return to_bfloat(std::tanh(double(widen(a)))); }

} // namespace exec::fp
