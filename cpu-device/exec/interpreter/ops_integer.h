// Operation bodies of the integer, logic, comparison, selection and move families, each written
// once as a template over its operand type and applied lane by lane.
//
// Where the CPU device knowingly differs from a GPU:
// - Integer division by zero, which PTX leaves machine-specific, gives a quotient with every bit
//   set and a remainder equal to the dividend, for signed and unsigned types alike.
// - The most negative value divided by -1 wraps to itself; its remainder is 0.
#pragma once

#include <limits>
#include <utility>

#include "exec/interpreter/lanes.h"

namespace exec {

template <class T> using Unsigned = std::make_unsigned_t<T>;

// The type twice as wide as T, with T's signedness.
template <class T>
using Wider =
    std::conditional_t<sizeof(T) == 2, std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>,
                       std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;

// Wrap-around arithmetic on T, done in a 64-bit unsigned type so nothing overflows.
template <class T> inline T wrap_add(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) + uint64_t(Unsigned<T>(b)));
}
template <class T> inline T wrap_sub(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) - uint64_t(Unsigned<T>(b)));
}
template <class T> inline T wrap_mul(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) * uint64_t(Unsigned<T>(b)));
}
// The upper half of the full 2N-bit product.
template <class T> inline T high_half(T a, T b) {
  if constexpr (sizeof(T) == 8) {
    using W = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
    return static_cast<T>((W(a) * W(b)) >> 64);
  } else {
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    return static_cast<T>((W(a) * W(b)) >> (8 * sizeof(T)));
  }
}
template <class T> inline Wider<T> wide_product(T a, T b) {
  return static_cast<Wider<T>>(Wider<T>(a) * Wider<T>(b));
}
inline int32_t clamp_to_s32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// --- integer arithmetic ---------------------------------------------------------------------

template <class T> Step op_add(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return wrap_add(a, b); });
}
template <class T> Step op_sub(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return wrap_sub(a, b); });
}
inline Step op_add_saturated(Lanes &w, const Instr &i) {
  return binary<int32_t>(w, i, [](int32_t a, int32_t b) { return clamp_to_s32(int64_t(a) + b); });
}
inline Step op_sub_saturated(Lanes &w, const Instr &i) {
  return binary<int32_t>(w, i, [](int32_t a, int32_t b) { return clamp_to_s32(int64_t(a) - b); });
}
template <class T> Step op_mul_lo(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return wrap_mul(a, b); });
}
template <class T> Step op_mul_hi(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return high_half(a, b); });
}
template <class T> Step op_mul_wide(Lanes &w, const Instr &i) {
  return binary<T, Wider<T>>(w, i, [](T a, T b) { return wide_product(a, b); });
}
template <class T> Step op_mad_lo(Lanes &w, const Instr &i) {
  return ternary<T>(w, i, [](T a, T b, T c) { return wrap_add(wrap_mul(a, b), c); });
}
template <class T> Step op_mad_hi(Lanes &w, const Instr &i) {
  return ternary<T>(w, i, [](T a, T b, T c) { return wrap_add(high_half(a, b), c); });
}
template <class T> Step op_mad_wide(Lanes &w, const Instr &i) {
  using W = Wider<T>;
  return ternary<T, W, W>(w, i, [](T a, T b, W c) { return wrap_add<W>(wide_product(a, b), c); });
}
template <class T> inline T divide(T a, T b) {
  if (b == 0)
    return static_cast<T>(~Unsigned<T>(0));
  if (std::is_signed_v<T> && a == std::numeric_limits<T>::min() && b == T(-1))
    return a;
  return static_cast<T>(a / b);
}
template <class T> inline T remainder_of(T a, T b) {
  if (b == 0)
    return a;
  if (std::is_signed_v<T> && b == T(-1))
    return 0;
  return static_cast<T>(a % b);
}
template <class T> Step op_div(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return divide(a, b); });
}
template <class T> Step op_rem(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return remainder_of(a, b); });
}
template <class T> Step op_min(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return b < a ? b : a; });
}
template <class T> Step op_max(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return a < b ? b : a; });
}
// min and max with .relu: a negative result becomes 0.
template <class T, bool Max> Step op_minmax_relu(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) {
    const T result = (Max ? a < b : b < a) ? b : a;
    return result < 0 ? T(0) : result;
  });
}
// add, sub, min and max on two 16-bit integers in a 32-bit register (.u16x2, .s16x2), each
// half on its own (sums wrap); a nonzero mode is .relu, which clamps each half at 0.
enum class PairOp : uint8_t { Add, Sub, Min, Max };
template <class Half, PairOp O> Step op_pair16(Lanes &w, const Instr &i) {
  const bool relu = i.mode != 0;
  return binary<uint32_t>(w, i, [relu](uint32_t a, uint32_t b) {
    uint32_t result = 0;
    for (int k = 0; k < 2; ++k) {
      const Half x = static_cast<Half>(a >> (16 * k)), y = static_cast<Half>(b >> (16 * k));
      Half half;
      if constexpr (O == PairOp::Add)
        half = static_cast<Half>(static_cast<uint16_t>(x) + static_cast<uint16_t>(y));
      else if constexpr (O == PairOp::Sub)
        half = static_cast<Half>(static_cast<uint16_t>(x) - static_cast<uint16_t>(y));
      else if constexpr (O == PairOp::Min)
        half = y < x ? y : x;
      else
        half = x < y ? y : x;
      if constexpr (std::is_signed_v<Half>)
        if (relu && half < 0)
          half = 0;
      result |= uint32_t(static_cast<uint16_t>(half)) << (16 * k);
    }
    return result;
  });
}
// |most negative| is the most negative value again, as on the GPU.
template <class T> Step op_abs(Lanes &w, const Instr &i) {
  return unary<T>(w, i, [](T a) { return a < 0 ? wrap_sub<T>(0, a) : a; });
}
template <class T> Step op_neg(Lanes &w, const Instr &i) {
  return unary<T>(w, i, [](T a) { return wrap_sub<T>(0, a); });
}

// --- logic and shifts -----------------------------------------------------------------------

template <class T> Step op_and(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return static_cast<T>(a & b); });
}
template <class T> Step op_or(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return static_cast<T>(a | b); });
}
template <class T> Step op_xor(Lanes &w, const Instr &i) {
  return binary<T>(w, i, [](T a, T b) { return static_cast<T>(a ^ b); });
}
template <class T> Step op_not(Lanes &w, const Instr &i) {
  if constexpr (std::is_same_v<T, bool>)
    return unary<bool>(w, i, [](bool a) { return !a; });
  else
    return unary<T>(w, i, [](T a) { return static_cast<T>(~a); });
}
template <class T> Step op_cnot(Lanes &w, const Instr &i) {
  return unary<T>(w, i, [](T a) { return static_cast<T>(a == 0 ? 1 : 0); });
}
// Shift amounts are unsigned 32-bit values; amounts past the width clamp to the width.
template <class T> Step op_shl(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) {
    uint32_t amount = static_cast<uint32_t>(b[l]);
    T value = narrow<T>(a[l]);
    return widen<T>(amount >= 8 * sizeof(T) ? T(0) : static_cast<T>(uint64_t(value) << amount));
  });
  return Step::Next;
}
template <class T> Step op_shr(Lanes &w, const Instr &i) {
  constexpr uint32_t width = 8 * sizeof(T);
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) {
    uint32_t amount = static_cast<uint32_t>(b[l]);
    T value = narrow<T>(a[l]);
    // Signed shifts fill with the sign bit (C++20 >> is arithmetic); unsigned ones with zeros.
    T past_width = std::is_signed_v<T> && value < 0 ? T(-1) : T(0);
    return widen<T>(amount < width ? static_cast<T>(value >> amount) : past_width);
  });
  return Step::Next;
}

// --- comparison and selection ---------------------------------------------------------------

template <class T> inline bool compare_values(Compare compare, T a, T b) {
  switch (compare) {
  case Compare::Eq:
    return a == b;
  case Compare::Ne:
    return a != b;
  case Compare::Lt:
    return a < b;
  case Compare::Le:
    return a <= b;
  case Compare::Gt:
    return a > b;
  case Compare::Ge:
    return a >= b;
  // Integers have no NaN: the unordered comparisons are the ordered ones.
  case Compare::Equ:
    return a == b;
  case Compare::Neu:
    return a != b;
  case Compare::Ltu:
    return a < b;
  case Compare::Leu:
    return a <= b;
  case Compare::Gtu:
    return a > b;
  case Compare::Geu:
    return a >= b;
  case Compare::Num:
    return true;
  case Compare::Nan:
    return false;
  }
  return false;
}

// setp's results p and q from the comparison `result`, with the optional combination.
inline void write_setp(Lanes &w, const Instr &i, const bool *result) {
  if (i.combine == Combine::None) {
    // Straight from the results: copies of p and q into the rows would be calls to memmove.
    for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) { return uint64_t(result[l]); });
    if (i.d2 != kSinkSlot)
      for_lanes(w.mask, w.dst(i.d2), [&](uint32_t l) { return uint64_t(!result[l]); });
    return;
  }
  uint64_t p[kWarpSize], q[kWarpSize];
  const uint64_t *c = w.src(i.c);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const bool cv = ((c[l] & 1) != 0) != i.negate_c, r = result[l];
    switch (i.combine) {
    case Combine::And:
      p[l] = r && cv, q[l] = !r && cv;
      break;
    case Combine::Or:
      p[l] = r || cv, q[l] = !r || cv;
      break;
    case Combine::Xor:
    case Combine::None:
      p[l] = r != cv, q[l] = !r != cv;
      break;
    }
  }
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) { return p[l]; });
  if (i.d2 != kSinkSlot)
    for_lanes(w.mask, w.dst(i.d2), [&](uint32_t l) { return q[l]; });
}

template <class T, Compare C>
inline void compare_lanes(const uint64_t *a, const uint64_t *b, bool *result) {
  for (uint32_t l = 0; l < kWarpSize; ++l)
    result[l] = compare_values(C, narrow<T>(a[l]), narrow<T>(b[l]));
}
// Out of line, so that the comparisons integers never take add nothing to the dispatch loop.
template <class T>
[[gnu::cold, gnu::noinline]] void compare_lanes_unordered(Compare compare, const uint64_t *a,
                                                          const uint64_t *b, bool *result) {
  for (uint32_t l = 0; l < kWarpSize; ++l)
    result[l] = compare_values(compare, narrow<T>(a[l]), narrow<T>(b[l]));
}
template <class T> Step op_setp(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  bool result[kWarpSize];
  // One loop per comparison, so that each vectorizes.
  switch (i.compare) {
  case Compare::Eq:
    compare_lanes<T, Compare::Eq>(a, b, result);
    break;
  case Compare::Ne:
    compare_lanes<T, Compare::Ne>(a, b, result);
    break;
  case Compare::Lt:
    compare_lanes<T, Compare::Lt>(a, b, result);
    break;
  case Compare::Le:
    compare_lanes<T, Compare::Le>(a, b, result);
    break;
  case Compare::Gt:
    compare_lanes<T, Compare::Gt>(a, b, result);
    break;
  case Compare::Ge:
    compare_lanes<T, Compare::Ge>(a, b, result);
    break;
  case Compare::Equ:
  case Compare::Neu:
  case Compare::Ltu:
  case Compare::Leu:
  case Compare::Gtu:
  case Compare::Geu:
  case Compare::Num:
  case Compare::Nan: // the decoder gives integers none of these
    compare_lanes_unordered<T>(i.compare, a, b, result);
    break;
  }
  write_setp(w, i, result);
  return Step::Next;
}
// set: setp's comparison and combination written as a value, the bits of e for true and 0 for
// false (all ones for an integer destination, 1.0 for a floating-point one).
template <Step (*Setp)(Lanes &, const Instr &)> Step op_set_value(Lanes &w, const Instr &i) {
  Instr predicate = i;
  predicate.d2 = kSinkSlot;
  Setp(w, predicate);
  uint64_t *d = w.dst(i.d);
  const uint64_t *truth = w.src(i.e);
  for_lanes(w.mask, d, [&](uint32_t l) -> uint64_t { return d[l] != 0 ? truth[l] : 0; });
  return Step::Next;
}
template <class T> Step op_set(Lanes &w, const Instr &i) {
  return op_set_value<op_setp<T>>(w, i);
}
template <class T> Step op_selp(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *c = w.src(i.c);
  for_lanes(w.mask, w.dst(i.d),
            [&](uint32_t l) { return widen<T>((c[l] & 1) ? narrow<T>(a[l]) : narrow<T>(b[l])); });
  return Step::Next;
}

// --- moves and conversions ------------------------------------------------------------------

template <class T> Step op_mov(Lanes &w, const Instr &i) {
  return unary<T>(w, i, [](T a) { return a; });
}
// mov.b64 {%r1, %r2}, %rd1 and mov.b32 {%h1, %h2}, %r1: the low part goes to the first element.
template <class Whole, class Part> Step op_unpack(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a);
  constexpr uint32_t parts = sizeof(Whole) / sizeof(Part);
  for (uint32_t k = 0; k < parts; ++k) {
    if (i.v[k] == kSinkSlot)
      continue;
    for_lanes(w.mask, w.dst(i.v[k]), [&](uint32_t l) {
      return widen<Part>(static_cast<Part>(narrow<Whole>(a[l]) >> (8 * sizeof(Part) * k)));
    });
  }
  return Step::Next;
}
// mov.b64 %rd1, {%r1, %r2}: the first element is the low part. The elements come as sources
// in v[] (immediates allowed).
template <class Whole, class Part> Step op_pack(Lanes &w, const Instr &i) {
  constexpr uint32_t parts = sizeof(Whole) / sizeof(Part);
  const uint64_t *rows[parts];
  for (uint32_t k = 0; k < parts; ++k)
    rows[k] = w.src(i.v[k]);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) {
    Whole whole = 0;
    for (uint32_t k = 0; k < parts; ++k)
      whole |= static_cast<Whole>(static_cast<Part>(rows[k][l])) << (8 * sizeof(Part) * k);
    return widen<Whole>(whole);
  });
  return Step::Next;
}
// Integer conversion: extension follows the source's signedness, narrowing keeps the low bits,
// and .sat clamps to the destination's range instead.
template <class D, class S> Step op_cvt(Lanes &w, const Instr &i) {
  const bool saturate = i.saturate;
  return unary<S, D>(w, i, [saturate](S source) {
    if (saturate && std::cmp_less(source, std::numeric_limits<D>::min()))
      return std::numeric_limits<D>::min();
    if (saturate && std::cmp_greater(source, std::numeric_limits<D>::max()))
      return std::numeric_limits<D>::max();
    return static_cast<D>(source);
  });
}
template <Space S> uint64_t window_of(const BlockEnv &env) {
  if constexpr (S == Space::Shared)
    return env.shared_window;
  else if constexpr (S == Space::Local)
    return env.local_window;
  else
    return env.param_window;
}
template <Space S> Step op_cvta_to_generic(Lanes &w, const Instr &i) {
  const uint64_t window = window_of<S>(w.env);
  return unary<uint64_t>(w, i, [window](uint64_t a) { return a + window; });
}
template <Space S> Step op_cvta_from_generic(Lanes &w, const Instr &i) {
  const uint64_t window = window_of<S>(w.env);
  return unary<uint64_t>(w, i, [window](uint64_t a) { return a - window; });
}

} // namespace exec
