// Value semantics of PTX's rarer integer instructions, as pure functions of their operands: the
// carry chain, 24-bit multiplies, bit-field and byte-permute operations, bit counts, dot products
// and the new values of integer atomics. Nothing here knows about registers or threads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "exec/semantics/modes.h"

namespace exec::intops {

// The PTX integer widths these functions serve: 32 or 64 bits, as unsigned bit patterns. Signed
// PTX types pass their two's complement bits and say so with an `is_signed` argument.
template <typename T>
concept Word = std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

template <Word T> constexpr unsigned kBits = sizeof(T) * 8;

// --- The carry chain (add.cc, addc, sub.cc, subc, mad.cc, madc) ------------------------------

// A result and the CC.CF bit that the `.cc` forms write.
template <Word T> struct WithCarry {
  T value;
  bool carry;
  bool operator==(const WithCarry &) const = default;
};

// add.cc (carry_in false) and addc(.cc): a + b + CC.CF; CC.CF becomes the carry out of the
// unsigned sum. Signed types give the same bits.
template <Word T> constexpr WithCarry<T> add_carry(T a, T b, bool carry_in) {
  T sum = a + b;
  bool carry = sum < a;
  T total = sum + static_cast<T>(carry_in);
  carry = carry || total < sum;
  return {total, carry};
}

// sub.cc (borrow_in false) and subc(.cc): a - (b + CC.CF); CC.CF holds a borrow, set when the
// unsigned a is smaller than b + CC.CF.
template <Word T> constexpr WithCarry<T> sub_borrow(T a, T b, bool borrow_in) {
  T difference = a - b;
  bool borrow = a < b;
  T total = difference - static_cast<T>(borrow_in);
  borrow = borrow || difference < static_cast<T>(borrow_in);
  return {total, borrow};
}

// The low or high half of the full 2N-bit product of a and b (mul.lo / mul.hi).
template <Word T> constexpr T multiply_half(T a, T b, bool high, bool is_signed) {
  if (!high)
    return a * b;
  if constexpr (std::is_same_v<T, uint32_t>) {
    uint64_t product = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(a)} *
                                                         int64_t{static_cast<int32_t>(b)})
                                 : uint64_t{a} * uint64_t{b};
    return static_cast<uint32_t>(product >> 32);
  } else {
    unsigned __int128 product =
        is_signed ? static_cast<unsigned __int128>(static_cast<__int128>(static_cast<int64_t>(a)) *
                                                   static_cast<__int128>(static_cast<int64_t>(b)))
                  : static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product >> 64);
  }
}

// mad.lo.cc / mad.hi.cc (carry_in false) and madc.lo / madc.hi (carry_in = CC.CF):
// half(a * b) + c + CC.CF, with the carry out of that addition.
template <Word T>
constexpr WithCarry<T> mad_carry(T a, T b, T c, bool carry_in, bool high, bool is_signed) {
  return add_carry(multiply_half(a, b, high, is_signed), c, carry_in);
}

// --- 24-bit multiplies and sad ---------------------------------------------------------------

// The 48-bit product of the low 24 bits of a and b (sign-extended from bit 23 when signed).
constexpr uint64_t product48(uint32_t a, uint32_t b, bool is_signed) {
  if (is_signed) {
    int64_t sa = static_cast<int32_t>(a << 8) >> 8;
    int64_t sb = static_cast<int32_t>(b << 8) >> 8;
    return static_cast<uint64_t>(sa * sb);
  }
  return uint64_t{a & 0xFFFFFFu} * uint64_t{b & 0xFFFFFFu};
}

// mul24.lo: bits 31..0 of the 48-bit product; mul24.hi: bits 47..16.
constexpr uint32_t mul24(uint32_t a, uint32_t b, bool high, bool is_signed) {
  uint64_t product = product48(a, b, is_signed);
  return static_cast<uint32_t>(high ? product >> 16 : product);
}

// mad24: mul24 + c, wrapping; `saturate` (mad24.hi.sat.s32 only) clamps the signed sum to the
// 32-bit range instead.
constexpr uint32_t mad24(uint32_t a, uint32_t b, uint32_t c, bool high, bool is_signed,
                         bool saturate) {
  uint32_t half = mul24(a, b, high, is_signed);
  if (!saturate)
    return half + c;
  int64_t sum = int64_t{static_cast<int32_t>(half)} + int64_t{static_cast<int32_t>(c)};
  sum = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
  return static_cast<uint32_t>(static_cast<int32_t>(sum));
}

// sad: c + |a - b|, the difference taken in the signed or unsigned order of the type; wraps.
template <Word T> constexpr T sad(T a, T b, T c, bool is_signed) {
  using S = std::make_signed_t<T>;
  bool a_less = is_signed ? static_cast<S>(a) < static_cast<S>(b) : a < b;
  return c + (a_less ? b - a : a - b);
}

// --- Bit fields ------------------------------------------------------------------------------

// bfe: `len` bits of a from bit `pos` (each the low 8 bits of its operand). Bits past the top
// of a, and all bits above the field, are copies of the sign bit for signed types (the field's
// top bit, or a's top bit when the field runs past it) and zero for unsigned; len 0 gives 0.
template <Word T> constexpr T bfe(T a, uint32_t b, uint32_t c, bool is_signed) {
  constexpr unsigned msb = kBits<T> - 1;
  unsigned pos = b & 0xFF, len = c & 0xFF;
  bool sign = false;
  if (is_signed && len > 0)
    sign = (a >> std::min(pos + len - 1, msb)) & 1;
  T d = 0;
  for (unsigned i = 0; i <= msb; ++i) {
    bool bit = (i < len && pos + i <= msb) ? ((a >> (pos + i)) & 1) : sign;
    d |= static_cast<T>(bit) << i;
  }
  return d;
}

// bfi: b with `len` low bits of a inserted from bit `pos` (each the low 8 bits of c and d);
// what falls past the top is dropped, len 0 leaves b.
template <Word T> constexpr T bfi(T a, T b, uint32_t c, uint32_t d) {
  constexpr unsigned msb = kBits<T> - 1;
  unsigned pos = c & 0xFF, len = d & 0xFF;
  T f = b;
  for (unsigned i = 0; i < len && pos + i <= msb; ++i) {
    T bit = T{1} << (pos + i);
    f = ((a >> i) & 1) ? (f | bit) : (f & ~bit);
  }
  return f;
}

// bmsk.b32: a mask of b ones starting at bit a. `.wrap` reads both operands modulo 32;
// `.clamp` treats a >= 32 as an empty mask and a width past bit 31 as reaching it.
constexpr uint32_t bmsk(uint32_t a, uint32_t b, bool clamp) {
  uint32_t start = a & 0x1F, width = b & 0x1F;
  if (clamp) {
    if (a >= 32)
      return 0;
    width = std::min<uint32_t>(b, 32);
  }
  uint32_t low = ~uint32_t{0} << start;
  uint32_t end = start + width;
  uint32_t high = end >= 32 ? 0 : ~uint32_t{0} << end;
  return low & ~high;
}

// szext.u32 / szext.s32: the low N bits of a zero- or sign-extended to 32 bits, N = b. N of 0
// gives 0; N >= 32 gives a with `.clamp` and N mod 32 with `.wrap`.
constexpr uint32_t szext(uint32_t a, uint32_t b, bool is_signed, bool clamp) {
  uint32_t n = b & 0x1F;
  bool too_large = clamp && b >= 32;
  uint32_t mask = too_large ? 0 : ~uint32_t{0} << n;
  bool sign = !(n == 0 || too_large || !is_signed) && ((a >> ((n - 1) & 0x1F)) & 1);
  return (a & ~mask) | (sign ? mask : 0);
}

// --- Byte permute, logic and funnel shifts ---------------------------------------------------

// PrmtMode: see modes.h.

// prmt.b32: four bytes picked from the eight of {b, a} (a holds bytes 0..3). In the default
// mode each nibble of c picks a byte with its low three bits, and its top bit replaces the byte
// with copies of its sign bit; the other modes use only c's two low bits.
constexpr uint32_t prmt(uint32_t a, uint32_t b, uint32_t c, PrmtMode mode) {
  uint64_t source = uint64_t{b} << 32 | a;
  // Source byte for d.b0 .. d.b3 per mode and selector (c & 3), from the ISA's table.
  constexpr uint8_t kModeBytes[6][4][4] = {
      {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}, {3, 4, 5, 6}}, // f4e: forward 4 extract
      {{0, 7, 6, 5}, {1, 0, 7, 6}, {2, 1, 0, 7}, {3, 2, 1, 0}}, // b4e: backward 4 extract
      {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}, // rc8: replicate 8
      {{0, 1, 2, 3}, {1, 1, 2, 3}, {2, 2, 2, 3}, {3, 3, 3, 3}}, // ecl: edge clamp left
      {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 1, 2, 2}, {0, 1, 2, 3}}, // ecr: edge clamp right
      {{0, 1, 0, 1}, {2, 3, 2, 3}, {0, 1, 0, 1}, {2, 3, 2, 3}}, // rc16: replicate 16
  };
  static_assert(std::size(kModeBytes) + 1 == enumerator_count<PrmtMode>(),
                "one row of bytes per prmt mode but the default");
  uint32_t d = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t byte;
    if (mode == PrmtMode::Default) {
      uint32_t selector = (c >> (4 * i)) & 0xF;
      byte = static_cast<uint32_t>(source >> (8 * (selector & 7))) & 0xFF;
      if (selector & 8)
        byte = (byte & 0x80) ? 0xFF : 0x00;
    } else {
      unsigned index = kModeBytes[static_cast<int>(mode) - 1][c & 3][i];
      byte = static_cast<uint32_t>(source >> (8 * index)) & 0xFF;
    }
    d |= byte << (8 * i);
  }
  return d;
}

// lop3.b32: each result bit is bit (4a + 2b + c) of `lut`, so that lut = F(0xF0, 0xCC, 0xAA).
constexpr uint32_t lop3(uint32_t a, uint32_t b, uint32_t c, uint8_t lut) {
  uint32_t d = 0;
  for (unsigned term = 0; term < 8; ++term) {
    if (!((lut >> term) & 1))
      continue;
    uint32_t x = (term & 4) ? a : ~a;
    uint32_t y = (term & 2) ? b : ~b;
    uint32_t z = (term & 1) ? c : ~c;
    d |= x & y & z;
  }
  return d;
}

// shf.l / shf.r .b32: the 64-bit {b, a} shifted by c, keeping the upper (left) or lower (right)
// 32 bits. `.clamp` limits the amount to 32, `.wrap` takes it modulo 32.
constexpr uint32_t shf(uint32_t a, uint32_t b, uint32_t c, bool left, bool clamp) {
  uint32_t n = clamp ? std::min<uint32_t>(c, 32) : c & 0x1F;
  uint64_t pair = uint64_t{b} << 32 | a;
  return left ? static_cast<uint32_t>((pair << n) >> 32) : static_cast<uint32_t>(pair >> n);
}

// --- Bit counts ------------------------------------------------------------------------------

template <Word T> constexpr uint32_t popc(T a) { return static_cast<uint32_t>(std::popcount(a)); }
template <Word T> constexpr uint32_t clz(T a) { return static_cast<uint32_t>(std::countl_zero(a)); }

template <Word T> constexpr T brev(T a) {
  T d = 0;
  for (unsigned i = 0; i < kBits<T>; ++i)
    d |= ((a >> i) & 1) << (kBits<T> - 1 - i);
  return d;
}

constexpr uint32_t kNotFound = 0xFFFFFFFFu;

// bfind: the position of the most significant 1 bit (for a negative signed value, of the most
// significant 0 bit), or 0xffffffff when there is none. `.shiftamt` gives instead the left
// shift that brings that bit to the top.
template <Word T> constexpr uint32_t bfind(T a, bool is_signed, bool shift_amount) {
  constexpr unsigned msb = kBits<T> - 1;
  if (is_signed && ((a >> msb) & 1))
    a = ~a;
  if (a == 0)
    return kNotFound;
  uint32_t position = msb - static_cast<uint32_t>(std::countl_zero(a));
  return shift_amount ? msb - position : position;
}

// fns.b32: the position of the n-th set bit of mask counting from bit `base`, upwards for a
// positive offset and downwards for a negative one (offset 0: base itself if set), or
// 0xffffffff. The ISA leaves base > 31 undefined; here it finds nothing.
constexpr uint32_t fns(uint32_t mask, uint32_t base, int32_t offset) {
  if (base > 31)
    return kNotFound;
  if (offset == 0)
    return ((mask >> base) & 1) ? base : kNotFound;
  int64_t count = (offset > 0 ? int64_t{offset} : -int64_t{offset}) - 1;
  int step = offset > 0 ? 1 : -1;
  for (int pos = static_cast<int>(base); pos >= 0 && pos < 32; pos += step) {
    if ((mask >> pos) & 1) {
      if (count == 0)
        return static_cast<uint32_t>(pos);
      --count;
    }
  }
  return kNotFound;
}

// --- Dot products ----------------------------------------------------------------------------

constexpr int32_t byte_of(uint32_t word, unsigned index, bool is_signed) {
  uint32_t byte = (word >> (8 * index)) & 0xFF;
  return is_signed ? static_cast<int8_t>(byte) : static_cast<int32_t>(byte);
}
constexpr int32_t half_of(uint32_t word, unsigned index, bool is_signed) {
  uint32_t half = (word >> (16 * index)) & 0xFFFF;
  return is_signed ? static_cast<int16_t>(half) : static_cast<int32_t>(half);
}

// dp4a: c + the sum of the four byte products of a and b, each byte signed or unsigned per its
// operand's type; 32-bit wrap-around.
constexpr uint32_t dp4a(uint32_t a, uint32_t b, uint32_t c, bool a_signed, bool b_signed) {
  uint32_t sum = c;
  for (unsigned i = 0; i < 4; ++i)
    sum += static_cast<uint32_t>(int64_t{byte_of(a, i, a_signed)} * byte_of(b, i, b_signed));
  return sum;
}

// dp2a.lo / dp2a.hi: c + the two products of a's 16-bit halves with bytes 0,1 (lo) or 2,3 (hi)
// of b; 32-bit wrap-around.
constexpr uint32_t dp2a(uint32_t a, uint32_t b, uint32_t c, bool a_signed, bool b_signed,
                        bool high) {
  unsigned first = high ? 2 : 0;
  uint32_t sum = c;
  for (unsigned i = 0; i < 2; ++i)
    sum +=
        static_cast<uint32_t>(int64_t{half_of(a, i, a_signed)} * byte_of(b, first + i, b_signed));
  return sum;
}

// --- Integer atomics: the value written back for the old value and the operand -----------------

// AtomicOp: see modes.h.

// The new value of atom/red `op` given the old value in memory and operand b. Min and Max
// compare as signed or unsigned per the type; inc and dec wrap as the ISA defines:
// inc gives (old >= b) ? 0 : old + 1, dec gives (old == 0 || old > b) ? b : old - 1.
template <Word T> constexpr T atomic_new_value(AtomicOp op, T old, T b, bool is_signed) {
  using S = std::make_signed_t<T>;
  switch (op) {
  case AtomicOp::Add:
    return old + b;
  case AtomicOp::And:
    return old & b;
  case AtomicOp::Or:
    return old | b;
  case AtomicOp::Xor:
    return old ^ b;
  case AtomicOp::Exch:
    return b;
  case AtomicOp::Min:
    return is_signed ? static_cast<T>(std::min(static_cast<S>(old), static_cast<S>(b)))
                     : std::min(old, b);
  case AtomicOp::Max:
    return is_signed ? static_cast<T>(std::max(static_cast<S>(old), static_cast<S>(b)))
                     : std::max(old, b);
  case AtomicOp::Inc:
    return old >= b ? 0 : old + 1;
  case AtomicOp::Dec:
    return (old == 0 || old > b) ? b : old - 1;
  }
  return old;
}

// atom.cas: the new value is `value` if the old one equals `compare`, else the old one.
template <Word T> constexpr T atomic_cas(T old, T compare, T value) {
  return old == compare ? value : old;
}

} // namespace exec::intops
