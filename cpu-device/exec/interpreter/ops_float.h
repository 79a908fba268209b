// Operation bodies of the floating-point families (f32, f64, f16, f16x2, bf16, bf16x2) and of
// cvt with floating point: each lane's value computed by the bit-exact semantics of float_math.h
// with the instruction's rounding, .ftz and .sat.
#pragma once

#include "exec/semantics/float_math.h"
#include "exec/interpreter/ops_integer.h"

namespace exec {

inline fp::Rounding rounding_of(Round round) {
  switch (round) {
  case Round::Zero:
    return fp::Rounding::Zero;
  case Round::Down:
    return fp::Rounding::Down;
  case Round::Up:
    return fp::Rounding::Up;
  case Round::Nearest:
  case Round::None:
    break;
  }
  return fp::Rounding::Nearest;
}

// --- f32 and f64 ----------------------------------------------------------------------------

template <class T> Step op_fadd(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz, sat = i.saturate;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::add(a, b, r, ftz, sat); });
  else
    return binary<double>(w, i, [=](double a, double b) { return fp::add(a, b, r); });
}
template <class T> Step op_fsub(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz, sat = i.saturate;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::sub(a, b, r, ftz, sat); });
  else
    return binary<double>(w, i, [=](double a, double b) { return fp::sub(a, b, r); });
}
template <class T> Step op_fmul(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz, sat = i.saturate;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::mul(a, b, r, ftz, sat); });
  else
    return binary<double>(w, i, [=](double a, double b) { return fp::mul(a, b, r); });
}
template <class T> Step op_ffma(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz, sat = i.saturate;
  if constexpr (std::is_same_v<T, float>)
    return ternary<float>(w, i,
                          [=](float a, float b, float c) { return fp::fma(a, b, c, r, ftz, sat); });
  else
    return ternary<double>(w, i, [=](double a, double b, double c) { return fp::fma(a, b, c, r); });
}
template <class T> Step op_fdiv(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::div(a, b, r, ftz); });
  else
    return binary<double>(w, i, [=](double a, double b) { return fp::div(a, b, r); });
}
inline Step op_fdiv_approx(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return binary<float>(w, i, [=](float a, float b) { return fp::div_approx(a, b, ftz); });
}
inline Step op_fdiv_full(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return binary<float>(w, i, [=](float a, float b) { return fp::div_full(a, b, ftz); });
}
template <class T> Step op_rcp(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz;
  if constexpr (std::is_same_v<T, float>)
    return unary<float>(w, i, [=](float a) { return fp::rcp(a, r, ftz); });
  else
    return unary<double>(w, i, [=](double a) { return fp::rcp(a, r); });
}
inline Step op_rcp_approx(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return unary<float>(w, i, [=](float a) { return fp::rcp_approx(a, ftz); });
}
inline Step op_rcp_approx_f64(Lanes &w, const Instr &i) {
  return unary<double>(w, i, [](double a) { return fp::rcp_approx_ftz(a); });
}
template <class T> Step op_sqrt(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz;
  if constexpr (std::is_same_v<T, float>)
    return unary<float>(w, i, [=](float a) { return fp::sqrt(a, r, ftz); });
  else
    return unary<double>(w, i, [=](double a) { return fp::sqrt(a, r); });
}
inline Step op_sqrt_approx(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return unary<float>(w, i, [=](float a) { return fp::sqrt_approx(a, ftz); });
}
inline Step op_rsqrt_approx(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return unary<float>(w, i, [=](float a) { return fp::rsqrt_approx(a, ftz); });
}
inline Step op_rsqrt_approx_f64(Lanes &w, const Instr &i) {
  if (i.ftz)
    return unary<double>(w, i, [](double a) { return fp::rsqrt_approx_ftz(a); });
  return unary<double>(w, i, [](double a) { return fp::rsqrt_approx(a); });
}
// ex2, lg2, sin, cos, tanh (.approx.f32), chosen by the row.
template <float (*F)(float, bool)> Step op_approx(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  return unary<float>(w, i, [=](float a) { return F(a, ftz); });
}
inline Step op_tanh_approx(Lanes &w, const Instr &i) {
  return unary<float>(w, i, [](float a) { return fp::tanh_approx(a); });
}
template <class T> Step op_fmin(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz, nan = i.mode & kMinMaxNaN, xorsign = i.mode & kMinMaxXorsign;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::min(a, b, ftz, nan, xorsign); });
  else
    return binary<double>(w, i, [](double a, double b) { return fp::min(a, b); });
}
template <class T> Step op_fmax(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz, nan = i.mode & kMinMaxNaN, xorsign = i.mode & kMinMaxXorsign;
  if constexpr (std::is_same_v<T, float>)
    return binary<float>(w, i, [=](float a, float b) { return fp::max(a, b, ftz, nan, xorsign); });
  else
    return binary<double>(w, i, [](double a, double b) { return fp::max(a, b); });
}
template <class T> Step op_fabs(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  if constexpr (std::is_same_v<T, float>)
    return unary<float>(w, i, [=](float a) { return fp::abs(a, ftz); });
  else
    return unary<double>(w, i, [](double a) { return fp::abs(a); });
}
template <class T> Step op_fneg(Lanes &w, const Instr &i) {
  const bool ftz = i.ftz;
  if constexpr (std::is_same_v<T, float>)
    return unary<float>(w, i, [=](float a) { return fp::neg(a, ftz); });
  else
    return unary<double>(w, i, [](double a) { return fp::neg(a); });
}
template <class T> Step op_copysign(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return fp::copysign(a, b); });
}
template <class T> Step op_testp(Lanes &w, const Instr &i) {
  const fp::Property property = static_cast<fp::Property>(i.mode);
  return unary<T, bool>(w, i, [=](T a) { return fp::test(property, a); });
}
template <class T> Step op_fsetp(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  const Compare compare = i.compare;
  bool result[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if constexpr (std::is_same_v<T, float>)
      result[l] = fp::compare(compare, narrow<float>(a[l]), narrow<float>(b[l]), i.ftz);
    else
      result[l] = fp::compare(compare, narrow<double>(a[l]), narrow<double>(b[l]));
  }
  write_setp(w, i, result);
  return Step::Next;
}

// --- f16 and bf16, alone (in a .b16 register) or in pairs (.f16x2 in a .b32 register) -------

template <bool Brain> inline uint16_t flush_half(uint16_t h, bool ftz) {
  const uint16_t exponent = Brain ? 0x7f80 : 0x7c00;
  return ftz && (h & exponent) == 0 ? static_cast<uint16_t>(h & 0x8000) : h;
}
// .sat of a half result: clamp to [0, 1], NaN to +0.
template <bool Brain> inline uint16_t saturate_half(uint16_t h) {
  const uint16_t one = Brain ? 0x3f80 : 0x3c00, infinity = Brain ? 0x7f80 : 0x7c00;
  if ((h & 0x7fff) > infinity || (h & 0x8000) != 0)
    return 0;
  return h > one ? one : h;
}
// One half operation: inputs flushed, the exact operation, the result flushed and saturated.
template <bool Brain, class F> inline uint16_t half_result(const Instr &i, F operation) {
  uint16_t d = operation();
  d = flush_half<Brain>(d, i.ftz);
  return i.saturate ? saturate_half<Brain>(d) : d;
}
template <bool Brain> inline uint16_t half_add(uint16_t a, uint16_t b, fp::Rounding r) {
  return Brain ? fp::exact::add_bf16(a, b, r) : fp::exact::add_f16(a, b, r);
}
template <bool Brain> inline uint16_t half_mul(uint16_t a, uint16_t b, fp::Rounding r) {
  return Brain ? fp::exact::mul_bf16(a, b, r) : fp::exact::mul_f16(a, b, r);
}
template <bool Brain> inline uint16_t half_fma(uint16_t a, uint16_t b, uint16_t c, fp::Rounding r) {
  return Brain ? fp::exact::fma_bf16(a, b, c, r) : fp::exact::fma_f16(a, b, c, r);
}
template <bool Brain> inline bool half_is_nan(uint16_t h) {
  return (h & 0x7fff) > (Brain ? 0x7f80 : 0x7c00);
}

enum class HalfOp { Add, Sub, Mul, Fma, Min, Max, Neg, Abs };

// The operation on one pair of halves.
template <bool Brain, HalfOp K>
inline uint16_t half_op(const Instr &i, uint16_t a, uint16_t b, uint16_t c) {
  const fp::Rounding r = rounding_of(i.round);
  a = flush_half<Brain>(a, i.ftz);
  b = flush_half<Brain>(b, i.ftz);
  c = flush_half<Brain>(c, i.ftz);
  if constexpr (K == HalfOp::Neg)
    return static_cast<uint16_t>(a ^ 0x8000);
  else if constexpr (K == HalfOp::Abs)
    return static_cast<uint16_t>(a & 0x7fff);
  else if constexpr (K == HalfOp::Min || K == HalfOp::Max) {
    const uint16_t nan = Brain ? fp::kCanonicalNanBF16 : fp::kCanonicalNanF16;
    const bool a_nan = half_is_nan<Brain>(a), b_nan = half_is_nan<Brain>(b);
    if (a_nan || b_nan)
      return (a_nan && b_nan) || (i.mode & kMinMaxNaN) ? nan : a_nan ? b : a;
    const float x = Brain ? fp::f32_from_bits(fp::exact::bf16_to_f32(a))
                          : fp::f32_from_bits(fp::exact::f16_to_f32(a));
    const float y = Brain ? fp::f32_from_bits(fp::exact::bf16_to_f32(b))
                          : fp::f32_from_bits(fp::exact::f16_to_f32(b));
    // -0 orders below +0.
    const bool a_first = x < y || (x == y && (a & 0x8000) != 0);
    if constexpr (K == HalfOp::Min)
      return a_first ? a : b;
    else
      return a_first ? b : a;
  } else {
    return half_result<Brain>(i, [&]() -> uint16_t {
      if constexpr (K == HalfOp::Add)
        return half_add<Brain>(a, b, r);
      else if constexpr (K == HalfOp::Sub)
        return half_add<Brain>(a, half_is_nan<Brain>(b) ? b : static_cast<uint16_t>(b ^ 0x8000), r);
      else if constexpr (K == HalfOp::Mul)
        return half_mul<Brain>(a, b, r);
      else
        return half_fma<Brain>(a, b, c, r);
    });
  }
}

// A half operation on .f16/.bf16 (Pairs = 1) or on both halves of .f16x2/.bf16x2 (Pairs = 2).
template <bool Brain, int Pairs, HalfOp K> Step op_half(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a);
  const uint64_t *b = i.b != kNoSlot ? w.src(i.b) : a;
  const uint64_t *c = i.c != kNoSlot ? w.src(i.c) : a;
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) -> uint64_t {
    uint64_t result = 0;
    for (int k = 0; k < Pairs; ++k) {
      const int shift = 16 * k;
      result |= uint64_t(half_op<Brain, K>(i, static_cast<uint16_t>(a[l] >> shift),
                                           static_cast<uint16_t>(b[l] >> shift),
                                           static_cast<uint16_t>(c[l] >> shift)))
                << shift;
    }
    return result;
  });
  return Step::Next;
}

// setp on f16/bf16 (one predicate) and on pairs (setp.f16x2 p|q: p for the low half, q for the
// high one).
template <bool Brain, int Pairs> Step op_half_setp(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  const Compare compare = i.compare;
  auto test = [&](uint32_t l, int k) {
    const uint16_t x = flush_half<Brain>(static_cast<uint16_t>(a[l] >> (16 * k)), i.ftz);
    const uint16_t y = flush_half<Brain>(static_cast<uint16_t>(b[l] >> (16 * k)), i.ftz);
    // Widening to f32 is exact, so the comparison is the halves' own.
    if constexpr (Brain)
      return fp::compare(compare, fp::bf16_to_f32(fp::BFloat16{x}),
                         fp::bf16_to_f32(fp::BFloat16{y}));
    else
      return fp::compare(compare, fp::f16_to_f32(fp::Half{x}), fp::f16_to_f32(fp::Half{y}));
  };
  if constexpr (Pairs == 1) {
    bool result[kWarpSize];
    for (uint32_t l = 0; l < kWarpSize; ++l)
      result[l] = test(l, 0);
    write_setp(w, i, result);
  } else {
    bool low[kWarpSize], high[kWarpSize];
    for (uint32_t l = 0; l < kWarpSize; ++l)
      low[l] = test(l, 0), high[l] = test(l, 1);
    for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) -> uint64_t { return low[l]; });
    for_lanes(w.mask, w.dst(i.d2), [&](uint32_t l) -> uint64_t { return high[l]; });
  }
  return Step::Next;
}

template <class T> Step op_fset(Lanes &w, const Instr &i) {
  return op_set_value<op_fsetp<T>>(w, i);
}
template <bool Brain> Step op_half_set(Lanes &w, const Instr &i) {
  return op_set_value<op_half_setp<Brain, 1>>(w, i);
}
// set on pairs: each half of d is e's bits (one half's worth) when its halves compare true.
template <bool Brain> Step op_half_set_pair(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *truth = w.src(i.e);
  const uint64_t *c = i.combine == Combine::None ? nullptr : w.src(i.c);
  const Compare compare = i.compare;
  auto test = [&](uint32_t l, int k) {
    const uint16_t x = flush_half<Brain>(static_cast<uint16_t>(a[l] >> (16 * k)), i.ftz);
    const uint16_t y = flush_half<Brain>(static_cast<uint16_t>(b[l] >> (16 * k)), i.ftz);
    bool result;
    if constexpr (Brain)
      result = fp::compare(compare, fp::bf16_to_f32(fp::BFloat16{x}),
                           fp::bf16_to_f32(fp::BFloat16{y}));
    else
      result = fp::compare(compare, fp::f16_to_f32(fp::Half{x}), fp::f16_to_f32(fp::Half{y}));
    if (c == nullptr)
      return result;
    const bool cv = ((c[l] & 1) != 0) != i.negate_c;
    return i.combine == Combine::And  ? result && cv
           : i.combine == Combine::Or ? result || cv
                                      : result != cv;
  };
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) -> uint64_t {
    const uint64_t half = truth[l] & 0xffff;
    return (test(l, 1) ? half << 16 : 0) | (test(l, 0) ? half : 0);
  });
  return Step::Next;
}

// --- cvt with floating point -----------------------------------------------------------------

// The value types cvt converts between, as the kinds float_math.h distinguishes.
enum class Kind { F16, BF16, F32, F64, Signed, Unsigned };

template <Kind K> struct KindTraits;
template <> struct KindTraits<Kind::F16> { using Bits = uint16_t; };
template <> struct KindTraits<Kind::BF16> { using Bits = uint16_t; };
template <> struct KindTraits<Kind::F32> { using Bits = float; };
template <> struct KindTraits<Kind::F64> { using Bits = double; };

// cvt.frnd/irnd{.ftz}{.sat}.D.S for every pair with a floating-point side. Integer sides come
// as Signed or Unsigned with their width in bits.
template <Kind D, Kind S, int DBits = 0, int SBits = 0>
Step op_cvt_float(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const bool ftz = i.ftz, sat = i.saturate;
  // Instr::mode: kCvtIntegral, kCvtRelu, kCvtSatfinite.
  const bool integral = (i.mode & kCvtIntegral) != 0;
  const fp::HalfOptions options{.relu = (i.mode & kCvtRelu) != 0,
                                .satfinite = (i.mode & kCvtSatfinite) != 0,
                                .sat = sat,
                                .ftz = ftz};
  const uint64_t *a = w.src(i.a);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) -> uint64_t {
    const uint64_t in = a[l];
    // The source as a double (exact for every float kind) for integer destinations, and as
    // its own kind for float ones.
    if constexpr (D == Kind::Signed || D == Kind::Unsigned) {
      int64_t s = 0;
      uint64_t u = 0;
      if constexpr (S == Kind::F16) {
        if constexpr (D == Kind::Signed)
          s = fp::to_signed(fp::Half{static_cast<uint16_t>(in)}, r, DBits);
        else
          u = fp::to_unsigned(fp::Half{static_cast<uint16_t>(in)}, r, DBits);
      } else if constexpr (S == Kind::BF16) {
        if constexpr (D == Kind::Signed)
          s = fp::to_signed(fp::BFloat16{static_cast<uint16_t>(in)}, r, DBits);
        else
          u = fp::to_unsigned(fp::BFloat16{static_cast<uint16_t>(in)}, r, DBits);
      } else if constexpr (S == Kind::F32) {
        if constexpr (D == Kind::Signed)
          s = fp::to_signed(narrow<float>(in), r, DBits, ftz);
        else
          u = fp::to_unsigned(narrow<float>(in), r, DBits, ftz);
      } else {
        if constexpr (D == Kind::Signed)
          s = fp::to_signed(narrow<double>(in), r, DBits);
        else
          u = fp::to_unsigned(narrow<double>(in), r, DBits);
      }
      if constexpr (D == Kind::Signed)
        return static_cast<uint64_t>(s);
      else
        return u;
    } else if constexpr (S == Kind::Signed || S == Kind::Unsigned) {
      // Integer source: its value from the low SBits, extended by its signedness.
      const uint64_t mask = SBits == 64 ? ~uint64_t(0) : (uint64_t(1) << SBits) - 1;
      const uint64_t raw = in & mask;
      const int64_t sv = SBits == 64 ? static_cast<int64_t>(raw)
                                     : static_cast<int64_t>(raw << (64 - SBits)) >> (64 - SBits);
      if constexpr (D == Kind::F64)
        return widen<double>(S == Kind::Signed ? fp::signed_to_f64(sv, r)
                                               : fp::unsigned_to_f64(raw, r));
      else if constexpr (D == Kind::F32) {
        float f = S == Kind::Signed ? fp::signed_to_f32(sv, r) : fp::unsigned_to_f32(raw, r);
        return widen<float>(fp::f32_to_f32(f, ftz, sat));
      } else if constexpr (D == Kind::F16) {
        uint16_t h =
            (S == Kind::Signed ? fp::signed_to_f16(sv, r) : fp::unsigned_to_f16(raw, r)).bits;
        return sat ? saturate_half<false>(h) : h;
      } else {
        return (S == Kind::Signed ? fp::signed_to_bf16(sv, r) : fp::unsigned_to_bf16(raw, r)).bits;
      }
    } else {
      // Float to float.
      if constexpr (D == Kind::F32 && S == Kind::F32)
        return widen<float>(integral ? fp::round_integral(narrow<float>(in), r, ftz, sat)
                                     : fp::f32_to_f32(narrow<float>(in), ftz, sat));
      else if constexpr (D == Kind::F64 && S == Kind::F64)
        return widen<double>(integral
                                 ? fp::round_integral(narrow<double>(in), r, sat)
                                 : (sat ? fp::saturate(narrow<double>(in)) : narrow<double>(in)));
      else if constexpr (D == Kind::F32 && S == Kind::F64)
        return widen<float>(fp::f64_to_f32(narrow<double>(in), r, ftz, sat));
      else if constexpr (D == Kind::F64 && S == Kind::F32)
        return widen<double>(fp::f32_to_f64(narrow<float>(in), ftz, sat));
      else if constexpr (D == Kind::F16 && S == Kind::F32)
        return fp::f32_to_f16(narrow<float>(in), r, options).bits;
      else if constexpr (D == Kind::F16 && S == Kind::F64)
        return fp::f64_to_f16(narrow<double>(in), r, options).bits;
      else if constexpr (D == Kind::BF16 && S == Kind::F32)
        return fp::f32_to_bf16(narrow<float>(in), r, options).bits;
      else if constexpr (D == Kind::BF16 && S == Kind::F64)
        return fp::f64_to_bf16(narrow<double>(in), r, options).bits;
      else if constexpr (D == Kind::F32 && S == Kind::F16)
        return widen<float>(
            fp::f32_to_f32(fp::f16_to_f32(fp::Half{static_cast<uint16_t>(in)}), ftz, sat));
      else if constexpr (D == Kind::F32 && S == Kind::BF16)
        return widen<float>(fp::f32_to_f32(
            fp::bf16_to_f32(fp::BFloat16{static_cast<uint16_t>(in)}, ftz), ftz, sat));
      else if constexpr (D == Kind::F64 && S == Kind::F16)
        return widen<double>(fp::f16_to_f64(fp::Half{static_cast<uint16_t>(in)}));
      else if constexpr (D == Kind::F64 && S == Kind::BF16)
        return widen<double>(fp::bf16_to_f64(fp::BFloat16{static_cast<uint16_t>(in)}));
      else if constexpr (D == Kind::F16 && S == Kind::F16) {
        uint16_t h = static_cast<uint16_t>(in);
        if (integral)
          h = fp::exact::round_integral_f16(h, r);
        return sat ? saturate_half<false>(h) : h;
      } else if constexpr (D == Kind::BF16 && S == Kind::BF16)
        return integral ? fp::exact::round_integral_bf16(static_cast<uint16_t>(in), r)
                        : static_cast<uint16_t>(in);
      else if constexpr (D == Kind::BF16 && S == Kind::F16)
        return fp::f16_to_bf16(fp::Half{static_cast<uint16_t>(in)}, r).bits;
      else
        return fp::bf16_to_f16(fp::BFloat16{static_cast<uint16_t>(in)}, r, options).bits;
    }
  });
  return Step::Next;
}

// cvt.{rna,rn,rz}{.satfinite}.tf32.f32: the f32 with 10 bits of mantissa, the 13 low ones zero.
template <fp::Tf32Rounding R> Step op_cvt_tf32(Lanes &w, const Instr &i) {
  const fp::HalfOptions options{.satfinite = i.saturate};
  return unary<float, uint32_t>(w, i, [=](float a) { return fp::f32_to_tf32(a, R, options); });
}

// cvt.rn{.relu}{.satfinite}.f16x2.f32 d, a, b and .bf16x2.f32: a goes to the upper half.
template <bool Brain> Step op_cvt_pair(Lanes &w, const Instr &i) {
  const fp::Rounding r = rounding_of(i.round);
  const fp::HalfOptions options{.relu = (i.mode & kPairRelu) != 0,
                                .satfinite = (i.mode & kPairSatfinite) != 0};
  return binary<float, uint32_t>(w, i, [=](float a, float b) {
    return Brain ? fp::f32x2_to_bf16x2(a, b, r, options) : fp::f32x2_to_f16x2(a, b, r, options);
  });
}

} // namespace exec
