// The exact engine behind float_math.h: IEEE 754 operations in any rounding mode, on integers.
//
// Every binary format is handled by one template. A finite nonzero value is unpacked to a sign,
// the exponent of its leading bit and a 64-bit significand with that bit at position 63; an
// operation computes its exact result in 128-bit integers, keeps the top 64 bits with the rest
// folded into a sticky bit, and round_pack rounds that once into the destination format.
#include "exec/semantics/float_math.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace exec::fp {
namespace {

using u128 = unsigned __int128;

// A binary interchange format: exponent and mantissa widths and the NaN rule.
template <int ExpBits, int ManBits, bool KeepsPayload, uint64_t DefaultNan> struct Format {
  // Constants for one format, all derived from the two widths. An encoding is the sign at kExpBits
  // + kMan, then the exponent field, then kMan mantissa bits, held in the low bits of a uint64_t
  // whatever the format's real size.
  static constexpr int kExpBits = ExpBits;
  static constexpr int kMan = ManBits;
  static constexpr int kBias = (1 << (ExpBits - 1)) - 1;
  // Exponent of the smallest normal value. Subnormals share its scale, so their last bit weighs
  // 2^(kEmin - kMan), which is 2^-149 for F32.
  static constexpr int kEmin = 1 - kBias;
  static constexpr int kEmax = kBias;
  static constexpr uint64_t kManMask = (uint64_t(1) << ManBits) - 1;
  static constexpr uint64_t kExpField = (uint64_t(1) << ExpBits) - 1;
  static constexpr uint64_t kSign = uint64_t(1) << (ExpBits + ManBits);
  static constexpr uint64_t kInf = kExpField << ManBits;
  // Encodings of one sign are ordered like their magnitudes, so the largest finite value sits just
  // below infinity: 0x7f7fffff under 0x7f800000 for F32.
  static constexpr uint64_t kMaxFinite = kInf - 1;
  static constexpr uint64_t kQuiet = uint64_t(1) << (ManBits - 1);
  static constexpr bool kKeepsPayload = KeepsPayload;
  static constexpr uint64_t kDefaultNan = DefaultNan;
};
using F64 = Format<11, 52, true, kCanonicalNanF64>;
using F32 = Format<8, 23, false, kCanonicalNanF32>;
using F16 = Format<5, 10, false, kCanonicalNanF16>;
using BF16 = Format<8, 7, false, kCanonicalNanBF16>;

// Subnormals count as Finite: unpack normalizes them, so the arithmetic has no separate case for
// them.
enum class Kind : uint8_t { Zero, Finite, Inf, NaN };

// A finite nonzero value is sig * 2^(exp - 63). For the other kinds exp and sig are just 0, so
// callers have to sort out the kind before doing arithmetic on them.
struct Unpacked {
  Kind kind;
  bool sign;
  int exp;      // exponent of the leading bit (finite nonzero values)
  uint64_t sig; // significand, leading bit at 63 (finite nonzero values)
};

// Splits an encoding into fields and normalizes the significand. The result is exact, since every
// supported mantissa fits in 64 bits with room to spare.
template <class F> Unpacked unpack(uint64_t bits) {
  bool sign = bits & F::kSign;
  uint64_t field = (bits >> F::kMan) & F::kExpField;
  uint64_t man = bits & F::kManMask;
  if (field == F::kExpField)
    return {man ? Kind::NaN : Kind::Inf, sign, 0, 0};
  if (field == 0) {
    if (man == 0)
      return {Kind::Zero, sign, 0, 0};
    // Subnormal: there is no implicit leading bit, so the highest set bit is moved to 63 and the
    // exponent lowered to match. The F32 pattern 1 has lz = 63, giving exp = -126 - 23 + 0 = -149
    // and sig = 2^63.
    int lz = std::countl_zero(man);
    return {Kind::Finite, sign, F::kEmin - F::kMan + (63 - lz), man << lz};
  }
  // Normal value: the implicit leading 1 is put back above the mantissa, then moved up to bit 63.
  return {Kind::Finite, sign, int(field) - F::kBias,
          ((man | (uint64_t(1) << F::kMan)) << (63 - F::kMan))};
}

template <class F> uint64_t signed_zero(bool sign) { return sign ? F::kSign : 0; }

// Result for a magnitude beyond the largest finite value. Only modes that move away from zero for
// this sign reach infinity; the others stop at kMaxFinite, so Down turns a positive overflow into
// the largest finite value.
template <class F> uint64_t overflow(bool sign, Rounding r) {
  bool to_inf =
      r == Rounding::Nearest || (r == Rounding::Up && !sign) || (r == Rounding::Down && sign);
  return signed_zero<F>(sign) | (to_inf ? F::kInf : F::kMaxFinite);
}

// Rounds sign * sig * 2^(exp - 63) into F. sig has its leading bit at 63; bit 0 may be a sticky
// bit standing for nonzero bits below it.
template <class F> uint64_t round_pack(bool sign, int exp, uint64_t sig, Rounding r) {
  // Too large even before rounding. A value that overflows only through the rounding carry is
  // caught further down.
  if (exp > F::kEmax)
    return overflow<F>(sign, r);
  int shift = 63 - F::kMan; // low bits to drop
  // Below the normal range the last kept bit stays fixed at 2^(kEmin - kMan), so more low bits go.
  // For F32 with exp = -149 the shift is 40 + 23 = 63, leaving the single bit 1.
  if (exp < F::kEmin)
    shift += F::kEmin - exp;
  uint64_t kept;
  bool inexact, above_half, at_half;
  // Shifting a uint64_t by 64 or more is undefined, so this case is decided by hand. At exactly 64
  // the value lies between half and all of the smallest subnormal, and sig == 2^63 is the tie; at
  // larger shifts it is below half. Since sig is nonzero, the result is inexact either way.
  if (shift >= 64) {
    kept = 0;
    inexact = true;
    above_half = shift == 64 && sig > (uint64_t(1) << 63);
    at_half = shift == 64 && sig == (uint64_t(1) << 63);
  } else {
    kept = sig >> shift;
    // At least 11 bits are dropped (F64), so a sticky bit at position 0 lies strictly below the
    // half bit. It can break a tie or mark the result inexact, but never pose as the half itself.
    uint64_t rest = sig & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    inexact = rest != 0;
    above_half = rest > half;
    at_half = rest == half;
  }
  // Decides whether the magnitude grows by one unit in the last place. Down and Up look at the
  // sign because kept holds a magnitude: rounding a negative value down makes it larger.
  bool up = false;
  switch (r) {
  case Rounding::Nearest:
    up = above_half || (at_half && (kept & 1));
    break;
  case Rounding::Zero:
    break;
  case Rounding::Down:
    up = inexact && sign;
    break;
  case Rounding::Up:
    up = inexact && !sign;
    break;
  }
  kept += up;
  if (exp >= F::kEmin) {
    // Rounding carried out of an all-ones significand, leaving a power of two, so halving it loses
    // nothing. F32 with exp 127 and 24 one bits rounds to 2^24 here, and the raised exponent then
    // overflows.
    if (kept >> (F::kMan + 1)) {
      kept >>= 1;
      if (++exp > F::kEmax)
        return overflow<F>(sign, r);
    }
    return signed_zero<F>(sign) | (uint64_t(exp + F::kBias) << F::kMan) | (kept & F::kManMask);
  }
  // Subnormal; a carry into bit kMan yields the smallest normal's encoding by itself.
  return signed_zero<F>(sign) | kept;
}

// Makes the NaN result from a NaN operand. Formats that keep payloads only get the quiet bit set;
// the others lose sign and payload to the default pattern.
template <class F> uint64_t quiet(uint64_t nan_bits) {
  return F::kKeepsPayload ? nan_bits | F::kQuiet : F::kDefaultNan;
}
// The NaN result for NaN operands: the first one's payload where the format keeps payloads.
template <class F> uint64_t nan_of(uint64_t a, bool a_nan, uint64_t b, bool b_nan) {
  // The order matters when both operands are NaN: the first one wins.
  if (a_nan)
    return quiet<F>(a);
  if (b_nan)
    return quiet<F>(b);
  return F::kDefaultNan;
}

// Keeps the top 64 bits of a nonzero x, folding the rest into bit 0; returns the position of the
// leading bit through `lead`.
inline uint64_t compress(u128 x, int &lead) {
  // The argument must be nonzero: for zero, lz would be 128 and the shift below undefined.
  uint64_t hi = uint64_t(x >> 64), lo = uint64_t(x);
  int lz = hi ? std::countl_zero(hi) : 64 + std::countl_zero(lo);
  lead = 127 - lz;
  u128 y = x << lz;
  // After normalization the low half holds what doesn't fit, and any set bit there becomes bit 0.
  // That keeps "exactly half" distinct from "just above half" in round_pack.
  return uint64_t(y >> 64) | (uint64_t(y) != 0);
}

// Right shift that records lost bits in bit 0: 5 shifted by 1 gives 2 | 1 = 3. Counts of 128 or
// more are handled apart because the plain shift would be undefined; they leave 1 for a nonzero x.
inline u128 shift_right_sticky(u128 x, int n) {
  if (n <= 0)
    return x;
  if (n >= 128)
    return x != 0;
  return (x >> n) | ((x & ((u128(1) << n) - 1)) != 0);
}

// Adds sa*A*2^(ea-125) and sb*B*2^(eb-125), A and B nonzero with their leading bits at 125.
template <class F>
uint64_t add_magnitudes(bool sa, int ea, u128 A, bool sb, int eb, u128 B, Rounding r) {
  // Puts the larger magnitude first. The alignment shift is then non-negative, A - B can't wrap,
  // and the result takes the sign sa.
  if (eb > ea || (eb == ea && B > A)) {
    std::swap(sa, sb);
    std::swap(ea, eb);
    std::swap(A, B);
  }
  // The sticky bit doesn't disturb the subtraction. Nonzero bits are lost only when the exponents
  // are far apart, and from a difference of 2 on the result's leading bit stays at 124 or above,
  // far over bit 0.
  B = shift_right_sticky(B, ea - eb);
  // Leading bits at 125 leave headroom: the sum stays below 2^127.
  u128 S = sa == sb ? A + B : A - B;
  if (S == 0) // exact cancellation: +0, or -0 when rounding down
    return signed_zero<F>(r == Rounding::Down);
  int lead;
  uint64_t sig = compress(S, lead);
  // The leading bit may have moved from 125, up by a carry or down by cancellation, and the
  // exponent follows it. For 1 + 1, S = 2^126, so lead = 126 and the exponent becomes 0 + 126 -
  // 125 = 1, which is 2.0.
  return round_pack<F>(sa, ea + lead - 125, sig, r);
}

// Settles NaN, infinity and zero operands first, because add_magnitudes needs two nonzero finite
// values. Where one operand decides the result, its own encoding is returned, as no rounding is
// involved.
template <class F> uint64_t add(uint64_t a, uint64_t b, Rounding r) {
  Unpacked x = unpack<F>(a), y = unpack<F>(b);
  if (x.kind == Kind::NaN || y.kind == Kind::NaN)
    return nan_of<F>(a, x.kind == Kind::NaN, b, y.kind == Kind::NaN);
  if (x.kind == Kind::Inf || y.kind == Kind::Inf) {
    if (x.kind == Kind::Inf && y.kind == Kind::Inf && x.sign != y.sign)
      return F::kDefaultNan;
    return x.kind == Kind::Inf ? a : b;
  }
  // Zeros of equal sign keep that sign; opposite ones give +0, or -0 when rounding down. The same
  // rule applies to exact cancellation in add_magnitudes.
  if (x.kind == Kind::Zero && y.kind == Kind::Zero)
    return signed_zero<F>(x.sign == y.sign ? x.sign : r == Rounding::Down);
  if (x.kind == Kind::Zero)
    return b;
  if (y.kind == Kind::Zero)
    return a;
  // A shift by 62 takes the leading bit from 63 to 125.
  return add_magnitudes<F>(x.sign, x.exp, u128(x.sig) << 62, y.sign, y.exp, u128(y.sig) << 62, r);
}

// Multiplies the significands exactly in 128 bits and rounds once. An infinity times a zero has no
// value and gives the default NaN; this is tested before the general infinity result.
template <class F> uint64_t mul(uint64_t a, uint64_t b, Rounding r) {
  Unpacked x = unpack<F>(a), y = unpack<F>(b);
  if (x.kind == Kind::NaN || y.kind == Kind::NaN)
    return nan_of<F>(a, x.kind == Kind::NaN, b, y.kind == Kind::NaN);
  bool sign = x.sign != y.sign;
  if (x.kind == Kind::Inf || y.kind == Kind::Inf) {
    if (x.kind == Kind::Zero || y.kind == Kind::Zero)
      return F::kDefaultNan;
    return signed_zero<F>(sign) | F::kInf;
  }
  if (x.kind == Kind::Zero || y.kind == Kind::Zero)
    return signed_zero<F>(sign);
  int lead;
  // Two leading bits at 63 give a product led by bit 126 or 127. For 1.5 * 1.5 the product is 9 *
  // 2^124 with lead = 127, so the exponent is 0 + 0 + 127 - 126 = 1 and the value 1.125 * 2 =
  // 2.25.
  uint64_t sig = compress(u128(x.sig) * y.sig, lead);
  return round_pack<F>(sign, x.exp + y.exp + lead - 126, sig, r);
}

// Fused multiply-add: the product is kept exact and only the final sum is rounded, which separate
// calls to mul and add could not reproduce.
template <class F> uint64_t fma(uint64_t a, uint64_t b, uint64_t c, Rounding r) {
  Unpacked x = unpack<F>(a), y = unpack<F>(b), z = unpack<F>(c);
  if (x.kind == Kind::NaN || y.kind == Kind::NaN)
    return nan_of<F>(a, x.kind == Kind::NaN, b, y.kind == Kind::NaN);
  // Tested before infinity times zero, so a NaN addend passes on its payload even when the product
  // itself is invalid.
  if (z.kind == Kind::NaN)
    return quiet<F>(c);
  bool sp = x.sign != y.sign;
  bool product_inf = x.kind == Kind::Inf || y.kind == Kind::Inf;
  bool product_zero = x.kind == Kind::Zero || y.kind == Kind::Zero;
  if (product_inf && product_zero)
    return F::kDefaultNan;
  if (product_inf) {
    if (z.kind == Kind::Inf && z.sign != sp)
      return F::kDefaultNan;
    return signed_zero<F>(sp) | F::kInf;
  }
  if (z.kind == Kind::Inf)
    return c;
  // A zero product adds nothing to a nonzero c, which is returned as it stands. With c zero too,
  // the signs decide as they do in add.
  if (product_zero) {
    if (z.kind == Kind::Zero)
      return signed_zero<F>(sp == z.sign ? sp : r == Rounding::Down);
    return c;
  }
  u128 P = u128(x.sig) * y.sig; // leading bit at 126 or 127, low bits zero
  int ep = x.exp + y.exp;
  // Moves the product's leading bit to 125, where add_magnitudes expects it. The bits shifted out
  // are zeros, because each significand ends in at least 11 zero bits.
  if (P >> 127) {
    P >>= 2;
    ep += 1;
  } else {
    P >>= 1;
  }
  // add_magnitudes does not take a zero operand, so the product is rounded alone.
  if (z.kind == Kind::Zero) {
    int lead;
    uint64_t sig = compress(P, lead);
    return round_pack<F>(sp, ep + lead - 125, sig, r);
  }
  return add_magnitudes<F>(sp, ep, P, z.sign, z.exp, u128(z.sig) << 62, r);
}

// Divides the significands as integers and lets the remainder decide the sticky bit. The special
// cases come in an order that gives the default NaN for inf/inf and 0/0, and a signed infinity for
// any other division by zero.
template <class F> uint64_t div(uint64_t a, uint64_t b, Rounding r) {
  Unpacked x = unpack<F>(a), y = unpack<F>(b);
  if (x.kind == Kind::NaN || y.kind == Kind::NaN)
    return nan_of<F>(a, x.kind == Kind::NaN, b, y.kind == Kind::NaN);
  bool sign = x.sign != y.sign;
  if (x.kind == Kind::Inf)
    return y.kind == Kind::Inf ? F::kDefaultNan : signed_zero<F>(sign) | F::kInf;
  if (y.kind == Kind::Inf)
    return signed_zero<F>(sign);
  if (y.kind == Kind::Zero)
    return x.kind == Kind::Zero ? F::kDefaultNan : signed_zero<F>(sign) | F::kInf;
  if (x.kind == Kind::Zero)
    return signed_zero<F>(sign);
  // The significands' ratio lies between 1/2 and 2, so scaling by 2^64 gives a quotient of 64 or
  // 65 bits, more than any format keeps. For 1/3 the lead is 63 and the exponent 0 - 1 + 63 - 64 =
  // -2, matching 1.333 * 2^-2.
  u128 numerator = u128(x.sig) << 64;
  u128 q = numerator / y.sig;
  bool sticky = numerator % y.sig != 0;
  int lead;
  uint64_t sig = compress(q, lead) | sticky;
  return round_pack<F>(sign, x.exp - y.exp + lead - 64, sig, r);
}

// floor(sqrt(x)) for x < 2^128.
uint64_t isqrt(u128 x) {
  // A floating-point estimate that the two loops correct to the exact floor, so its accuracy
  // affects only the number of steps. The cap avoids converting 2^64 to uint64_t, which would be
  // undefined for x near 2^128.
  long double estimate = std::sqrt(static_cast<long double>(x));
  uint64_t s = estimate >= 18446744073709551615.0L ? ~uint64_t(0) : uint64_t(estimate);
  while (u128(s) * s > x)
    --s;
  // Stops at the largest uint64_t, since s + 1 would wrap to 0 there.
  while (s != ~uint64_t(0) && u128(s + 1) * (s + 1) <= x)
    ++s;
  return s;
}

// The order of the tests carries the special cases: zero comes before the sign test, so -0 is
// returned as -0, while infinity comes after it, so negative infinity gives a NaN.
template <class F> uint64_t sqrt(uint64_t a, Rounding r) {
  Unpacked x = unpack<F>(a);
  if (x.kind == Kind::NaN)
    return quiet<F>(a);
  if (x.kind == Kind::Zero)
    return a;
  if (x.sign)
    return F::kDefaultNan;
  if (x.kind == Kind::Inf)
    return a;
  // value = X * 2^e2 with e2 even and X in [2^126, 2^128).
  int e2 = x.exp - 127;
  u128 X = u128(x.sig) << 64;
  // Halving the exponent needs it even. For 4.0, exp = 2 gives e2 = -125 and X = 2^127; the
  // adjustment makes them -124 and 2^126, so s = 2^63 and the exponent is 63 - 62 = 1, which is
  // 2.0.
  if (e2 & 1) {
    X >>= 1; // the significand's low bits are zero, so nothing is lost
    e2 += 1;
  }
  // With X in [2^126, 2^128) the root lies in [2^63, 2^64). Its leading bit is already at 63, so
  // it goes to round_pack without compress.
  uint64_t s = isqrt(X);
  bool sticky = u128(s) * s != X;
  return round_pack<F>(false, 63 + e2 / 2, s | sticky, r);
}

// Changes format by unpacking from one and rounding once into the other. Values that are subnormal
// in From can become normal in To, as the unpacked exponent is not tied to either format.
template <class From, class To> uint64_t convert(uint64_t a, Rounding r) {
  Unpacked x = unpack<From>(a);
  switch (x.kind) {
  case Kind::NaN:
    // A payload survives only into a format that keeps payloads and is at least as wide. It is
    // aligned to the top of the new mantissa, with the sign kept and the quiet bit set.
    if constexpr (To::kKeepsPayload && From::kMan <= To::kMan)
      return signed_zero<To>(x.sign) | To::kInf | To::kQuiet |
             ((a & From::kManMask) << (To::kMan - From::kMan));
    else
      return To::kDefaultNan;
  case Kind::Inf:
    return signed_zero<To>(x.sign) | To::kInf;
  case Kind::Zero:
    return signed_zero<To>(x.sign);
  case Kind::Finite:
    break;
  }
  return round_pack<To>(x.sign, x.exp, x.sig, r);
}

// Normalizes the magnitude for round_pack: 5 has lz = 61, so exp = 2 and sig = 5 << 61. Zero
// returns +0 whatever the negative flag says.
template <class F> uint64_t from_integer(bool negative, uint64_t magnitude, Rounding r) {
  if (magnitude == 0)
    return 0;
  int lz = std::countl_zero(magnitude);
  return round_pack<F>(negative, 63 - lz, magnitude << lz, r);
}

// Rounds a finite value's magnitude to an integer by the rule of r. Returns false when the
// magnitude is at least 2^64.
bool integer_magnitude(const Unpacked &x, Rounding r, uint64_t &out) {
  // Works on the magnitude alone; the sign only steers Down and Up, and the caller puts it back.
  if (x.kind == Kind::Zero) {
    out = 0;
    return true;
  }
  if (x.exp >= 64)
    return false;
  uint64_t kept;
  bool inexact, above_half, at_half;
  // Magnitudes below 1 have no integer bits. Only exp == -1, the range from 0.5 up to 1, can reach
  // the half; 0.5 itself is a tie and goes to the even 0 under Nearest.
  if (x.exp < 0) {
    kept = 0;
    inexact = true;
    above_half = x.exp == -1 && x.sig > (uint64_t(1) << 63);
    at_half = x.exp == -1 && x.sig == (uint64_t(1) << 63);
  } else {
    // The shift is 0 when exp is 63, and the conditionals keep the half bit from being computed
    // with a shift of -1. For 2.5, exp = 1 gives shift 62, kept = 2 and a tie, so Nearest stays at
    // 2 while Up gives 3.
    int shift = 63 - x.exp;
    kept = shift ? x.sig >> shift : x.sig;
    uint64_t rest = shift ? x.sig & ((uint64_t(1) << shift) - 1) : 0;
    uint64_t half = shift ? uint64_t(1) << (shift - 1) : 0;
    inexact = rest != 0;
    above_half = shift && rest > half;
    at_half = shift && rest == half;
  }
  bool up = false;
  switch (r) {
  case Rounding::Nearest:
    up = above_half || (at_half && (kept & 1));
    break;
  case Rounding::Zero:
    break;
  case Rounding::Down:
    up = inexact && x.sign;
    break;
  case Rounding::Up:
    up = inexact && !x.sign;
    break;
  }
  if (up && kept == ~uint64_t(0))
    return false;
  out = kept + up;
  return true;
}

template <class F> uint64_t round_integral(uint64_t a, Rounding r) {
  Unpacked x = unpack<F>(a);
  if (x.kind == Kind::NaN)
    return quiet<F>(a);
  // From exponent kMan upwards the last mantissa bit weighs at least 1, so there is no fraction to
  // remove.
  if (x.kind != Kind::Finite || x.exp >= F::kMan)
    return a; // zeros, infinities and values already integral
  uint64_t m;
  integer_magnitude(x, r, m); // cannot fail: |a| < 2^kMan
  // A zero result keeps the operand's sign, so -0.3 rounds to -0; from_integer would return +0.
  // Otherwise m is at most 2^kMan and fits exactly, so the mode passed here has no effect.
  return m == 0 ? signed_zero<F>(x.sign) : from_integer<F>(x.sign, m, Rounding::Zero);
}

} // namespace

namespace exact {
// Typed entry points over the templates. Arguments widen to uint64_t, and results fit the narrower
// return types because a format's sign bit is its highest bit.
uint32_t add_f32(uint32_t a, uint32_t b, Rounding r) { return add<F32>(a, b, r); }
uint32_t mul_f32(uint32_t a, uint32_t b, Rounding r) { return mul<F32>(a, b, r); }
uint32_t fma_f32(uint32_t a, uint32_t b, uint32_t c, Rounding r) { return fma<F32>(a, b, c, r); }
uint32_t div_f32(uint32_t a, uint32_t b, Rounding r) { return div<F32>(a, b, r); }
uint32_t sqrt_f32(uint32_t a, Rounding r) { return sqrt<F32>(a, r); }
uint64_t add_f64(uint64_t a, uint64_t b, Rounding r) { return add<F64>(a, b, r); }
uint64_t mul_f64(uint64_t a, uint64_t b, Rounding r) { return mul<F64>(a, b, r); }
uint64_t fma_f64(uint64_t a, uint64_t b, uint64_t c, Rounding r) { return fma<F64>(a, b, c, r); }
uint64_t div_f64(uint64_t a, uint64_t b, Rounding r) { return div<F64>(a, b, r); }
uint64_t sqrt_f64(uint64_t a, Rounding r) { return sqrt<F64>(a, r); }
uint16_t add_f16(uint16_t a, uint16_t b, Rounding r) { return add<F16>(a, b, r); }
uint16_t mul_f16(uint16_t a, uint16_t b, Rounding r) { return mul<F16>(a, b, r); }
uint16_t fma_f16(uint16_t a, uint16_t b, uint16_t c, Rounding r) { return fma<F16>(a, b, c, r); }
uint16_t add_bf16(uint16_t a, uint16_t b, Rounding r) { return add<BF16>(a, b, r); }
uint16_t mul_bf16(uint16_t a, uint16_t b, Rounding r) { return mul<BF16>(a, b, r); }
uint16_t fma_bf16(uint16_t a, uint16_t b, uint16_t c, Rounding r) { return fma<BF16>(a, b, c, r); }
uint32_t f64_to_f32(uint64_t a, Rounding r) { return convert<F64, F32>(a, r); }
uint16_t f64_to_f16(uint64_t a, Rounding r) { return convert<F64, F16>(a, r); }
uint16_t f64_to_bf16(uint64_t a, Rounding r) { return convert<F64, BF16>(a, r); }
uint16_t f32_to_f16(uint32_t a, Rounding r) { return convert<F32, F16>(a, r); }
uint16_t f32_to_bf16(uint32_t a, Rounding r) { return convert<F32, BF16>(a, r); }
uint16_t f16_to_bf16(uint16_t a, Rounding r) { return convert<F16, BF16>(a, r); }
uint16_t bf16_to_f16(uint16_t a, Rounding r) { return convert<BF16, F16>(a, r); }
// These widenings take no mode: the destination holds every source value exactly, so round_pack
// drops only zeros.
uint32_t f16_to_f32(uint16_t a) { return convert<F16, F32>(a, Rounding::Nearest); }
uint32_t bf16_to_f32(uint16_t a) { return convert<BF16, F32>(a, Rounding::Nearest); }
uint64_t f16_to_f64(uint16_t a) { return convert<F16, F64>(a, Rounding::Nearest); }
uint64_t bf16_to_f64(uint16_t a) { return convert<BF16, F64>(a, Rounding::Nearest); }
// The integer conversions take a sign flag and a magnitude, which lets one routine cover the full
// signed and unsigned 64-bit ranges.
uint64_t int_to_f64(bool n, uint64_t m, Rounding r) { return from_integer<F64>(n, m, r); }
uint32_t int_to_f32(bool n, uint64_t m, Rounding r) { return from_integer<F32>(n, m, r); }
uint16_t int_to_f16(bool n, uint64_t m, Rounding r) { return from_integer<F16>(n, m, r); }
uint16_t int_to_bf16(bool n, uint64_t m, Rounding r) { return from_integer<BF16>(n, m, r); }
uint64_t round_integral_f64(uint64_t a, Rounding r) { return round_integral<F64>(a, r); }
uint32_t round_integral_f32(uint32_t a, Rounding r) { return round_integral<F32>(a, r); }
uint16_t round_integral_f16(uint16_t a, Rounding r) { return round_integral<F16>(a, r); }
uint16_t round_integral_bf16(uint16_t a, Rounding r) { return round_integral<BF16>(a, r); }
} // namespace exact

// ---- Approximations, min/max, classification ----

namespace {
float f32_round(double x) { return float(x); } // one rounding, to nearest
float approx_finish(float d, bool ftz) { return canonical_if_nan(flush_if(d, ftz)); }
} // namespace

float div_approx(float a, float b, bool ftz) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  // The quotient is built from a rounded reciprocal, so it can differ from a / b in the last
  // place. The reciprocal is flushed whatever ftz says, unlike the operands and the result.
  float reciprocal = flush(1.0f / b);
  return approx_finish(a * reciprocal, ftz);
}

float rsqrt_approx(float a, bool ftz) {
  a = flush_if(a, ftz);
  // Computed in double and then rounded to float. A zero gives an infinity of its own sign, as
  // sqrt(-0) is -0, and a negative operand gives a NaN that approx_finish makes canonical.
  return approx_finish(f32_round(1.0 / std::sqrt(double(a))), ftz);
}
float ex2_approx(float a, bool ftz) {
  return approx_finish(f32_round(std::exp2(double(flush_if(a, ftz)))), ftz);
}
float lg2_approx(float a, bool ftz) {
  return approx_finish(f32_round(std::log2(double(flush_if(a, ftz)))), ftz);
}
float sin_approx(float a, bool ftz) {
  return approx_finish(f32_round(std::sin(double(flush_if(a, ftz)))), ftz);
}
float cos_approx(float a, bool ftz) {
  return approx_finish(f32_round(std::cos(double(flush_if(a, ftz)))), ftz);
}
float tanh_approx(float a) { return canonical_if_nan(f32_round(std::tanh(double(a)))); }

double rsqrt_approx(double a) {
  double d = 1.0 / std::sqrt(a);
  return is_nan(d) ? nan_result(a, a) : d;
}

namespace {
using F64High = Format<11, 20, false, 0x7fffffff>; // the upper word of an f64

// Applies f (in double) to the upper 32 bits of a, flushing subnormal inputs and results.
template <class Fn> double high_word_approx(double a, Fn f) {
  // The low 32 bits of the operand are ignored throughout, for classifying it as well as for
  // computing.
  uint32_t high = uint32_t(bits_of(a) >> 32);
  if ((high & 0x7fffffffu) > 0x7ff00000u)
    return f64_from_bits(0x7fffffff00000000ull);
  if ((high & 0x7ff00000u) == 0)
    high &= 0x80000000u; // subnormal input: a signed zero
  double value = f(f64_from_bits(uint64_t(high) << 32));
  // F64High is an f64 cut to 20 mantissa bits, so this rounds to what the upper word can hold. For
  // 1/3, 0x3fd5555555555555 becomes 0x3fd55555.
  uint64_t rounded = convert<F64, F64High>(bits_of(value), Rounding::Nearest);
  if ((rounded & F64High::kInf) == 0)
    rounded &= F64High::kSign; // subnormal result: a signed zero
  if ((rounded & 0x7fffffffu) > 0x7ff00000u)
    return f64_from_bits(0x7fffffff00000000ull);
  return f64_from_bits(rounded << 32);
}
} // namespace

// Subnormal operands have become signed zeros by the time the division runs, so they give signed
// infinities. At the other end, 2^1023 has the subnormal reciprocal 2^-1023, which comes back as
// +0.
double rcp_approx_ftz(double a) {
  return high_word_approx(a, [](double x) { return 1.0 / x; });
}
double rsqrt_approx_ftz(double a) {
  return high_word_approx(a, [](double x) { return 1.0 / std::sqrt(x); });
}

namespace {
// x < y in the order min/max use: numeric, with -0.0 below +0.0.
template <class T> bool below(T x, T y) {
  // The two zeros compare equal with <, so their signs have to be looked at to order them.
  if (x == 0 && y == 0)
    return std::signbit(x) && !std::signbit(y);
  return x < y;
}
// Shared body of the f32 min and max. A single NaN operand is ignored unless propagate_nan is set;
// two NaNs give the canonical one.
float min_max_f32(float a, float b, bool want_max, bool ftz, bool propagate_nan, bool xorsign_abs) {
  a = flush_if(a, ftz);
  b = flush_if(b, ftz);
  // Taken before the absolute values below erase the signs.
  bool negative = std::signbit(a) != std::signbit(b);
  if (xorsign_abs) {
    a = abs(a);
    b = abs(b);
  }
  float d;
  if (is_nan(a) || is_nan(b)) {
    if (propagate_nan || (is_nan(a) && is_nan(b)))
      return f32_from_bits(kCanonicalNanF32);
    d = is_nan(a) ? b : a;
  } else {
    // When neither is below the other, b is chosen; the two then have the same encoding, so the
    // choice doesn't show.
    d = (want_max ? below(b, a) : below(a, b)) ? a : b;
  }
  // The comparison ran on magnitudes, and the result now gets the XOR of the operand signs. For
  // min of -3 and 2, the smaller magnitude is 2 and the signs differ, giving -2.
  if (xorsign_abs)
    d = negative ? -abs(d) : abs(d);
  return d;
}
} // namespace

float min(float a, float b, bool ftz, bool propagate_nan, bool xorsign_abs) {
  return min_max_f32(a, b, false, ftz, propagate_nan, xorsign_abs);
}
float max(float a, float b, bool ftz, bool propagate_nan, bool xorsign_abs) {
  return min_max_f32(a, b, true, ftz, propagate_nan, xorsign_abs);
}
// One NaN operand yields the other operand; only when both are NaN does nan_result choose the NaN.
double min(double a, double b) {
  if (is_nan(a) || is_nan(b))
    return is_nan(a) && is_nan(b) ? nan_result(a, b) : (is_nan(a) ? b : a);
  return below(a, b) ? a : b;
}
double max(double a, double b) {
  if (is_nan(a) || is_nan(b))
    return is_nan(a) && is_nan(b) ? nan_result(a, b) : (is_nan(a) ? b : a);
  return below(b, a) ? a : b;
}

namespace {
template <class T> bool test_value(Property p, T a) {
  switch (p) {
  case Property::Finite:
    return std::isfinite(a);
  case Property::Infinite:
    return std::isinf(a);
  case Property::Number:
    return !std::isnan(a);
  case Property::NotANumber:
    return std::isnan(a);
  case Property::Normal:
    // Zero counts as normal here, though std::isnormal rejects it. Normal, Subnormal, Infinite and
    // NotANumber thereby cover each value exactly once.
    return std::isnormal(a) || a == 0;
  case Property::Subnormal:
    return std::fpclassify(a) == FP_SUBNORMAL;
  }
  return false;
}
} // namespace

bool test(Property p, float a) { return test_value(p, a); }
bool test(Property p, double a) { return test_value(p, a); }

// ---- Conversions ----

Half saturate(Half h) {
  // Clamps to [0, 1] on the bit pattern: NaN and anything with the sign bit, -0 included, become
  // +0. Positive patterns order like their values, so an integer comparison with 0x3c00 (1.0)
  // suffices, and 0x4000 (2.0) or infinity become 1.0.
  if (is_nan(h) || (h.bits & 0x8000))
    return Half{0};
  return h.bits > 0x3c00 ? Half{0x3c00} : h;
}

float f64_to_f32(double a, Rounding r, bool ftz, bool sat) {
  float d = r == Rounding::Nearest ? float(a) : directed::narrow(a, r);
  return finish(d, ftz, sat);
}

double f32_to_f64(float a, bool ftz, bool sat) {
  double d = double(flush_if(a, ftz)); // exact; the host keeps the NaN payload and quiets it
  return sat ? saturate(d) : d;
}

float round_integral(float a, Rounding r, bool ftz, bool sat) {
  // The flush comes before the rounding, since a tiny positive value rounded Up would otherwise
  // become 1.
  float d = f32_from_bits(exact::round_integral_f32(bits_of(flush_if(a, ftz)), r));
  return finish(d, ftz, sat);
}
double round_integral(double a, Rounding r, bool sat) {
  double d = f64_from_bits(exact::round_integral_f64(bits_of(a), r));
  return sat ? saturate(d) : d;
}

namespace {
// Applies .relu/.satfinite/.sat to a converted f16/bf16 pattern; `exp_mask` is the format's
// exponent field (the infinity's encoding) and `one` the encoding of 1.0.
uint16_t half_options(uint16_t bits, HalfOptions o, uint16_t exp_mask, uint16_t one) {
  // With the sign masked off, any pattern above the infinity encoding is a NaN. It is dealt with
  // first, so the later steps see only numbers.
  bool nan = (bits & 0x7fff) > exp_mask;
  if (nan)
    return o.sat ? 0 : 0x7fff;
  // Replaces an infinity, whether from the operand or from rounding overflow, by the largest
  // finite value of its sign: 0x7bff or 0xfbff for f16. Doing this before relu still lets a
  // negative one end as 0.
  if (o.satfinite && (bits & 0x7fff) == exp_mask)
    bits = uint16_t((bits & 0x8000) | (exp_mask - 1));
  if (o.relu && (bits & 0x8000))
    bits = 0;
  if (o.sat) {
    // Removing negatives first leaves patterns that compare as integers in value order.
    if (bits & 0x8000)
      bits = 0;
    else if (bits > one)
      bits = one;
  }
  return bits;
}
constexpr uint16_t kF16Exp = 0x7c00, kF16One = 0x3c00, kBF16Exp = 0x7f80, kBF16One = 0x3f80;

} // namespace

Half f32_to_f16(float a, Rounding r, HalfOptions o) {
  a = flush_if(a, o.ftz);
  // Nearest takes the direct helper; the other modes go through the exact engine. The options are
  // applied afterwards in both cases, to the rounded pattern.
  uint16_t d =
      r == Rounding::Nearest ? f32_to_f16_nearest(a).bits : exact::f32_to_f16(bits_of(a), r);
  return Half{half_options(d, o, kF16Exp, kF16One)};
}
Half f64_to_f16(double a, Rounding r, HalfOptions o) {
  // Rounded once, straight from f64. Going through f32 would round twice and could turn a value
  // just off a tie into a tie.
  return Half{half_options(exact::f64_to_f16(bits_of(a), r), o, kF16Exp, kF16One)};
}
BFloat16 f32_to_bf16(float a, Rounding r, HalfOptions o) {
  a = flush_if(a, o.ftz);
  uint16_t d =
      r == Rounding::Nearest ? f32_to_bf16_nearest(a).bits : exact::f32_to_bf16(bits_of(a), r);
  return BFloat16{half_options(d, o, kBF16Exp, kBF16One)};
}
BFloat16 f64_to_bf16(double a, Rounding r, HalfOptions o) {
  return BFloat16{half_options(exact::f64_to_bf16(bits_of(a), r), o, kBF16Exp, kBF16One)};
}
// bf16 has the wider exponent range but three fewer mantissa bits, so this can round but a finite
// value can't overflow.
BFloat16 f16_to_bf16(Half a, Rounding r) { return BFloat16{exact::f16_to_bf16(a.bits, r)}; }
// The reverse holds here: the mantissa fits, but large values can overflow to infinity and small
// ones lose bits as f16 subnormals.
Half bf16_to_f16(BFloat16 a, Rounding r, HalfOptions o) {
  return Half{half_options(exact::bf16_to_f16(a.bits, r), o, kF16Exp, kF16One)};
}
double f16_to_f64(Half a) { return f64_from_bits(exact::f16_to_f64(a.bits)); }
double bf16_to_f64(BFloat16 a) { return f64_from_bits(exact::bf16_to_f64(a.bits)); }

Half round_integral(Half a, Rounding r) { return Half{exact::round_integral_f16(a.bits, r)}; }
BFloat16 round_integral(BFloat16 a, Rounding r) {
  return BFloat16{exact::round_integral_bf16(a.bits, r)};
}

// Keeps the f32 layout but clears the low 13 mantissa bits, rounding the magnitude as an integer
// so that a carry moves into the exponent by itself.
uint32_t f32_to_tf32(float a, Tf32Rounding r, HalfOptions o) {
  uint32_t x = bits_of(flush_if(a, o.ftz));
  uint32_t magnitude = x & 0x7fffffffu, sign = x & 0x80000000u;
  if (magnitude > 0x7f800000u)
    return kCanonicalNanF32;
  if (magnitude != 0x7f800000u) {
    switch (r) {
    case Tf32Rounding::NearestEven:
      // Half of the dropped range is 0x1000. Adding 0xfff leaves an exact half just short of a
      // carry when bit 13 is 0, and the extra 1 completes the carry when bit 13 is 1, so ties go
      // to the even neighbour.
      magnitude += 0xfffu + ((magnitude >> 13) & 1);
      break;
    case Tf32Rounding::NearestAway:
      // Adding the full half makes an exact tie carry too, away from zero.
      magnitude += 0x1000u;
      break;
    case Tf32Rounding::Zero:
      break;
    }
    magnitude &= ~0x1fffu; // a carry out of the largest finite value gives infinity
  }
  // Placed after the rounding so that it also catches infinities produced by the carry. The
  // replacement is the largest finite value with its low 13 bits clear.
  if (o.satfinite && magnitude == 0x7f800000u)
    magnitude = 0x7f7fe000u;
  if (o.relu && sign)
    return 0;
  return sign | magnitude;
}

// The first operand goes to the upper half of the word, the second to the lower.
uint32_t f32x2_to_f16x2(float a, float b, Rounding r, HalfOptions o) {
  return uint32_t(f32_to_f16(a, r, o).bits) << 16 | f32_to_f16(b, r, o).bits;
}
uint32_t f32x2_to_bf16x2(float a, float b, Rounding r, HalfOptions o) {
  return uint32_t(f32_to_bf16(a, r, o).bits) << 16 | f32_to_bf16(b, r, o).bits;
}

namespace {
// Float-to-integer through exact double arithmetic: every source value is a double, rounding it
// to an integral value is exact, and the clamps compare against powers of two.
double integral(double x, Rounding r) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // leaves here. It also keeps the int64_t cast below in range.
  if (!(std::fabs(x) < 0x1p52))
    return x; // already integral
  double toward_zero = double(int64_t(x));
  switch (r) {
  case Rounding::Nearest: {
    // The shifted sum lies between 2^52 and 2^53 in magnitude, where doubles are 1 apart. So 2.5
    // becomes 2 and 3.5 becomes 4. This needs the host in its round-to-nearest mode.
    double shift = std::copysign(0x1p52, x); // the host rounds x + shift to an integer, ties even
    return (x + shift) - shift;
  }
  case Rounding::Zero:
    return toward_zero;
  case Rounding::Down:
    // Truncation moves negative fractions up, so they need one step back: -2.5 truncates to -2 and
    // becomes -3.
    return toward_zero > x ? toward_zero - 1 : toward_zero;
  case Rounding::Up:
    return toward_zero < x ? toward_zero + 1 : toward_zero;
  }
  return x;
}
// Builds 2^n by writing the exponent field directly, which is exact for the small widths used
// here.
double power_of_two(int n) { return f64_from_bits(uint64_t(1023 + n) << 52); }
int64_t clamp_signed(double x, Rounding r, int bits, bool nan_is_min) {
  // The 64-bit maximum is spelled out because computing it by the shift would overflow.
  int64_t max = bits == 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
  int64_t min = -max - 1;
  if (std::isnan(x))
    return nan_is_min ? min : 0;
  // Rounding comes before clamping: at 8 bits, 127.5 rounds to 128 under Nearest and is then
  // clamped to 127. The limit is a power of two because INT64_MAX has no exact double.
  double v = integral(x, r), limit = power_of_two(bits - 1);
  if (v >= limit)
    return max;
  // Strict, because -limit is itself the smallest representable result.
  if (v < -limit)
    return min;
  return int64_t(v);
}
uint64_t clamp_unsigned(double x, Rounding r, int bits, bool nan_is_top) {
  uint64_t max = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  // The NaN result is the top bit alone, not the maximum: 0x80000000 at 32 bits.
  if (std::isnan(x))
    return nan_is_top ? uint64_t(1) << (bits - 1) : 0;
  double v = integral(x, r);
  if (v >= power_of_two(bits))
    return max;
  // Tested after rounding, so -0.3 toward zero passes as 0. A negative value must not reach the
  // cast, where the conversion would be undefined.
  if (v < 0)
    return 0;
  return uint64_t(v);
}
} // namespace

// An f64 NaN gives the minimum at every width, whereas the narrower sources below do so only for
// 64-bit results and otherwise give 0.
int64_t to_signed(double a, Rounding r, int bits) { return clamp_signed(a, r, bits, true); }
int64_t to_signed(float a, Rounding r, int bits, bool ftz) {
  return clamp_signed(flush_if(a, ftz), r, bits, bits == 64);
}
int64_t to_signed(Half a, Rounding r, int bits) {
  return clamp_signed(f16_to_f32(a), r, bits, bits == 64);
}
int64_t to_signed(BFloat16 a, Rounding r, int bits) {
  return clamp_signed(bf16_to_f32(a), r, bits, bits == 64);
}
// The NaN rule follows the signed versions: f64 gives the top bit at every width, the other
// sources only at 64 bits.
uint64_t to_unsigned(double a, Rounding r, int bits) { return clamp_unsigned(a, r, bits, true); }
uint64_t to_unsigned(float a, Rounding r, int bits, bool ftz) {
  return clamp_unsigned(flush_if(a, ftz), r, bits, bits == 64);
}
uint64_t to_unsigned(Half a, Rounding r, int bits) {
  return clamp_unsigned(f16_to_f32(a), r, bits, bits == 64);
}
uint64_t to_unsigned(BFloat16 a, Rounding r, int bits) {
  return clamp_unsigned(bf16_to_f32(a), r, bits, bits == 64);
}

namespace {
// Negates in unsigned arithmetic, so INT64_MIN gives 2^63, where -v would overflow.
uint64_t magnitude_of(int64_t v) { return v < 0 ? 0 - uint64_t(v) : uint64_t(v); }
} // namespace

// Round to nearest: the host's conversions round once from the integer.
double signed_to_f64(int64_t v, Rounding r) {
  return r == Rounding::Nearest ? double(v)
                                : f64_from_bits(exact::int_to_f64(v < 0, magnitude_of(v), r));
}
double unsigned_to_f64(uint64_t v, Rounding r) {
  return r == Rounding::Nearest ? double(v) : f64_from_bits(exact::int_to_f64(false, v, r));
}
float signed_to_f32(int64_t v, Rounding r) {
  // Converts straight from the integer; a detour through double could round twice for values above
  // 2^53.
  return r == Rounding::Nearest ? float(v)
                                : f32_from_bits(exact::int_to_f32(v < 0, magnitude_of(v), r));
}
float unsigned_to_f32(uint64_t v, Rounding r) {
  return r == Rounding::Nearest ? float(v) : f32_from_bits(exact::int_to_f32(false, v, r));
}
Half signed_to_f16(int64_t v, Rounding r) {
  // All modes use the exact engine here. 65520 is a tie past the largest f16 value, 65504, so
  // Nearest gives infinity while Zero gives 65504.
  return Half{exact::int_to_f16(v < 0, magnitude_of(v), r)};
}
Half unsigned_to_f16(uint64_t v, Rounding r) { return Half{exact::int_to_f16(false, v, r)}; }
BFloat16 signed_to_bf16(int64_t v, Rounding r) {
  return BFloat16{exact::int_to_bf16(v < 0, magnitude_of(v), r)};
}
BFloat16 unsigned_to_bf16(uint64_t v, Rounding r) {
  return BFloat16{exact::int_to_bf16(false, v, r)};
}

} // namespace exec::fp
