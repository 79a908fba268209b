// Operation bodies of the rarer integer families (the carry chain, 24-bit multiplies, bit fields,
// permutes, bit counts and dot products), applying the pure semantics of int_math.h lane by lane.
#pragma once

#include "exec/semantics/int_math.h"
#include "exec/interpreter/ops_integer.h"

namespace exec {

template <class T> using Word = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

// add.cc, addc(.cc), sub.cc, subc(.cc): the carry flag lives in its own slot, per lane.
template <class T, bool Subtract> Step op_carry_add(Lanes &w, const Instr &i) {
  using W = Word<T>;
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  uint64_t *carry = w.dst(kCarrySlot);
  uint64_t value[kWarpSize], flag[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const bool in = (i.mode & kCarryIn) && (carry[l] & 1);
    const auto r = Subtract ? intops::sub_borrow<W>(static_cast<W>(a[l]), static_cast<W>(b[l]), in)
                            : intops::add_carry<W>(static_cast<W>(a[l]), static_cast<W>(b[l]), in);
    value[l] = widen<T>(static_cast<T>(r.value));
    flag[l] = r.carry;
  }
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) { return value[l]; });
  if (i.mode & kCarryOut)
    for_lanes(w.mask, carry, [&](uint32_t l) { return flag[l]; });
  return Step::Next;
}
template <class T> Step op_carry_add_rows(Lanes &w, const Instr &i) {
  return op_carry_add<T, false>(w, i);
}
template <class T> Step op_carry_sub_rows(Lanes &w, const Instr &i) {
  return op_carry_add<T, true>(w, i);
}
template <class T> Step op_carry_mad(Lanes &w, const Instr &i) {
  using W = Word<T>;
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *c = w.src(i.c);
  uint64_t *carry = w.dst(kCarrySlot);
  uint64_t value[kWarpSize], flag[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const bool in = (i.mode & kCarryIn) && (carry[l] & 1);
    const auto r =
        intops::mad_carry<W>(static_cast<W>(a[l]), static_cast<W>(b[l]), static_cast<W>(c[l]), in,
                             (i.mode & kHighHalf) != 0, std::is_signed_v<T>);
    value[l] = widen<T>(static_cast<T>(r.value));
    flag[l] = r.carry;
  }
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) { return value[l]; });
  if (i.mode & kCarryOut)
    for_lanes(w.mask, carry, [&](uint32_t l) { return flag[l]; });
  return Step::Next;
}

template <class T> Step op_mul24(Lanes &w, const Instr &i) {
  const bool high = i.mode & kHighHalf;
  return binary<uint32_t, T>(w, i, [=](uint32_t a, uint32_t b) {
    return static_cast<T>(intops::mul24(a, b, high, std::is_signed_v<T>));
  });
}
template <class T> Step op_mad24(Lanes &w, const Instr &i) {
  const bool high = i.mode & kHighHalf, sat = i.saturate;
  return ternary<uint32_t, T>(w, i, [=](uint32_t a, uint32_t b, uint32_t c) {
    return static_cast<T>(intops::mad24(a, b, c, high, std::is_signed_v<T>, sat));
  });
}
template <class T> Step op_sad(Lanes &w, const Instr &i) {
  using W = Word<T>;
  return ternary<W, T>(w, i, [](W a, W b, W c) {
    return static_cast<T>(intops::sad<W>(a, b, c, std::is_signed_v<T>));
  });
}
template <class T> Step op_bfe(Lanes &w, const Instr &i) {
  using W = Word<T>;
  return ternary<W, T, uint32_t>(w, i, [](W a, W b, uint32_t c) {
    return static_cast<T>(intops::bfe<W>(a, static_cast<uint32_t>(b), c, std::is_signed_v<T>));
  });
}
template <class T> Step op_bfi(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *c = w.src(i.c), *e = w.src(i.e);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) {
    return widen<T>(intops::bfi<T>(static_cast<T>(a[l]), static_cast<T>(b[l]),
                                   static_cast<uint32_t>(c[l]), static_cast<uint32_t>(e[l])));
  });
  return Step::Next;
}
inline Step op_prmt(Lanes &w, const Instr &i) {
  const auto mode = static_cast<intops::PrmtMode>(i.mode);
  return ternary<uint32_t>(
      w, i, [=](uint32_t a, uint32_t b, uint32_t c) { return intops::prmt(a, b, c, mode); });
}
inline Step op_lop3(Lanes &w, const Instr &i) {
  const uint8_t lut = i.mode;
  return ternary<uint32_t>(
      w, i, [=](uint32_t a, uint32_t b, uint32_t c) { return intops::lop3(a, b, c, lut); });
}
inline Step op_shf(Lanes &w, const Instr &i) {
  const bool left = i.mode & kShiftLeft, clamp = i.mode & kClamp;
  return ternary<uint32_t>(
      w, i, [=](uint32_t a, uint32_t b, uint32_t c) { return intops::shf(a, b, c, left, clamp); });
}
template <class T> Step op_popc(Lanes &w, const Instr &i) {
  return unary<T, uint32_t>(w, i, [](T a) { return intops::popc<T>(a); });
}
template <class T> Step op_clz(Lanes &w, const Instr &i) {
  return unary<T, uint32_t>(w, i, [](T a) { return intops::clz<T>(a); });
}
template <class T> Step op_brev(Lanes &w, const Instr &i) {
  return unary<T>(w, i, [](T a) { return intops::brev<T>(a); });
}
template <class T> Step op_bfind(Lanes &w, const Instr &i) {
  using W = Word<T>;
  const bool shift_amount = i.mode & kShiftAmount;
  return unary<W, uint32_t>(
      w, i, [=](W a) { return intops::bfind<W>(a, std::is_signed_v<T>, shift_amount); });
}
inline Step op_fns(Lanes &w, const Instr &i) {
  return ternary<uint32_t, uint32_t, int32_t>(
      w, i,
      [](uint32_t mask, uint32_t base, int32_t offset) { return intops::fns(mask, base, offset); });
}
template <bool ASigned, bool BSigned> Step op_dp4a(Lanes &w, const Instr &i) {
  return ternary<uint32_t>(w, i, [](uint32_t a, uint32_t b, uint32_t c) {
    return intops::dp4a(a, b, c, ASigned, BSigned);
  });
}
template <bool ASigned, bool BSigned> Step op_dp2a(Lanes &w, const Instr &i) {
  const bool high = i.mode & kHighHalf;
  return ternary<uint32_t>(w, i, [=](uint32_t a, uint32_t b, uint32_t c) {
    return intops::dp2a(a, b, c, ASigned, BSigned, high);
  });
}
inline Step op_bmsk(Lanes &w, const Instr &i) {
  const bool clamp = i.mode & kClamp;
  return binary<uint32_t>(w, i, [=](uint32_t a, uint32_t b) { return intops::bmsk(a, b, clamp); });
}
template <bool Signed> Step op_szext(Lanes &w, const Instr &i) {
  const bool clamp = i.mode & kClamp;
  return binary<uint32_t>(
      w, i, [=](uint32_t a, uint32_t b) { return intops::szext(a, b, Signed, clamp); });
}

} // namespace exec
