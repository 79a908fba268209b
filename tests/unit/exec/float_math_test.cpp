// Tests of exec/float_math.h: tables of edge cases per operation, and cross-checks of the exact
// engine against the host's own arithmetic run in each rounding mode (fesetround, test only).
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exec/semantics/float_math.h"

namespace {

using namespace exec::fp;
namespace fp = exec::fp;
using R = Rounding;

// Both host cross-checks and the integer conversion test walk this list, so each operand draw is
// repeated under all four roundings.
constexpr R kModes[] = {R::Nearest, R::Zero, R::Down, R::Up};
// The cast uses the enumerator as an index, so Rounding must number Nearest, Zero, Down and Up as
// 0 to 3 in that order. Reordering the enum would mislabel the failure messages without failing
// any test.
const char *mode_name(R r) {
  static const char *names[] = {"rn", "rz", "rm", "rp"};
  return names[int(r)];
}
// This goes through a switch and not a table because the FE_ constants are platform values with no
// fixed order. The return after the switch serves a value outside the four enumerators.
int host_mode(R r) {
  switch (r) {
  case R::Nearest:
    return FE_TONEAREST;
  case R::Zero:
    return FE_TOWARDZERO;
  case R::Down:
    return FE_DOWNWARD;
  case R::Up:
    return FE_UPWARD;
  }
  return FE_TONEAREST;
}

// Runs f with the host in mode r and restores round-to-nearest afterwards. f must read its
// operands from volatile variables, so that it cannot run before the mode is set; the empty asm
// makes the result exist before the mode is restored (the compiler moves arithmetic across
// fesetround otherwise, even under -frounding-math).
template <class Fn> auto in_mode(R r, Fn f) {
  // The rounding mode is state of the calling thread, so everything up to the restoring call
  // below, including library calls made by f, runs in mode r.
  std::fesetround(host_mode(r));
  auto result = f();
  // The "+m" constraint says the asm both reads and writes result in memory. The compiler must
  // therefore have stored the value by this point, and must reload it afterwards instead of
  // recomputing it later in the restored mode.
  asm volatile("" : "+m"(result));
  // The cross-checks alternate between the code under test and the host, so a mode left behind
  // here would leak into the next "ours" value and into test library code.
  std::fesetround(FE_TONEAREST);
  return result;
}

// F and D build operands from raw bits, which lets the tables spell a signed zero, a subnormal or
// a NaN with a chosen payload that a decimal literal could not express.
float F(uint32_t b) { return f32_from_bits(b); }
double D(uint64_t b) { return f64_from_bits(b); }

// ---------------------------------------------------------------------------------------------
// f32 arithmetic: one table for add/sub/mul/fma/div/sqrt with every modifier.

enum class Op { Add, Sub, Mul, Fma, Div, Sqrt };

// One row of the f32 table. Operands and result are bit patterns because a float comparison would
// accept -0 for +0 and would reject a NaN that matches. Operands that an operation does not take
// are written as 0.
struct F32Case {
  // The name becomes the suffix of the generated test name, so it must be unique within the table
  // and made of letters, digits and underscores only, as the test library demands.
  const char *name;
  Op op;
  uint32_t a, b, c;
  R r;
  bool ftz, sat;
  uint32_t expected;
};

// Turns a row into one call of the public operation and returns the bits of its result. Division
// and square root are called without sat, so that field has no effect in their rows; square root
// also ignores b and c.
uint32_t run(const F32Case &t) {
  float a = F(t.a), b = F(t.b), c = F(t.c);
  switch (t.op) {
  case Op::Add:
    return bits_of(add(a, b, t.r, t.ftz, t.sat));
  case Op::Sub:
    return bits_of(sub(a, b, t.r, t.ftz, t.sat));
  case Op::Mul:
    return bits_of(mul(a, b, t.r, t.ftz, t.sat));
  case Op::Fma:
    return bits_of(fma(a, b, c, t.r, t.ftz, t.sat));
  case Op::Div:
    return bits_of(div(a, b, t.r, t.ftz));
  case Op::Sqrt:
    return bits_of(sqrt(a, t.r, t.ftz));
  }
  // Reached only for a value outside the enumerators of Op, since each listed operation returns
  // from its own case.
  return 0;
}

// These patterns are combined with integer arithmetic. Adding 1 to the bits of a finite value
// steps to the next larger magnitude, so kOne + 1 is 1 + 2^-23, and kMaxF + 1 would be kInfF.
constexpr uint32_t kOne = 0x3f800000, kTwo = 0x40000000, kMaxF = 0x7f7fffff, kInfF = 0x7f800000;
// kMinSub is 2^-149 and kMinNormal is 2^-126. The exponent field of 0x33800000 is 103, and 103 -
// 127 = -24, so kHalfUlpOfOne is 2^-24, half the 2^-23 spacing of floats just above 1.
constexpr uint32_t kMinSub = 0x00000001, kMinNormal = 0x00800000, kHalfUlpOfOne = 0x33800000;
// kNeg is the sign bit alone: OR it into a pattern to negate it, or use it by itself as -0. kSNaN
// has the top mantissa bit clear, which makes it a signaling NaN, so the rows using it also show
// that the result is not just the operand passed on.
constexpr uint32_t kNeg = 0x80000000, kSNaN = 0x7f800001, kThree = 0x40400000;

class F32Arithmetic : public testing::TestWithParam<F32Case> {};
TEST_P(F32Arithmetic, GivesTheDefinedBits) {
  // The operation runs a second time only when the comparison fails, to print the result in
  // hexadecimal; the test library itself prints the two integers in decimal.
  EXPECT_EQ(run(GetParam()), GetParam().expected) << std::hex << run(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Table, F32Arithmetic,
    testing::Values(
        // 1 + 2^-24 is a tie: even is 1.0; directed modes pick a side.
        F32Case{"add_tie_rn_even", Op::Add, kOne, kHalfUlpOfOne, 0, R::Nearest, false, false, kOne},
        F32Case{"add_tie_rz", Op::Add, kOne, kHalfUlpOfOne, 0, R::Zero, false, false, kOne},
        F32Case{"add_tie_rm", Op::Add, kOne, kHalfUlpOfOne, 0, R::Down, false, false, kOne},
        F32Case{"add_tie_rp", Op::Add, kOne, kHalfUlpOfOne, 0, R::Up, false, false, kOne + 1},
        F32Case{"add_tie_rn_odd_goes_up", Op::Add, kOne + 1, kHalfUlpOfOne, 0, R::Nearest, false,
                false, kOne + 2},
        F32Case{"add_negative_tie_rm", Op::Add, kNeg | kOne, kNeg | kHalfUlpOfOne, 0, R::Down,
                false, false, kNeg | (kOne + 1)},
        F32Case{"add_negative_tie_rp", Op::Add, kNeg | kOne, kNeg | kHalfUlpOfOne, 0, R::Up, false,
                false, kNeg | kOne},
        // Overflow: infinity or the largest finite value, by mode and sign.
        F32Case{"overflow_rn", Op::Add, kMaxF, kMaxF, 0, R::Nearest, false, false, kInfF},
        F32Case{"overflow_rz", Op::Add, kMaxF, kMaxF, 0, R::Zero, false, false, kMaxF},
        F32Case{"overflow_rm", Op::Add, kMaxF, kMaxF, 0, R::Down, false, false, kMaxF},
        F32Case{"overflow_rp", Op::Add, kMaxF, kMaxF, 0, R::Up, false, false, kInfF},
        F32Case{"negative_overflow_rm", Op::Mul, kNeg | kMaxF, kTwo, 0, R::Down, false, false,
                kNeg | kInfF},
        F32Case{"negative_overflow_rp", Op::Mul, kNeg | kMaxF, kTwo, 0, R::Up, false, false,
                kNeg | kMaxF},
        // Exact cancellation gives +0, or -0 when rounding down.
        F32Case{"cancel_rn", Op::Sub, kThree, kThree, 0, R::Nearest, false, false, 0},
        F32Case{"cancel_rm", Op::Sub, kThree, kThree, 0, R::Down, false, false, kNeg},
        F32Case{"zeros_rm", Op::Add, 0, kNeg, 0, R::Down, false, false, kNeg},
        F32Case{"zeros_rp", Op::Add, 0, kNeg, 0, R::Up, false, false, 0},
        F32Case{"negative_zeros", Op::Add, kNeg, kNeg, 0, R::Up, false, false, kNeg},
        F32Case{"fma_cancel_rm", Op::Fma, kTwo, kThree, kNeg | 0x40c00000, R::Down, false, false,
                kNeg},
        // Subnormals are kept by default and flushed (sign kept) under .ftz.
        F32Case{"subnormal_sum", Op::Add, kMinSub, kMinSub, 0, R::Nearest, false, false, 2},
        F32Case{"ftz_inputs", Op::Add, kMinSub, kMinSub, 0, R::Nearest, true, false, 0},
        F32Case{"ftz_negative_input", Op::Add, kNeg | kMinSub, kNeg, 0, R::Nearest, true, false,
                kNeg},
        F32Case{"ftz_result", Op::Mul, kMinNormal, 0x3f000000, 0, R::Nearest, true, false, 0},
        F32Case{"ftz_negative_result", Op::Mul, kNeg | kMinNormal, 0x3f000000, 0, R::Up, true,
                false, kNeg},
        F32Case{"no_ftz_result", Op::Mul, kMinNormal, 0x3f000000, 0, R::Nearest, false, false,
                0x00400000},
        // Underflow below the smallest subnormal.
        F32Case{"half_min_sub_rn", Op::Mul, kMinSub, 0x3f000000, 0, R::Nearest, false, false, 0},
        F32Case{"half_min_sub_rp", Op::Mul, kMinSub, 0x3f000000, 0, R::Up, false, false, kMinSub},
        F32Case{"three_halves_min_sub_rn", Op::Mul, 3, 0x3f000000, 0, R::Nearest, false, false, 2},
        F32Case{"tiny_negative_rm", Op::Mul, kNeg | kMinSub, 0x00800000, 0, R::Down, false, false,
                kNeg | kMinSub},
        // .sat clamps to [+0, 1]; NaN and -0 give +0.
        F32Case{"sat_high", Op::Add, 0x3f400000, 0x3f000000, 0, R::Nearest, false, true, kOne},
        F32Case{"sat_low", Op::Add, kNeg | kTwo, kOne, 0, R::Nearest, false, true, 0},
        F32Case{"sat_nan", Op::Add, kInfF, kNeg | kInfF, 0, R::Nearest, false, true, 0},
        F32Case{"sat_negative_zero", Op::Mul, kNeg, kOne, 0, R::Nearest, false, true, 0},
        F32Case{"sat_inside", Op::Mul, 0x3f000000, 0x3f000000, 0, R::Zero, false, true, 0x3e800000},
        F32Case{"fma_sat", Op::Fma, kTwo, kTwo, kOne, R::Nearest, false, true, kOne},
        // NaN results are the canonical NaN whatever the operands' payloads.
        F32Case{"nan_operand", Op::Add, kSNaN, kOne, 0, R::Nearest, false, false, kCanonicalNanF32},
        F32Case{"nan_operand_rz", Op::Mul, kOne, kNeg | 0x7fc00123, 0, R::Zero, false, false,
                kCanonicalNanF32},
        F32Case{"inf_minus_inf", Op::Sub, kInfF, kInfF, 0, R::Up, false, false, kCanonicalNanF32},
        F32Case{"zero_times_inf", Op::Fma, 0, kInfF, kOne, R::Nearest, false, false,
                kCanonicalNanF32},
        F32Case{"fma_inf_cancel", Op::Fma, kInfF, kOne, kNeg | kInfF, R::Down, false, false,
                kCanonicalNanF32},
        // fma rounds once: (1 + 2^-12)(1 - 2^-12) - 1 = -2^-24 exactly.
        F32Case{"fma_single_rounding", Op::Fma, 0x3f800800, 0x3f7ff000, kNeg | kOne, R::Nearest,
                false, false, kNeg | 0x33800000},
        F32Case{"fma_tiny_addend_rp", Op::Fma, kOne, kOne, kMinSub, R::Up, false, false, kOne + 1},
        F32Case{"fma_tiny_addend_rm", Op::Fma, kOne, kOne, kNeg | kMinSub, R::Down, false, false,
                0x3f7fffff},
        // Division and square root in each mode.
        F32Case{"third_rn", Op::Div, kOne, kThree, 0, R::Nearest, false, false, 0x3eaaaaab},
        F32Case{"third_rz", Op::Div, kOne, kThree, 0, R::Zero, false, false, 0x3eaaaaaa},
        F32Case{"third_rm_negative", Op::Div, kNeg | kOne, kThree, 0, R::Down, false, false,
                0xbeaaaaab},
        F32Case{"third_rp_negative", Op::Div, kNeg | kOne, kThree, 0, R::Up, false, false,
                0xbeaaaaaa},
        F32Case{"divide_by_zero", Op::Div, kNeg | kOne, 0, 0, R::Zero, false, false, kNeg | kInfF},
        F32Case{"zero_by_zero", Op::Div, 0, kNeg, 0, R::Nearest, false, false, kCanonicalNanF32},
        F32Case{"div_ftz_divisor", Op::Div, kOne, kMinSub, 0, R::Nearest, true, false, kInfF},
        F32Case{"sqrt2_rn", Op::Sqrt, kTwo, 0, 0, R::Nearest, false, false, 0x3fb504f3},
        F32Case{"sqrt2_rm", Op::Sqrt, kTwo, 0, 0, R::Down, false, false, 0x3fb504f3},
        F32Case{"sqrt2_rp", Op::Sqrt, kTwo, 0, 0, R::Up, false, false, 0x3fb504f4},
        F32Case{"sqrt_negative_zero", Op::Sqrt, kNeg, 0, 0, R::Up, false, false, kNeg},
        F32Case{"sqrt_negative", Op::Sqrt, kNeg | kOne, 0, 0, R::Zero, false, false,
                kCanonicalNanF32},
        F32Case{"sqrt_subnormal", Op::Sqrt, 0x00000002, 0, 0, R::Zero, false, false, 0x1a800000},
        F32Case{"sqrt_subnormal_ftz", Op::Sqrt, kNeg | 4, 0, 0, R::Zero, true, false, kNeg}),
    [](const testing::TestParamInfo<F32Case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// f64 arithmetic: NaN payloads, directed rounding, overflow.

struct F64Case {
  // The f64 rows carry no ftz or sat field, because the f64 operations are called here with a
  // rounding mode only.
  const char *name;
  Op op;
  uint64_t a, b, c;
  R r;
  // Compared as bits, which matters more here than for f32: the payload and sign of a NaN are part
  // of the expected f64 result.
  uint64_t expected;
};

// Overload for f64 rows; the type of the row selects between this and the f32 one, so both test
// bodies can call run(GetParam()).
uint64_t run(const F64Case &t) {
  double a = D(t.a), b = D(t.b), c = D(t.c);
  switch (t.op) {
  case Op::Add:
    return bits_of(add(a, b, t.r));
  case Op::Sub:
    return bits_of(sub(a, b, t.r));
  case Op::Mul:
    return bits_of(mul(a, b, t.r));
  case Op::Fma:
    return bits_of(fma(a, b, c, t.r));
  case Op::Div:
    return bits_of(div(a, b, t.r));
  case Op::Sqrt:
    return bits_of(sqrt(a, t.r));
  }
  return 0;
}

// The same roles as the f32 constants. kOneD + 1 is 1 + 2^-52, the next double above 1.
constexpr uint64_t kOneD = 0x3ff0000000000000, kMaxD = 0x7fefffffffffffff;
constexpr uint64_t kInfD = 0x7ff0000000000000, kNegD = 0x8000000000000000;
// The exponent field 0x3ca is 970, and 970 - 1023 = -53, so kHalfUlpOfOneD is 2^-53, the exact
// midpoint between 1 and the next double when added to 1.
constexpr uint64_t kHalfUlpOfOneD = 0x3ca0000000000000, kThreeD = 0x4008000000000000;
// The two NaNs differ in payload and sign so that a result shows which operand it came from.
// Quieting kSNaND sets bit 51 and turns 0x7ff0000000000123 into 0x7ff8000000000123, while kQNaND
// is already quiet and must come back unchanged.
constexpr uint64_t kSNaND = 0x7ff0000000000123, kQNaND = 0xfff8000000000456;

class F64Arithmetic : public testing::TestWithParam<F64Case> {};
TEST_P(F64Arithmetic, GivesTheDefinedBits) {
  // A matching NaN passes here because integers are compared, so a wrong payload or a lost sign
  // fails even though both values are NaN.
  EXPECT_EQ(run(GetParam()), GetParam().expected) << std::hex << run(GetParam());
}
// Directed rows often come in pairs one unit apart: 1/3 is 0x3fd5555555555555 when truncated and
// ends in 6 when rounded up. In subnormal_product_rp the exact product is half of the smallest
// subnormal, 2^-1074, so rounding up must give the bit pattern 1 and not zero.
INSTANTIATE_TEST_SUITE_P(
    Table, F64Arithmetic,
    testing::Values(
        F64Case{"tie_rn", Op::Add, kOneD, kHalfUlpOfOneD, 0, R::Nearest, kOneD},
        F64Case{"tie_rp", Op::Add, kOneD, kHalfUlpOfOneD, 0, R::Up, kOneD + 1},
        F64Case{"tie_rz_negative", Op::Add, kNegD | kOneD, kNegD | kHalfUlpOfOneD, 0, R::Zero,
                kNegD | kOneD},
        F64Case{"overflow_rz", Op::Mul, kMaxD, kMaxD, 0, R::Zero, kMaxD},
        F64Case{"overflow_rp", Op::Mul, kMaxD, kMaxD, 0, R::Up, kInfD},
        F64Case{"negative_overflow_rp", Op::Add, kNegD | kMaxD, kNegD | kMaxD, 0, R::Up,
                kNegD | kMaxD},
        F64Case{"cancel_rm", Op::Sub, kThreeD, kThreeD, 0, R::Down, kNegD},
        F64Case{"third_rz", Op::Div, kOneD, kThreeD, 0, R::Zero, 0x3fd5555555555555},
        F64Case{"third_rp", Op::Div, kOneD, kThreeD, 0, R::Up, 0x3fd5555555555556},
        F64Case{"sqrt2_rp", Op::Sqrt, 0x4000000000000000, 0, 0, R::Up, 0x3ff6a09e667f3bcd},
        F64Case{"sqrt2_rz", Op::Sqrt, 0x4000000000000000, 0, 0, R::Zero, 0x3ff6a09e667f3bcc},
        F64Case{"subnormal_product_rp", Op::Mul, 1, 0x3fe0000000000000, 0, R::Up, 1},
        F64Case{"subnormal_product_rn", Op::Mul, 3, 0x3fe0000000000000, 0, R::Nearest, 2},
        F64Case{"fma_tiny_addend_rm", Op::Fma, kOneD, kOneD, kNegD | 1, R::Down,
                0x3fefffffffffffff},
        // NaN operands keep their payload (quieted); the first NaN operand wins.
        F64Case{"nan_payload", Op::Add, kSNaND, kOneD, 0, R::Nearest, 0x7ff8000000000123},
        F64Case{"nan_payload_rz", Op::Add, kOneD, kSNaND, 0, R::Zero, 0x7ff8000000000123},
        F64Case{"nan_first_wins", Op::Mul, kQNaND, kSNaND, 0, R::Nearest, kQNaND},
        F64Case{"nan_first_wins_rp", Op::Mul, kQNaND, kSNaND, 0, R::Up, kQNaND},
        F64Case{"sub_keeps_nan_sign", Op::Sub, kOneD, kQNaND, 0, R::Nearest, kQNaND},
        F64Case{"fma_nan_addend", Op::Fma, kOneD, kOneD, kSNaND, R::Nearest, 0x7ff8000000000123},
        F64Case{"fma_nan_addend_rm", Op::Fma, kOneD, kOneD, kSNaND, R::Down, 0x7ff8000000000123},
        F64Case{"sqrt_nan", Op::Sqrt, kSNaND, 0, 0, R::Nearest, 0x7ff8000000000123},
        F64Case{"sqrt_nan_rz", Op::Sqrt, kSNaND, 0, 0, R::Zero, 0x7ff8000000000123},
        // Invalid operations on numbers give the canonical NaN.
        F64Case{"inf_minus_inf", Op::Sub, kInfD, kInfD, 0, R::Nearest, kCanonicalNanF64},
        F64Case{"inf_minus_inf_rm", Op::Sub, kInfD, kInfD, 0, R::Down, kCanonicalNanF64},
        F64Case{"zero_over_zero", Op::Div, 0, 0, 0, R::Nearest, kCanonicalNanF64},
        F64Case{"sqrt_negative", Op::Sqrt, kNegD | kOneD, 0, 0, R::Nearest, kCanonicalNanF64},
        F64Case{"sqrt_negative_rp", Op::Sqrt, kNegD | kOneD, 0, 0, R::Up, kCanonicalNanF64}),
    [](const testing::TestParamInfo<F64Case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cross-check of every exact operation against the host in each rounding mode.

// Operands that reach the hard cases: zeros, infinities, NaN, subnormals, boundaries, random bits,
// and pairs of close magnitudes (cancellation).
template <class Bits> std::vector<Bits> operand_pool(std::mt19937_64 &rng, int random_count) {
  // Returns 30 fixed patterns (15 values, each with both signs) followed by four patterns per
  // random round, so random_count = 300 gives 1230 entries. Bits must be a 32-bit or 64-bit
  // unsigned type, and its size selects the float format.
  constexpr bool wide = sizeof(Bits) == 8;
  // Number of stored mantissa bits, which is also the position of the lowest exponent bit. Hence
  // (1 << man) - 1 is the largest subnormal and 1 << man the smallest normal.
  constexpr int man = wide ? 52 : 23;
  // The choice is made on the shift count, so the 32-bit instantiation does not shift by 63, which
  // would be undefined.
  constexpr Bits sign = Bits(1) << (wide ? 63 : 31);
  // Both arms are compiled for either width. The explicit casts let the 64-bit constant be
  // truncated in the arm that the 32-bit instantiation does not select.
  constexpr Bits inf = wide ? Bits(0x7ff0000000000000) : Bits(0x7f800000);
  constexpr Bits one = wide ? Bits(kOneD) : Bits(kOne);
  // The entries around inf step across the top of the range: inf - 1 is the largest finite value
  // and inf | 1 a signaling NaN. Those around one straddle a change of spacing, since floats below
  // 1 lie twice as close as those above. Setting the top mantissa bit of one gives 1.5.
  std::vector<Bits> pool = {0,
                            1,
                            2,
                            3,
                            (Bits(1) << man) - 1,
                            Bits(1) << man,
                            inf - 1,
                            inf - 2,
                            inf,
                            inf | 1,
                            one,
                            one + 1,
                            one - 1,
                            one + (Bits(1) << (man - 1)),
                            Bits(0x5555) << 3};
  // The size is taken before the loop because the loop appends to the same vector; testing
  // pool.size() directly would keep it running without end.
  std::size_t fixed = pool.size();
  for (std::size_t i = 0; i < fixed; ++i)
    pool.push_back(pool[i] | sign);
  for (int i = 0; i < random_count; ++i) {
    // A 32-bit pattern keeps the low half of the 64-bit draw. All the bits are random, so the
    // exponents spread over the whole range and NaNs or infinities can turn up too.
    Bits b = Bits(rng());
    pool.push_back(b);
    // Same exponent neighbourhood as 1.0, random mantissa: exercises rounding on every bit.
    pool.push_back((one ^ (b & ((Bits(1) << man) - 1))) | (b & sign));
    // Near the square root of the smallest normal, so that products and quotients land around
    // the underflow threshold, and near the top of the subnormals.
    Bits field = wide ? Bits(480 + rng() % 60) : Bits(50 + rng() % 30);
    // For f32 the field is 50 to 79, so the exponents run from -77 to -48 and the product of two
    // such values lies between 2^-154 and about 2^-94. That range spans both 2^-126, the smallest
    // normal, and 2^-149, the smallest subnormal. For f64, fields 480 to 539 do the same around
    // 2^-1022 and 2^-1074.
    pool.push_back((b & ((Bits(1) << man) - 1)) | (field << man) | (b & sign));
    // Exponent fields 1 to 3 are the lowest normal ones, and the sign is left clear. Subtracting
    // two of these values can give a subnormal difference.
    pool.push_back((b & ((Bits(1) << man) - 1)) | (Bits(1 + rng() % 3) << man));
  }
  return pool;
}

// Equality for the cross-checks. Any NaN matches any NaN, since sign and payload of the host's NaN
// are a matter of the processor; the tables above check those bits. Everything else is compared by
// bits, so +0 against -0 is a mismatch, as is a NaN of ours where the host has a number.
template <class T> bool same_result(T ours, T host) {
  if (std::isnan(host))
    return std::isnan(ours);
  return bits_of(ours) == bits_of(host);
}

// For each mode, draws operand triples from the pool and compares each result with the host's. An
// operation can appear twice, once through the exact engine and once through the public function,
// so the failing label alone does not say which of the two was wrong.
TEST(ExactEngine, MatchesTheHostInEveryModeForF32) {
  // The fixed seed repeats the same operands on each run with a given standard library, so a
  // failure can be reproduced. The generator is passed on by reference, and the picks continue the
  // sequence after the draws used to fill the pool.
  std::mt19937_64 rng(1234);
  std::vector<uint32_t> pool = operand_pool<uint32_t>(rng, 300);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  // Counted across all modes, so that one broken operation does not flood the log: after ten
  // failures the remaining loops end at once. The limit is tested between draws, and a single
  // triple can therefore push the count past ten.
  int failures = 0;
  for (R r : kModes) {
    for (int i = 0; i < 60000 && failures < 10; ++i) {
      // Each use of a volatile operand is a fresh load, so the lambdas cannot reuse a value
      // computed under another mode or be folded at compile time.
      volatile float a = F(pool[pick(rng)]), b = F(pool[pick(rng)]), c = F(pool[pick(rng)]);
      // Initialisers in braces are evaluated from left to right, so in each row our result is
      // computed with the host back in round-to-nearest, before in_mode switches the mode for the
      // reference value. Subtraction has no engine row and is checked only through the public
      // function.
      struct {
        const char *op;
        float ours, host;
      } checks[] = {
          {"add", F(exact::add_f32(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a + b; })},
          {"mul", F(exact::mul_f32(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a * b; })},
          {"div", F(exact::div_f32(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a / b; })},
          {"fma", F(exact::fma_f32(bits_of(a), bits_of(b), bits_of(c), r)),
           in_mode(r, [&] { return std::fma(float(a), float(b), float(c)); })},
          {"sqrt", F(exact::sqrt_f32(bits_of(a), r)),
           in_mode(r, [&] { return std::sqrt(float(a)); })},
          // The public operations take the error-free paths of float_directed.cpp.
          {"add", fp::add(a, b, r), in_mode(r, [&] { return a + b; })},
          {"sub", fp::sub(a, b, r), in_mode(r, [&] { return a - b; })},
          {"mul", fp::mul(a, b, r), in_mode(r, [&] { return a * b; })},
          {"div", fp::div(a, b, r), in_mode(r, [&] { return a / b; })},
          {"fma", fp::fma(a, b, c, r),
           in_mode(r, [&] { return std::fma(float(a), float(b), float(c)); })},
          {"sqrt", fp::sqrt(a, r), in_mode(r, [&] { return std::sqrt(float(a)); })},
      };
      for (auto &check : checks)
        if (!same_result(check.ours, check.host)) {
          // A nonfatal failure, so the remaining checks of this triple still run. Hexadecimal
          // float output shows the operands exactly, and they can be copied back into a table row.
          ADD_FAILURE() << check.op << "." << mode_name(r) << " a=" << std::hexfloat << a
                        << " b=" << b << " c=" << c << " ours=" << check.ours
                        << " host=" << check.host;
          ++failures;
        }
    }
  }
}

// The f64 counterpart, which also covers narrowing to f32, an operation whose result has to be
// rounded from 52 to 23 mantissa bits.
TEST(ExactEngine, MatchesTheHostInEveryModeForF64) {
  std::mt19937_64 rng(99);
  std::vector<uint64_t> pool = operand_pool<uint64_t>(rng, 300);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  int failures = 0;
  for (R r : kModes) {
    for (int i = 0; i < 60000 && failures < 10; ++i) {
      // Picks are independent, so the same pool entry can be drawn for two operands; a - a then
      // exercises exact cancellation, whose zero takes its sign from the mode.
      volatile double a = D(pool[pick(rng)]), b = D(pool[pick(rng)]), c = D(pool[pick(rng)]);
      // The narrowing rows widen the f32 result back to double to fit the shared fields. Widening
      // is exact, so the comparison still judges the f32 rounding: 1 + 2^-52 rounded up must
      // become 1 + 2^-23, and rounded down must become 1. In the host lambda it is the inner
      // float(a) that rounds.
      struct {
        const char *op;
        double ours, host;
      } checks[] = {
          {"add", D(exact::add_f64(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a + b; })},
          {"mul", D(exact::mul_f64(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a * b; })},
          {"div", D(exact::div_f64(bits_of(a), bits_of(b), r)), in_mode(r, [&] { return a / b; })},
          {"fma", D(exact::fma_f64(bits_of(a), bits_of(b), bits_of(c), r)),
           in_mode(r, [&] { return std::fma(double(a), double(b), double(c)); })},
          {"sqrt", D(exact::sqrt_f64(bits_of(a), r)),
           in_mode(r, [&] { return std::sqrt(double(a)); })},
          {"f64_to_f32", double(F(exact::f64_to_f32(bits_of(a), r))),
           in_mode(r, [&] { return double(float(a)); })},
          {"add", fp::add(a, b, r), in_mode(r, [&] { return a + b; })},
          {"sub", fp::sub(a, b, r), in_mode(r, [&] { return a - b; })},
          {"mul", fp::mul(a, b, r), in_mode(r, [&] { return a * b; })},
          {"div", fp::div(a, b, r), in_mode(r, [&] { return a / b; })},
          {"fma", fp::fma(a, b, c, r),
           in_mode(r, [&] { return std::fma(double(a), double(b), double(c)); })},
          {"sqrt", fp::sqrt(a, r), in_mode(r, [&] { return std::sqrt(double(a)); })},
          {"f64_to_f32", double(f64_to_f32(a, r)), in_mode(r, [&] { return double(float(a)); })},
      };
      for (auto &check : checks)
        if (!same_result(check.ours, check.host)) {
          ADD_FAILURE() << check.op << "." << mode_name(r) << " a=" << std::hexfloat << a
                        << " b=" << b << " c=" << c << " ours=" << check.ours
                        << " host=" << check.host;
          ++failures;
        }
    }
  }
}

// Compares 64-bit integer conversions with the host. Rounding matters once a value needs more than
// 53 significant bits for f64, or more than 24 for f32.
TEST(ExactEngine, IntegerConversionsMatchTheHostInEveryMode) {
  std::mt19937_64 rng(7);
  int failures = 0;
  for (R r : kModes) {
    for (int i = 0; i < 20000 && failures < 10; ++i) {
      // The draw is kept in a plain variable and then shifted by 0 to 63 places, which leaves
      // between 64 bits and a single bit of it.
      uint64_t raw = rng();
      // Spread the magnitudes: shift right by a random amount so small values appear too.
      volatile uint64_t u = raw >> (rng() % 64);
      // Shifting a negative value right copies the sign bit in, so negative draws stay negative at
      // every size; a shift of 63 leaves just 0 or -1.
      volatile int64_t s = int64_t(rng()) >> (rng() % 64);
      // The host converts straight from integer to float, because going through double would round
      // twice. The engine takes a sign flag and a magnitude: 0 - uint64_t(s) wraps modulo 2^64, so
      // s = -5 gives 5, and the most negative value gives 2^63 without the overflow that negating
      // it as a signed number would cause.
      struct {
        const char *op;
        double ours, host;
      } checks[] = {
          {"u64_to_f64", unsigned_to_f64(u, r), in_mode(r, [&] { return double(u); })},
          {"s64_to_f64", signed_to_f64(s, r), in_mode(r, [&] { return double(s); })},
          {"u64_to_f32", unsigned_to_f32(u, r), in_mode(r, [&] { return double(float(u)); })},
          {"s64_to_f32", signed_to_f32(s, r), in_mode(r, [&] { return double(float(s)); })},
          // The engine in every mode (round to nearest above uses the host's conversion).
          {"u64_to_f64", D(exact::int_to_f64(false, u, r)), in_mode(r, [&] { return double(u); })},
          {"s64_to_f32",
           double(F(exact::int_to_f32(s < 0, s < 0 ? 0 - uint64_t(s) : uint64_t(s), r))),
           in_mode(r, [&] { return double(float(s)); })},
          {"u64_to_f32", double(F(exact::int_to_f32(false, u, r))),
           in_mode(r, [&] { return double(float(u)); })},
      };
      for (auto &check : checks)
        if (!same_result(check.ours, check.host)) {
          // The integers are streamed before std::hexfloat, and print in decimal; the manipulator
          // affects only the two floating-point results.
          ADD_FAILURE() << check.op << "." << mode_name(r) << " u=" << u << " s=" << s
                        << std::hexfloat << " ours=" << check.ours << " host=" << check.host;
          ++failures;
        }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// min, max, abs, neg, copysign, testp, setp.

struct MinMaxCase {
  // One row for min or max on f32, with the result given as bits so that the sign of a zero is
  // checked.
  const char *name;
  bool is_max;
  uint32_t a, b;
  // With propagate_nan, one NaN operand is enough to make the result NaN; without it the other
  // operand is returned. With xorsign_abs, magnitudes are compared and the result's sign is the
  // XOR of both operand signs.
  bool ftz, propagate_nan, xorsign_abs;
  uint32_t expected;
};
class F32MinMax : public testing::TestWithParam<MinMaxCase> {};
TEST_P(F32MinMax, FollowsThePtxRules) {
  const MinMaxCase &t = GetParam();
  // The overload taking all three flags is used for each row, so a row with every flag false
  // checks the plain operation.
  float d = t.is_max ? max(F(t.a), F(t.b), t.ftz, t.propagate_nan, t.xorsign_abs)
                     : min(F(t.a), F(t.b), t.ftz, t.propagate_nan, t.xorsign_abs);
  EXPECT_EQ(bits_of(d), t.expected) << std::hex << bits_of(d);
}
// For min_xorsign_abs the operands are -3 and 2: the smaller magnitude is 2 and exactly one sign
// is set, giving -2. For max_xorsign_abs, -3 and -2 give magnitude 3 and two signs that cancel, so
// +3. A NaN's sign still counts in xorsign_one_nan, but a NaN result stays canonical.
INSTANTIATE_TEST_SUITE_P(
    Table, F32MinMax,
    testing::Values(
        MinMaxCase{"min_plain", false, kOne, kTwo, false, false, false, kOne},
        MinMaxCase{"max_plain", true, kOne, kTwo, false, false, false, kTwo},
        MinMaxCase{"min_zeros", false, 0, kNeg, false, false, false, kNeg},
        MinMaxCase{"min_zeros_swapped", false, kNeg, 0, false, false, false, kNeg},
        MinMaxCase{"max_zeros", true, kNeg, 0, false, false, false, 0},
        MinMaxCase{"min_one_nan", false, kSNaN, kTwo, false, false, false, kTwo},
        MinMaxCase{"max_other_nan", true, kTwo, 0xffc00000, false, false, false, kTwo},
        MinMaxCase{"min_two_nans", false, kSNaN, 0xffc00001, false, false, false, kCanonicalNanF32},
        MinMaxCase{"min_nan_mode", false, kSNaN, kTwo, false, true, false, kCanonicalNanF32},
        MinMaxCase{"max_nan_mode", true, kTwo, 0xffc00000, false, true, false, kCanonicalNanF32},
        MinMaxCase{"min_subnormal", false, kMinSub, kNeg | 0, false, false, false, kNeg},
        MinMaxCase{"min_subnormal_ftz", false, kNeg | kMinSub, 0, true, false, false, kNeg},
        MinMaxCase{"max_subnormal_ftz", true, kMinSub, 0, true, false, false, 0},
        MinMaxCase{"max_subnormal", true, kMinSub, 0, false, false, false, kMinSub},
        MinMaxCase{"min_xorsign_abs", false, kNeg | kThree, kTwo, false, false, true, kNeg | kTwo},
        MinMaxCase{"max_xorsign_abs", true, kNeg | kThree, kNeg | kTwo, false, false, true, kThree},
        MinMaxCase{"xorsign_nan_result", true, kSNaN, 0xffc00000, false, false, true,
                   kCanonicalNanF32},
        MinMaxCase{"xorsign_one_nan", false, kNeg | kSNaN, kTwo, false, false, true, kNeg | kTwo}),
    [](const testing::TestParamInfo<MinMaxCase> &info) { return std::string(info.param.name); });

TEST(F64MinMax, FollowsThePtxRules) {
  // Zeros are compared by bits, since 0.0 == -0.0 holds and would hide the rule that min prefers
  // -0 and max prefers +0.
  EXPECT_EQ(bits_of(min(0.0, -0.0)), kNegD);
  EXPECT_EQ(bits_of(max(-0.0, 0.0)), 0u);
  // A single NaN, signaling or quiet and on either side, gives way to the number.
  EXPECT_EQ(min(D(kSNaND), 2.0), 2.0);
  EXPECT_EQ(max(-1.0, D(kQNaND)), -1.0);
  // With two NaNs the first operand is returned, quieted, unlike f32, where the table expects the
  // canonical NaN. Swapping the operands in the next check shows that position decides, and not
  // the payload.
  EXPECT_EQ(bits_of(min(D(kSNaND), D(kQNaND))), 0x7ff8000000000123u);
  EXPECT_EQ(bits_of(max(D(kQNaND), D(kSNaND))), kQNaND);
  EXPECT_EQ(min(-D(kInfD), 1.0), -D(kInfD));
}

// The results are compared as bits because these operations must leave a NaN's payload in place,
// which comparing the values could not show.
TEST(SignOperations, WorkOnTheSignBitAlsoForNan) {
  EXPECT_EQ(bits_of(fp::abs(F(0xffc00123))), 0x7fc00123u);
  EXPECT_EQ(bits_of(fp::neg(F(0x7fc00123))), 0xffc00123u);
  EXPECT_EQ(bits_of(fp::neg(F(0))), kNeg);
  EXPECT_EQ(bits_of(fp::abs(F(kNeg | kMinSub))), kMinSub);
  // The extra argument turns flushing on, so the subnormal becomes zero and its sign is then
  // cleared.
  EXPECT_EQ(bits_of(fp::abs(F(kNeg | kMinSub), true)), 0u);
  // The flush gives +0 and the negation still applies to it, so the result is -0 and not +0.
  EXPECT_EQ(bits_of(fp::neg(F(kMinSub), true)), kNeg);
  // abs.f64 passes a NaN through unchanged; neg.f64 flips the sign bit.
  EXPECT_EQ(bits_of(fp::abs(D(kQNaND))), kQNaND);
  EXPECT_EQ(bits_of(fp::abs(-2.5)), bits_of(2.5));
  // The sign bit of kQNaND is set, so flipping it clears it, and the remaining bits must be
  // unchanged.
  EXPECT_EQ(bits_of(fp::neg(D(kQNaND))), kQNaND & ~kNegD);
  // copysign d, a, b takes b's magnitude and a's sign.
  EXPECT_EQ(fp::copysign(-1.0f, 3.0f), -3.0f);
  // The magnitude may be a NaN: it keeps its payload and only takes the positive sign of the first
  // operand.
  EXPECT_EQ(bits_of(fp::copysign(1.0f, F(0xffc00001))), 0x7fc00001u);
  // A zero supplies its sign like any other value, so the sign must be read from the bit and not
  // from a comparison with zero.
  EXPECT_EQ(fp::copysign(-0.0, 2.0), -2.0);
}

struct TestpCase {
  const char *name;
  uint32_t value;
  // Expected answers for the f32 value. As the table shows, both zeros count as normal, and an
  // infinity counts as a number though it is not finite.
  bool finite, infinite, number, notanumber, normal, subnormal;
};
class Testp : public testing::TestWithParam<TestpCase> {};
TEST_P(Testp, ClassifiesAsTheIsaSays) {
  const TestpCase &t = GetParam();
  float f = F(t.value);
  // The conversion is exact for numbers and keeps a NaN a NaN, so one row can serve both widths.
  double d = double(f);
  // The smallest f32 subnormal is 2^-149, far above the f64 normal threshold of 2^-1022. Each f32
  // subnormal is therefore normal after widening, and no row can produce an f64 subnormal.
  bool f32_sub = t.subnormal, f64_sub = false, f64_normal = t.normal || t.subnormal;
  EXPECT_EQ(test(Property::Finite, f), t.finite);
  EXPECT_EQ(test(Property::Infinite, f), t.infinite);
  EXPECT_EQ(test(Property::Number, f), t.number);
  EXPECT_EQ(test(Property::NotANumber, f), t.notanumber);
  EXPECT_EQ(test(Property::Normal, f), t.normal);
  EXPECT_EQ(test(Property::Subnormal, f), f32_sub);
  // Widened to f64 the value stays in its class, except that f32 subnormals become normal.
  EXPECT_EQ(test(Property::Finite, d), t.finite);
  EXPECT_EQ(test(Property::NotANumber, d), t.notanumber);
  EXPECT_EQ(test(Property::Normal, d), f64_normal);
  EXPECT_EQ(test(Property::Subnormal, d), f64_sub);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Testp,
    testing::Values(TestpCase{"zero", 0, true, false, true, false, true, false},
                    TestpCase{"negative_zero", kNeg, true, false, true, false, true, false},
                    TestpCase{"one", kOne, true, false, true, false, true, false},
                    TestpCase{"subnormal", kMinSub, true, false, true, false, false, true},
                    TestpCase{"infinity", kNeg | kInfF, false, true, true, false, false, false},
                    TestpCase{"nan", kSNaN, false, false, false, true, false, false}),
    [](const testing::TestParamInfo<TestpCase> &info) { return std::string(info.param.name); });

TEST(Testp, SeesF64Subnormals) {
  // The bit pattern 1 is 2^-1074, which no widened float can reach, so the f64 subnormal class
  // needs this separate test.
  EXPECT_TRUE(test(Property::Subnormal, D(1)));
  EXPECT_FALSE(test(Property::Normal, D(1)));
  EXPECT_TRUE(test(Property::Normal, D(kNegD)));
}

// One operand pair with its answers for all fourteen operators. Plain floats are enough here,
// since a comparison depends on a NaN being present and not on its payload.
struct CompareCase {
  const char *name;
  float a, b;
  // Results for eq ne lt le gt ge equ neu ltu leu gtu geu num nan, in that order.
  const char *expected;
};
class Setp : public testing::TestWithParam<CompareCase> {};
TEST_P(Setp, ComparesOrderedAndUnordered) {
  const CompareCase &t = GetParam();
  // The loop index is both the position in expected and the value cast to Compare, so the
  // enumerators must run from 0 to 13 in the order listed above the string. Each string needs 14
  // characters.
  for (int op = 0; op < 14; ++op) {
    bool want = t.expected[op] == '1';
    EXPECT_EQ(compare(Compare(op), t.a, t.b), want) << "operator " << op;
    // Widening keeps order, equality and NaN, so the f64 overload must give the same answers.
    EXPECT_EQ(compare(Compare(op), double(t.a), double(t.b)), want) << "f64 operator " << op;
  }
}
// Reading a NaN row, 000000 111111 01: the six ordered operators are false, the six unordered ones
// true, num is false and nan is true. For operands without a NaN, each unordered operator agrees
// with its ordered partner, so the first two groups of six are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, Setp,
    testing::Values(
        CompareCase{"less", 1.0f, 2.0f, "01110001110010"},
        CompareCase{"equal", 2.0f, 2.0f, "10010110010110"},
        CompareCase{"zeros_equal", 0.0f, -0.0f, "10010110010110"},
        CompareCase{"greater", 3.0f, -2.0f, "01001101001110"},
        CompareCase{"nan_left", std::numeric_limits<float>::quiet_NaN(), 1.0f, "00000011111101"},
        CompareCase{"nan_right", -1.0f, std::numeric_limits<float>::quiet_NaN(), "00000011111101"},
        CompareCase{"infinities", -INFINITY, INFINITY, "01110001110010"}),
    [](const testing::TestParamInfo<CompareCase> &info) { return std::string(info.param.name); });

TEST(Setp, FtzComparesFlushedValues) {
  // Without the flag a subnormal is a distinct value, so 2^-149 does not equal zero.
  EXPECT_FALSE(compare(Compare::Eq, F(kMinSub), 0.0f));
  EXPECT_TRUE(compare(Compare::Eq, F(kMinSub), 0.0f, true));
  EXPECT_TRUE(compare(Compare::Lt, F(kNeg | kMinSub), 0.0f));
  // Flushing turns the operand into -0, which equals +0, so the less-than result of the check
  // above is reversed.
  EXPECT_FALSE(compare(Compare::Lt, F(kNeg | kMinSub), 0.0f, true));
}

} // namespace
