// Directed rounding (.rz .rm .rp) of f32 and f64 operations with the host's round-to-nearest
// arithmetic and error-free transformations, falling back to the exact engine where those are
// not exact (f64 results near the underflow or overflow thresholds, and f64 fma).
//
// The rule used throughout: let s be the round-to-nearest result in a format whose grid contains
// the destination's (f32 in f64, or f64 itself) and t the exact remainder v - s, or anything with
// its sign. If s is not on the destination's grid, v lies strictly between the same two
// destination values as s, so rounding s gives the result. If s is on it, the result is s or
// its neighbour on the side of t.
#include "exec/semantics/float_math.h"

#include <cmath>

namespace exec::fp::directed {
namespace {

// The neighbours of a non-NaN value on its own grid (infinity steps to the largest finite value
// toward zero; zero steps to the smallest subnormal away from it).
template <class Bits, class T> T step_up(T x) {
  constexpr Bits sign = Bits(1) << (8 * sizeof(Bits) - 1);
  Bits b = std::bit_cast<Bits>(x);
  if (b == sign) // -0
    return std::bit_cast<T>(Bits(1));
  return std::bit_cast<T>((b & sign) ? Bits(b - 1) : Bits(b + 1));
}
template <class Bits, class T> T step_down(T x) {
  constexpr Bits sign = Bits(1) << (8 * sizeof(Bits) - 1);
  Bits b = std::bit_cast<Bits>(x);
  if (b == 0)
    return std::bit_cast<T>(Bits(sign | 1));
  return std::bit_cast<T>((b & sign) ? Bits(b + 1) : Bits(b - 1));
}

// s is on the destination grid; returns the rounding of s + t.
template <class Bits, class T> T from_grid_point(T s, double t, Rounding r) {
  if (t == 0)
    return s;
  switch (r) {
  case Rounding::Nearest:
    return s;
  case Rounding::Zero:
    if ((t < 0) != std::signbit(s))
      return std::signbit(s) ? step_up<Bits>(s) : step_down<Bits>(s);
    return s;
  case Rounding::Down:
    return t < 0 ? step_down<Bits>(s) : s;
  case Rounding::Up:
    return t > 0 ? step_up<Bits>(s) : s;
  }
  return s;
}

// The directed rounding of s + t to f32, where s is a double and |t| is below half an ulp of s.
float to_f32(double s, double t, Rounding r) {
  float f = float(s);
  if (double(f) == s)
    return from_grid_point<uint32_t>(f, t, r);
  return from_grid_point<uint32_t>(f, s - double(f), r);
}

// Knuth's TwoSum: s + t == a + b exactly when s is finite.
void two_sum(double a, double b, double &s, double &t) {
  s = a + b;
  double b_part = s - a;
  double a_part = s - b_part;
  t = (a - a_part) + (b - b_part);
}

// The sum of two values that came out exactly zero: -0 when rounding down, unless both are +0;
// otherwise the round-to-nearest zero.
template <class T> T exact_zero(T nearest, T a, T b, Rounding r) {
  if (r == Rounding::Down && !(a == 0 && b == 0 && !std::signbit(a) && !std::signbit(b)))
    return -T(0);
  return nearest;
}

// Below this magnitude an f64 product or quotient may lose bits of its remainder to underflow.
constexpr double kTinyF64 = 0x1p-969;

} // namespace

float narrow(double a, Rounding r) {
  if (std::isnan(a))
    return float(a);
  return to_f32(a, 0, r);
}

float add(float a, float b, Rounding r) {
  double s, t;
  two_sum(a, b, s, t);
  if (!std::isfinite(s)) // an infinite operand (f32 values cannot overflow in double)
    return float(s);
  if (s == 0)
    return exact_zero(float(s), a, b, r);
  return to_f32(s, t, r);
}
float mul(float a, float b, Rounding r) { return narrow(double(a) * double(b), r); }
float fma(float a, float b, float c, Rounding r) {
  double p = double(a) * double(b); // exact
  double s, t;
  two_sum(p, c, s, t);
  if (!std::isfinite(s))
    return float(s);
  if (s == 0)
    return exact_zero(float(s), float(p), c, r);
  return to_f32(s, t, r);
}
float div(float a, float b, Rounding r) {
  double q = double(a) / double(b);
  if (std::isnan(q) || std::isinf(q) || q == 0)
    return float(q); // exact: a division by zero or of zero or infinity
  float f = float(q);
  if (double(f) != q)
    return from_grid_point<uint32_t>(f, q - double(f), r);
  // f * b is exact in double and, being close to a, so is a - f * b.
  double remainder = double(a) - double(f) * double(b);
  return from_grid_point<uint32_t>(f, b < 0 ? -remainder : remainder, r);
}
float sqrt(float a, Rounding r) {
  double s = std::sqrt(double(a));
  if (std::isnan(s) || std::isinf(s) || s == 0)
    return float(s);
  float f = float(s);
  if (double(f) != s)
    return from_grid_point<uint32_t>(f, s - double(f), r);
  return from_grid_point<uint32_t>(f, double(a) - double(f) * double(f), r);
}

double add(double a, double b, Rounding r) {
  double s, t;
  two_sum(a, b, s, t);
  if (!std::isfinite(s)) {
    if (std::isinf(s) && std::isfinite(a) && std::isfinite(b)) // overflow
      return f64_from_bits(exact::add_f64(bits_of(a), bits_of(b), r));
    return s; // an infinite or NaN operand
  }
  if (s == 0)
    return exact_zero(s, a, b, r);
  return from_grid_point<uint64_t>(s, t, r);
}
double mul(double a, double b, Rounding r) {
  double p = a * b;
  if (!std::isfinite(p) || std::fabs(p) < kTinyF64) {
    if (std::isnan(p) || (std::isinf(p) && (std::isinf(a) || std::isinf(b))) ||
        (p == 0 && (a == 0 || b == 0)))
      return p; // exact
    return f64_from_bits(exact::mul_f64(bits_of(a), bits_of(b), r));
  }
  return from_grid_point<uint64_t>(p, std::fma(a, b, -p), r);
}
double div(double a, double b, Rounding r) {
  double q = a / b;
  if (!std::isfinite(q) || std::fabs(q) < kTinyF64 || std::fabs(a) < kTinyF64) {
    if (std::isnan(q) || ((std::isinf(a) || b == 0) && std::isinf(q)) ||
        (q == 0 && (a == 0 || std::isinf(b))))
      return q; // exact
    return f64_from_bits(exact::div_f64(bits_of(a), bits_of(b), r));
  }
  double remainder = std::fma(-q, b, a); // exact for a correctly rounded q away from underflow
  return from_grid_point<uint64_t>(q, b < 0 ? -remainder : remainder, r);
}
double sqrt(double a, Rounding r) {
  double s = std::sqrt(a);
  if (std::isnan(s) || std::isinf(s) || s == 0)
    return s;
  if (a < kTinyF64)
    return f64_from_bits(exact::sqrt_f64(bits_of(a), r));
  return from_grid_point<uint64_t>(s, std::fma(-s, s, a), r);
}

} // namespace exec::fp::directed
