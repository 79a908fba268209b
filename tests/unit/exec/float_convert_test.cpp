// Tests of the conversions and approximations of exec/float_math.h: f16/bf16 against a
// reference that rounds by searching the format's sorted values, float <-> integer tables, and
// the error bounds of the .approx functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exec/semantics/float_math.h"
#include "float_reference.h"

namespace {

using namespace exec::fp;
using R = Rounding;
using float_reference::kBF16;
using float_reference::kF16;
using float_reference::Narrow;

// The narrowing sweep runs through these four directions; tf32 has its own rounding type and its
// own table.
constexpr R kModes[] = {R::Nearest, R::Zero, R::Down, R::Up};
// Build values from raw bits, which is how the tests below reach signalling NaNs and chosen NaN
// payloads that no literal can spell.
float F(uint32_t b) { return f32_from_bits(b); }
double D(uint64_t b) { return f64_from_bits(b); }

// Walks all 65536 bit patterns, so each zero, subnormal, infinity and NaN of both formats is
// covered. The counter is 32 bits wide because a uint16_t would wrap to 0 before reaching 0x10000
// and the loop would not end.
TEST(HalfWidening, EveryF16AndBF16ValueConvertsExactly) {
  for (uint32_t b = 0; b < 0x10000; ++b) {
    uint16_t h = uint16_t(b);
    for (const Narrow *formats : {&kF16, &kBF16}) {
      const Narrow &format = *formats;
      // The format is recognised by its address, so the list must hold pointers to kF16 and kBF16
      // themselves; a copy would be taken for bf16.
      bool is_f16 = formats == &kF16;
      double want = format.decode(h);
      float f = is_f16 ? f16_to_f32(Half{h}) : bf16_to_f32(BFloat16{h});
      double d = is_f16 ? f16_to_f64(Half{h}) : bf16_to_f64(BFloat16{h});
      if (std::isnan(want)) {
        // Widening to f32 gives one canonical NaN whatever the sign and payload, unlike the f64
        // case below.
        ASSERT_EQ(bits_of(f), kCanonicalNanF32) << std::hex << b;
        // f64 keeps the payload: sign, quiet bit, mantissa shifted to the top.
        int shift = 52 - format.man_bits;
        // Moves the 16-bit mantissa to the top of f64's 52 bits. For f16 with its 10 mantissa bits
        // the shift is 42, so 0x7c01 has the payload 1 << 42 and is expected as
        // 0x7ff8040000000000.
        uint64_t payload = uint64_t(h & ((1 << format.man_bits) - 1)) << shift;
        // The sign goes from bit 15 to bit 63, hence the shift by 48. The quiet bit is set
        // unconditionally, so a signalling input is expected to come out quiet.
        uint64_t want_bits = (uint64_t(h & 0x8000) << 48) | 0x7ff8000000000000ull | payload;
        ASSERT_EQ(bits_of(d), want_bits) << std::hex << b;
      } else {
        // Compares bits because -0.0 == 0.0 would hide a lost sign. Going from float to double is
        // exact, so it adds no rounding of its own.
        ASSERT_EQ(bits_of(double(f)), bits_of(want)) << std::hex << b;
        ASSERT_EQ(bits_of(d), bits_of(want)) << std::hex << b;
      }
    }
  }
}

// Values around every rounding boundary of a 16-bit format: each value, the midpoints to its
// neighbours, and the f32/f64 values just beside them.
std::vector<double> boundary_values(const Narrow &format, bool f32_source) {
  std::vector<double> out;
  // Takes every seventh non-negative finite pattern, stopping short of infinity. Negative values
  // come from the mirrored push below.
  for (uint16_t b = 0; b < format.inf(); b += 7) {
    double v = format.decode(b);
    double next = b + 1 < format.inf() ? format.decode(b + 1) : std::ldexp(1.0, format.bias() + 1);
    // The midpoint needs just one bit more than the 16-bit format has, so f32 and f64 both hold it
    // exactly and it is a true tie for round to nearest.
    double mid = (v + next) / 2;
    for (double x : {v, mid}) {
      // The neighbours are taken in the source's own type. One f64 step away from a tie would be
      // lost when the value is later cast to float, and the test would see the tie again instead
      // of a value beside it.
      for (double y :
           {x, f32_source ? double(std::nextafter(float(x), 0.0f)) : std::nextafter(x, 0.0),
            f32_source ? double(std::nextafter(float(x), INFINITY))
                       : std::nextafter(x, INFINITY)}) {
        out.push_back(y);
        // The mirrored value matters for Down and Up, which swap roles when the sign changes.
        out.push_back(-y);
      }
    }
  }
  return out;
}

// Compares each conversion with the reference's round() on the same value. An f32 input is carried
// as a double, which holds it exactly, so one reference call serves both source types.
TEST(HalfNarrowing, RoundsCorrectlyInEveryMode) {
  // The fixed seed makes a failing random input come back on the next run.
  std::mt19937 rng(5);
  for (R r : kModes) {
    // Counts mismatches per mode to limit the output: the first nine are printed, later ones are
    // dropped. The test has already failed by then.
    int failures = 0;
    for (bool f32_source : {true, false}) {
      for (const Narrow *format : {&kF16, &kBF16}) {
        bool is_f16 = format == &kF16;
        std::vector<double> inputs = boundary_values(*format, f32_source);
        // Random bits rather than random numbers spread the inputs over all exponents, including
        // subnormals and infinities.
        for (int i = 0; i < 20000; ++i) // random values over the whole range of the source
          inputs.push_back(f32_source ? double(F(uint32_t(rng())))
                                      : D(uint64_t(rng()) << 32 | rng()));
        for (double x : inputs) {
          // Random patterns also yield NaNs, which have no rounded value to compare; the modifier
          // table below checks them. Infinities do go through.
          if (std::isnan(x))
            continue;
          uint16_t want = format->round(x, r);
          uint16_t got =
              f32_source ? (is_f16 ? f32_to_f16(float(x), r).bits : f32_to_bf16(float(x), r).bits)
                         : (is_f16 ? f64_to_f16(x, r).bits : f64_to_bf16(x, r).bits);
          // The exact engine too (round to nearest from f32 has its own bit-level path).
          uint16_t engine = f32_source ? (is_f16 ? exact::f32_to_f16(bits_of(float(x)), r)
                                                 : exact::f32_to_bf16(bits_of(float(x)), r))
                                       : got;
          // The order of the operands matters: the counter moves only on a mismatch, and the
          // message is built only while it stays below ten.
          if ((got != want || engine != want) && ++failures < 10)
            ADD_FAILURE() << (is_f16 ? "f16" : "bf16") << " mode " << int(r) << " from "
                          << (f32_source ? "f32 " : "f64 ") << std::hexfloat << x << ": got "
                          << std::hex << got << " engine " << engine << " want " << want;
        }
      }
    }
    // Between the two 16-bit formats.
    for (uint32_t b = 0; b < 0x10000; ++b) {
      // Neither 16-bit format contains the other, so both directions round: f16 has more mantissa
      // bits, bf16 a far wider exponent range. All patterns are tried in each mode, minus the
      // NaNs.
      uint16_t h = uint16_t(b);
      if (!std::isnan(kF16.decode(h))) {
        ASSERT_EQ(f16_to_bf16(Half{h}, r).bits, kBF16.round(kF16.decode(h), r)) << std::hex << b;
      }
      if (!std::isnan(kBF16.decode(h))) {
        ASSERT_EQ(bf16_to_f16(BFloat16{h}, r).bits, kF16.round(kBF16.decode(h), r))
            << std::hex << b;
      }
    }
  }
}

// One input with the bit pattern expected in each format. The value is an f32, so widening it for
// the f64 calls is exact and both sources must give the same bits.
struct HalfCase {
  // Becomes part of the test's name, so GoogleTest needs it to be unique within the table and made
  // of letters, digits and underscores.
  const char *name;
  float value;
  R r;
  HalfOptions options;
  uint16_t f16, bf16;
};
class HalfConversion : public testing::TestWithParam<HalfCase> {};
// Runs each row four times, from f32 and f64 to f16 and bf16. A row therefore cannot describe
// behaviour that holds for only one source type.
TEST_P(HalfConversion, AppliesTheModifiers) {
  const HalfCase &t = GetParam();
  EXPECT_EQ(f32_to_f16(t.value, t.r, t.options).bits, t.f16);
  EXPECT_EQ(f64_to_f16(double(t.value), t.r, t.options).bits, t.f16);
  EXPECT_EQ(f32_to_bf16(t.value, t.r, t.options).bits, t.bf16);
  EXPECT_EQ(f64_to_bf16(double(t.value), t.r, t.options).bits, t.bf16);
}
// An option that is not named keeps its default, so each constant turns on just what it lists.
constexpr HalfOptions kPlain{}, kRelu{.relu = true}, kSatFinite{.satfinite = true};
constexpr HalfOptions kSat{.sat = true}, kReluSatFinite{.relu = true, .satfinite = true};
// Used by the flush test below and not by the table, whose rows also run from an f64 source.
constexpr HalfOptions kFtz{.ftz = true};
// An infinite input stays infinite even under R::Zero, while a finite overflow then stops at the
// largest finite value; satfinite clamps both. NaN survives relu and satfinite as the canonical
// NaN, but sat turns it into 0. The two formats can differ within a row: 1e6 is beyond f16 and
// clamps to 0x7bff, while in bf16 it is 1.9073 * 2^19, whose fraction of 116.1 / 128 goes up to
// 117 and gives 0x4975.
INSTANTIATE_TEST_SUITE_P(
    Table, HalfConversion,
    testing::Values(
        HalfCase{"one", 1.0f, R::Nearest, kPlain, 0x3c00, 0x3f80},
        HalfCase{"negative_zero", -0.0f, R::Up, kPlain, 0x8000, 0x8000},
        // 65520 is halfway between f16's largest value and the next power of two: rn overflows.
        HalfCase{"f16_overflow_tie_rn", 65520.0f, R::Nearest, kPlain, 0x7c00, 0x4780},
        HalfCase{"f16_overflow_rz", 65520.0f, R::Zero, kPlain, 0x7bff, 0x477f},
        HalfCase{"f16_overflow_satfinite", 65520.0f, R::Nearest, kSatFinite, 0x7bff, 0x4780},
        HalfCase{"infinity_satfinite", -INFINITY, R::Nearest, kSatFinite, 0xfbff, 0xff7f},
        HalfCase{"infinity", -INFINITY, R::Zero, kPlain, 0xfc00, 0xff80},
        HalfCase{"nan", NAN, R::Nearest, kPlain, kCanonicalNanF16, kCanonicalNanBF16},
        HalfCase{"nan_satfinite", NAN, R::Zero, kSatFinite, kCanonicalNanF16, kCanonicalNanBF16},
        HalfCase{"nan_relu", -NAN, R::Nearest, kRelu, kCanonicalNanF16, kCanonicalNanBF16},
        HalfCase{"relu_negative", -3.0f, R::Nearest, kRelu, 0, 0},
        HalfCase{"relu_negative_zero", -0.0f, R::Nearest, kRelu, 0, 0},
        HalfCase{"relu_positive", 2.0f, R::Nearest, kRelu, 0x4000, 0x4000},
        HalfCase{"sat_high", 3.0f, R::Nearest, kSat, 0x3c00, 0x3f80},
        HalfCase{"sat_negative", -3.0f, R::Nearest, kSat, 0, 0},
        HalfCase{"sat_nan", NAN, R::Nearest, kSat, 0, 0},
        HalfCase{"relu_and_satfinite_big", 1e6f, R::Up, kReluSatFinite, 0x7bff, 0x4975},
        HalfCase{"relu_and_satfinite_negative", -INFINITY, R::Nearest, kReluSatFinite, 0, 0},
        // f16 subnormals: 2^-25 is a tie between 0 and the smallest subnormal.
        HalfCase{"f16_half_min_subnormal_rn", 0x1p-25f, R::Nearest, kPlain, 0x0000, 0x3300},
        HalfCase{"f16_half_min_subnormal_rp", 0x1p-25f, R::Up, kPlain, 0x0001, 0x3300},
        HalfCase{"f16_negative_tiny_rm", -0x1p-40f, R::Down, kPlain, 0x8001, 0xab80},
        // bf16 ties: 1 + 2^-8 goes to 1, 1 + 3 * 2^-8 to the even 1 + 2^-6.
        HalfCase{"bf16_tie_even_down", 1.00390625f, R::Nearest, kPlain, 0x3c04, 0x3f80},
        HalfCase{"bf16_tie_even_up", 1.01171875f, R::Nearest, kPlain, 0x3c0c, 0x3f82},
        HalfCase{"bf16_rz", 1.01171875f, R::Zero, kPlain, 0x3c0c, 0x3f81},
        HalfCase{"bf16_rp_negative", -1.01171875f, R::Up, kPlain, 0xbc0c, 0xbf81}),
    [](const testing::TestParamInfo<HalfCase> &info) { return std::string(info.param.name); });

// 2^-140 is a subnormal f32, far below the smallest subnormal of either format. Rounding away from
// zero lifts it to pattern 1 unless ftz has made it zero first; flushing keeps the sign, hence
// 0x8000.
TEST(HalfConversion, FtzFlushesASubnormalF32Source) {
  EXPECT_EQ(f32_to_f16(0x1p-140f, R::Up).bits, 0x0001);
  EXPECT_EQ(f32_to_f16(0x1p-140f, R::Up, kFtz).bits, 0x0000);
  EXPECT_EQ(f32_to_bf16(-0x1p-140f, R::Down).bits, 0x8001);
  EXPECT_EQ(f32_to_bf16(-0x1p-140f, R::Down, kFtz).bits, 0x8000);
}

// Inputs and results are patterns of the same format. For example, 0x4100 has exponent 16 - 15 = 1
// and mantissa 0x100 / 1024, so it is 1.25 * 2 = 2.5, a tie that goes to the even 2.
TEST(HalfConversion, RoundsHalvesToIntegralValues) {
  EXPECT_EQ(round_integral(Half{0x4100}, R::Nearest).bits, 0x4000); // 2.5 -> 2
  EXPECT_EQ(round_integral(Half{0xb800}, R::Down).bits, 0xbc00);    // -0.5 -> -1
  EXPECT_EQ(round_integral(Half{0xb800}, R::Up).bits, 0x8000);      // -0.5 -> -0
  EXPECT_EQ(round_integral(Half{0x7e00}, R::Zero).bits, kCanonicalNanF16);
  EXPECT_EQ(round_integral(BFloat16{0x3fc0}, R::Nearest).bits, 0x4000); // 1.5 -> 2
  EXPECT_EQ(round_integral(BFloat16{0x4b00}, R::Up).bits, 0x4b00);      // 2^23: integral
}

// Both value and expected are f32 bit patterns: a tf32 result stays in a 32-bit word with its low
// 13 bits zero.
struct Tf32Case {
  const char *name;
  uint32_t value;
  Tf32Rounding r;
  HalfOptions options;
  uint32_t expected;
};
class Tf32Conversion : public testing::TestWithParam<Tf32Case> {};
// Keeping 10 of f32's 23 mantissa bits drops 13, so results are multiples of 0x2000 and a
// remainder of 0x1000 is a tie.
TEST_P(Tf32Conversion, KeepsTenMantissaBits) {
  const Tf32Case &t = GetParam();
  EXPECT_EQ(f32_to_tf32(F(t.value), t.r, t.options), t.expected)
      << std::hex << f32_to_tf32(F(t.value), t.r, t.options);
}
// 0x3f801000 is a tie whose kept part is even: NearestAway goes up to 0x3f802000, NearestEven back
// to 0x3f800000. In 0x3f803000 the last kept bit is odd, so even rounding goes up too. The largest
// f32 carries into the exponent and becomes infinity, unless satfinite holds it at 0x7f7fe000.
INSTANTIATE_TEST_SUITE_P(
    Table, Tf32Conversion,
    testing::Values(
        Tf32Case{"tie_away", 0x3f801000, Tf32Rounding::NearestAway, kPlain, 0x3f802000},
        Tf32Case{"tie_even", 0x3f801000, Tf32Rounding::NearestEven, kPlain, 0x3f800000},
        Tf32Case{"tie_even_up", 0x3f803000, Tf32Rounding::NearestEven, kPlain, 0x3f804000},
        Tf32Case{"below_tie_away", 0x3f800fff, Tf32Rounding::NearestAway, kPlain, 0x3f800000},
        Tf32Case{"toward_zero", 0xbf801fff, Tf32Rounding::Zero, kPlain, 0xbf800000},
        Tf32Case{"overflow", 0x7f7fffff, Tf32Rounding::NearestAway, kPlain, 0x7f800000},
        Tf32Case{"overflow_satfinite", 0x7f7fffff, Tf32Rounding::NearestAway, kSatFinite,
                 0x7f7fe000},
        Tf32Case{"infinity_satfinite", 0xff800000, Tf32Rounding::Zero, kSatFinite, 0xff7fe000},
        Tf32Case{"nan", 0xff800001, Tf32Rounding::NearestAway, kPlain, kCanonicalNanF32},
        Tf32Case{"relu", 0xc0000000, Tf32Rounding::NearestEven, kRelu, 0},
        Tf32Case{"subnormal", 0x00001800, Tf32Rounding::NearestAway, kPlain, 0x00002000}),
    [](const testing::TestParamInfo<Tf32Case> &info) { return std::string(info.param.name); });

// The options apply to both halves. 65520 is well within bf16's range, so in the second check
// R::Zero alone gives 0x477f and satfinite changes nothing.
TEST(HalfConversion, PacksTwoValuesWithTheFirstInTheUpperHalf) {
  EXPECT_EQ(f32x2_to_f16x2(1.0f, 2.0f, R::Nearest), 0x3c004000u);
  EXPECT_EQ(f32x2_to_bf16x2(-1.0f, 65520.0f, R::Zero, kSatFinite), 0xbf80477fu);
}

// ---------------------------------------------------------------------------------------------
// Float to integer.

struct ToIntCase {
  const char *name;
  // Held as a double for both sources and narrowed to float in the f32 rows. 0.49999997 is thus
  // tested as the float just below one half, and 0.50000006 as the one just above.
  double value;
  bool from_f64; // else the value is an f32
  R r;
  // Width of the destination. It sets the clamping range and, for NaN, which bit is set.
  int bits;
  bool is_signed;
  int64_t expected; // signed result, or unsigned result's bits
  // Reaches the f32 overloads only; a row with from_f64 set would ignore it.
  bool ftz = false;
};
class FloatToInt : public testing::TestWithParam<ToIntCase> {};
// Unsigned results are cast to int64_t so that both kinds share one expected field: the largest
// u64 is written as -1, and 1 << 63 as INT64_MIN.
TEST_P(FloatToInt, RoundsAndClamps) {
  const ToIntCase &t = GetParam();
  int64_t got;
  if (t.is_signed)
    got = t.from_f64 ? to_signed(t.value, t.r, t.bits)
                     : to_signed(float(t.value), t.r, t.bits, t.ftz);
  else
    got = int64_t(t.from_f64 ? to_unsigned(t.value, t.r, t.bits)
                             : to_unsigned(float(t.value), t.r, t.bits, t.ftz));
  EXPECT_EQ(got, t.expected);
}
// Cast to float it is still a NaN, so the f32 rows can use it as well.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rounding comes before the range check. 2147483647.5 rounds up to 2^31 and only then clamps to
// INT32_MAX; -0.2 rounds down to -1 and clamps to 0 when unsigned. The largest f64 below 2^64 is
// 2^64 - 2048, which fits u64 and must come out unclamped as 0xfffffffffffff800.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatToInt,
    testing::Values(
        ToIntCase{"rni_tie_even_down", 2.5, false, R::Nearest, 32, true, 2},
        ToIntCase{"rni_tie_even_up", 3.5, false, R::Nearest, 32, true, 4},
        ToIntCase{"rni_negative_tie", -2.5, true, R::Nearest, 32, true, -2},
        ToIntCase{"rni_below_half", 0.49999997, false, R::Nearest, 32, true, 0},
        ToIntCase{"rni_half", 0.5, false, R::Nearest, 32, true, 0},
        ToIntCase{"rni_above_half", 0.50000006, false, R::Nearest, 32, true, 1},
        ToIntCase{"rzi_negative", -2.7, true, R::Zero, 32, true, -2},
        ToIntCase{"rmi_negative", -2.5, false, R::Down, 32, true, -3},
        ToIntCase{"rpi_positive", 2.1, true, R::Up, 32, true, 3},
        ToIntCase{"rpi_tiny", 1e-300, true, R::Up, 32, true, 1},
        ToIntCase{"rmi_tiny_negative", -1e-300, true, R::Down, 64, true, -1},
        ToIntCase{"s32_clamp_high", 1e10, false, R::Zero, 32, true, INT32_MAX},
        ToIntCase{"s32_clamp_low", -1e10, true, R::Zero, 32, true, INT32_MIN},
        ToIntCase{"s32_exact_min", -2147483648.0, true, R::Zero, 32, true, INT32_MIN},
        ToIntCase{"s32_just_above_max", 2147483647.5, true, R::Up, 32, true, INT32_MAX},
        ToIntCase{"s8_clamp", 200.0, false, R::Nearest, 8, true, 127},
        ToIntCase{"s8_clamp_low", -200.0, false, R::Nearest, 8, true, -128},
        ToIntCase{"u8_clamp", 300.0, false, R::Nearest, 8, false, 255},
        ToIntCase{"u16_clamp", 1e6, true, R::Nearest, 16, false, 65535},
        ToIntCase{"u32_negative", -1.5, false, R::Zero, 32, false, 0},
        ToIntCase{"u32_small_negative_rzi", -0.7, true, R::Zero, 32, false, 0},
        ToIntCase{"u32_small_negative_rmi", -0.2, true, R::Down, 32, false, 0},
        ToIntCase{"u32_max", 4294967295.0, true, R::Zero, 32, false, 0xffffffffll},
        ToIntCase{"s64_of_two_to_63", 0x1p63, true, R::Zero, 64, true, INT64_MAX},
        ToIntCase{"s64_of_minus_two_to_63", -0x1p63, true, R::Zero, 64, true, INT64_MIN},
        ToIntCase{"s64_from_f32_big", 0x1p62, false, R::Zero, 64, true, int64_t(1) << 62},
        ToIntCase{"u64_of_two_to_64", 0x1p64, true, R::Zero, 64, false, -1},
        ToIntCase{"u64_largest_below_two_to_64", 0x1.fffffffffffffp63, true, R::Nearest, 64, false,
                  int64_t(0xfffffffffffff800ull)},
        ToIntCase{"infinity", INFINITY, false, R::Nearest, 32, true, INT32_MAX},
        ToIntCase{"negative_infinity_u64", -INFINITY, true, R::Nearest, 64, false, 0},
        // NaN: zero, unless the source is f64 or the destination 64 bits: then 1 << (bits - 1).
        ToIntCase{"nan_f32_to_s32", kNaN, false, R::Nearest, 32, true, 0},
        ToIntCase{"nan_f32_to_u16", kNaN, false, R::Zero, 16, false, 0},
        ToIntCase{"nan_f32_to_s64", kNaN, false, R::Nearest, 64, true, INT64_MIN},
        ToIntCase{"nan_f32_to_u64", kNaN, false, R::Nearest, 64, false, INT64_MIN},
        ToIntCase{"nan_f64_to_s32", kNaN, true, R::Nearest, 32, true, INT32_MIN},
        ToIntCase{"nan_f64_to_u32", kNaN, true, R::Nearest, 32, false, 0x80000000ll},
        ToIntCase{"nan_f64_to_s8", kNaN, true, R::Nearest, 8, true, -128},
        // .ftz flushes a subnormal f32 first, which changes .rmi/.rpi results.
        ToIntCase{"subnormal_rmi", -0x1p-140, false, R::Down, 32, true, -1},
        ToIntCase{"subnormal_rmi_ftz", -0x1p-140, false, R::Down, 32, true, 0, true},
        ToIntCase{"subnormal_rpi_ftz", 0x1p-140, false, R::Up, 32, false, 0, true},
        ToIntCase{"subnormal_rpi", 0x1p-140, false, R::Up, 32, false, 1}),
    [](const testing::TestParamInfo<ToIntCase> &info) { return std::string(info.param.name); });

// For NaN the 16-bit sources behave like f32: zero for a 32-bit destination, the top bit alone for
// a 64-bit one.
TEST(FloatToInt, HalfSourcesFollowTheSameRules) {
  EXPECT_EQ(to_signed(Half{0x4100}, R::Nearest, 32), 2);          // 2.5 -> 2
  EXPECT_EQ(to_signed(Half{0xc100}, R::Down, 16), -3);            // -2.5 -> -3
  EXPECT_EQ(to_unsigned(Half{0x7bff}, R::Zero, 8), 255u);         // 65504 clamps
  EXPECT_EQ(to_signed(Half{0x7e00}, R::Zero, 32), 0);             // NaN
  EXPECT_EQ(to_unsigned(Half{0x7e00}, R::Zero, 64), 1ull << 63);  // NaN, 64-bit destination
  EXPECT_EQ(to_signed(BFloat16{0x4f00}, R::Zero, 32), INT32_MAX); // 2^31 clamps
  // The signed range reaches one further on the negative side, so the same magnitude that clamps
  // above is in range here.
  EXPECT_EQ(to_signed(BFloat16{0xcf00}, R::Zero, 32), INT32_MIN); // -2^31 is exact
  EXPECT_EQ(to_unsigned(BFloat16{0x3fc0}, R::Up, 32), 2u);        // 1.5 -> 2
}

// ---------------------------------------------------------------------------------------------
// Integer to float.

TEST(IntToFloat, RoundsOnceFromTheExactValue) {
  // u64 max is 2^64 - 1: to nearest it becomes 2^64, toward zero the largest float below.
  EXPECT_EQ(bits_of(unsigned_to_f32(~0ull, R::Nearest)), 0x5f800000u);
  // Floats just below 2^64 are 2^40 apart, so this is 2^64 - 2^40.
  EXPECT_EQ(bits_of(unsigned_to_f32(~0ull, R::Zero)), 0x5f7fffffu);
  EXPECT_EQ(bits_of(unsigned_to_f64(~0ull, R::Down)), 0x43efffffffffffffu);
  EXPECT_EQ(bits_of(unsigned_to_f64(~0ull, R::Up)), 0x43f0000000000000u);
  // A tie one bit past the float's precision, with the sticky bit deciding beyond it.
  EXPECT_EQ(signed_to_f32(16777217, R::Nearest), 16777216.0f);
  // 2^24 + 3 lies midway between 2^24 + 2 and 2^24 + 4. The even mantissa belongs to the upper
  // one, whereas the tie above goes down to 2^24.
  EXPECT_EQ(signed_to_f32(16777219, R::Nearest), 16777220.0f);
  EXPECT_EQ(signed_to_f32(16777217, R::Up), 16777218.0f);
  // Down and Up follow the number line, not the magnitude: for a negative value Down moves away
  // from zero.
  EXPECT_EQ(signed_to_f32(-16777217, R::Down), -16777218.0f);
  EXPECT_EQ(signed_to_f32(-16777217, R::Up), -16777216.0f);
  // Guards against rounding twice. Floats at 2^63 are 2^40 apart, so 2^39 is a tie and the final 1
  // tips it upward. A detour through f64, whose spacing there is 2048, would lose that 1, and the
  // tie would go to the even 2^63.
  EXPECT_EQ(unsigned_to_f32((1ull << 63) + (1ull << 39) + 1, R::Nearest), 0x1.000002p63f);
  EXPECT_EQ(signed_to_f64(INT64_MIN, R::Zero), -0x1p63);
  EXPECT_EQ(signed_to_f64(INT64_MAX, R::Zero), 0x1.fffffffffffffp62);
  EXPECT_EQ(signed_to_f64(INT64_MAX, R::Nearest), 0x1p63);
  // Compared as bits because -0.0f would pass a comparison by value.
  EXPECT_EQ(bits_of(signed_to_f32(0, R::Down)), 0u); // +0, in every mode
  // 16-bit destinations: 65520 is the f16 overflow tie; bf16 keeps 8 bits.
  EXPECT_EQ(unsigned_to_f16(65520, R::Nearest).bits, 0x7c00);
  EXPECT_EQ(unsigned_to_f16(65520, R::Zero).bits, 0x7bff);
  // From 2048 to 4096 f16 steps by 2, so -2049 lies between -2048 and -2050 and Down takes the
  // latter.
  EXPECT_EQ(signed_to_f16(-2049, R::Down).bits, 0xe801); // -2050
  EXPECT_EQ(unsigned_to_f16(~0ull, R::Zero).bits, 0x7bff);
  // At 256 bf16 steps by 2, which makes 257 a tie: to nearest it goes to the even 256, and Up
  // gives 258 in the next check.
  EXPECT_EQ(signed_to_bf16(257, R::Nearest).bits, 0x4380);
  EXPECT_EQ(signed_to_bf16(257, R::Up).bits, 0x4381);
  EXPECT_EQ(unsigned_to_bf16(~0ull, R::Nearest).bits, 0x5f80);
}

// ---------------------------------------------------------------------------------------------
// Float to float: f64 -> f32, f32 -> f64 and rounding to integral values.

TEST(FloatToFloat, NarrowsWithEachModifier) {
  double tie = 1.0 + 0x1p-24; // halfway between 1 and the next float
  EXPECT_EQ(f64_to_f32(tie, R::Nearest), 1.0f);
  // The extra 2^-50 still fits in an f64 and breaks the tie, so the result must be the next float
  // up.
  EXPECT_EQ(f64_to_f32(tie + 0x1p-50, R::Nearest), 1.0f + 0x1p-23f);
  EXPECT_EQ(f64_to_f32(tie, R::Up), 1.0f + 0x1p-23f);
  EXPECT_EQ(f64_to_f32(-tie, R::Down), -1.0f - 0x1p-23f);
  // 1e39 is beyond f32's range. A mode that rounds toward zero for the given sign stops at the
  // largest finite value, as Up does for the negative input below; to nearest overflows to
  // infinity.
  EXPECT_EQ(f64_to_f32(1e39, R::Zero), std::numeric_limits<float>::max());
  EXPECT_EQ(f64_to_f32(1e39, R::Nearest), INFINITY);
  EXPECT_EQ(f64_to_f32(-1e39, R::Up), -std::numeric_limits<float>::max());
  // Three quarters of the smallest subnormal is nearer to that subnormal than to zero.
  EXPECT_EQ(f64_to_f32(0x1p-149 * 0.75, R::Nearest), 0x1p-149f);
  EXPECT_EQ(bits_of(f64_to_f32(0x1p-130, R::Nearest, true)), 0u); // .ftz flushes the result
  EXPECT_EQ(bits_of(f64_to_f32(-0x1p-130, R::Up, true)), 0x80000000u);
  EXPECT_EQ(f64_to_f32(0x1p-130, R::Nearest), 0x1p-130f);
  // The two flags are positional: ftz third, sat fourth.
  EXPECT_EQ(f64_to_f32(7.0, R::Zero, false, true), 1.0f); // .sat
  EXPECT_EQ(bits_of(f64_to_f32(kNaN, R::Zero, false, true)), 0u);
  // A signalling NaN with its sign set loses both sign and payload when narrowed; the next line
  // checks that the rounding mode makes no difference.
  EXPECT_EQ(bits_of(f64_to_f32(D(0xfff0000000000001), R::Nearest)), kCanonicalNanF32);
  EXPECT_EQ(bits_of(f64_to_f32(D(0xfff0000000000001), R::Down)), kCanonicalNanF32);
  // Widening is exact; .ftz flushes the f32 input, a NaN keeps its payload.
  EXPECT_EQ(f32_to_f64(0x1p-149f), 0x1p-149);
  EXPECT_EQ(bits_of(f32_to_f64(-0x1p-149f, true)), 0x8000000000000000u);
  // The f32 mantissa moves up by 52 - 23 = 29 bits, so payload 1 becomes 0x20000000, and the quiet
  // bit is set.
  EXPECT_EQ(bits_of(f32_to_f64(F(0x7f800001))), 0x7ff8000020000000u);
  EXPECT_EQ(f32_to_f64(-2.0f, false, true), 0.0);
}

// Each value is used in f64, f32 and f16, so a new row needs an input and a result that f16 holds
// exactly.
struct IntegralCase {
  const char *name;
  double value;
  R r;
  double expected;
};
class RoundIntegral : public testing::TestWithParam<IntegralCase> {};
// Compares bits in the first two checks because several rows expect -0.0, the result when a small
// negative value rounds to zero.
TEST_P(RoundIntegral, RoundsInBothWidths) {
  const IntegralCase &t = GetParam();
  EXPECT_EQ(bits_of(round_integral(t.value, t.r)), bits_of(t.expected));
  EXPECT_EQ(bits_of(round_integral(float(t.value), t.r)), bits_of(float(t.expected)));
  // f16 and bf16 hold these small values exactly.
  Half h = f64_to_f16(t.value);
  // Calls the bit-level function directly. The default rounding of the narrowing above plays no
  // part, since the value is exact in f16.
  EXPECT_EQ(f16_to_f64(Half{exact::round_integral_f16(h.bits, t.r)}), t.expected);
}
INSTANTIATE_TEST_SUITE_P(Table, RoundIntegral,
                         testing::Values(IntegralCase{"rni_tie_even", 2.5, R::Nearest, 2.0},
                                         IntegralCase{"rni_tie_odd", 3.5, R::Nearest, 4.0},
                                         IntegralCase{"rni_negative_half", -0.5, R::Nearest, -0.0},
                                         IntegralCase{"rni_above_half", 0.75, R::Nearest, 1.0},
                                         IntegralCase{"rzi", -2.75, R::Zero, -2.0},
                                         IntegralCase{"rmi", -2.25, R::Down, -3.0},
                                         IntegralCase{"rmi_small", -0.25, R::Down, -1.0},
                                         IntegralCase{"rpi_small_negative", -0.25, R::Up, -0.0},
                                         IntegralCase{"rpi_small", 0.25, R::Up, 1.0},
                                         IntegralCase{"rpi", 1.5, R::Up, 2.0},
                                         IntegralCase{"already_integral", 1024.0, R::Up, 1024.0},
                                         IntegralCase{"zero", -0.0, R::Up, -0.0}),
                         [](const testing::TestParamInfo<IntegralCase> &info) {
                           return std::string(info.param.name);
                         });

// From 2^23 in f32 and 2^52 in f64 there are no fraction bits left. 8388607.5 is the last f32 with
// a fraction; it is a tie and goes to the even 2^23.
TEST(RoundIntegral, KeepsLargeValuesInfinitiesAndNan) {
  EXPECT_EQ(round_integral(0x1.fffffep30f, R::Nearest), 0x1.fffffep30f);
  EXPECT_EQ(round_integral(8388607.5f, R::Nearest), 8388608.0f);
  EXPECT_EQ(round_integral(4503599627370495.5, R::Nearest), 4503599627370496.0);
  EXPECT_EQ(round_integral(-INFINITY, R::Zero), -INFINITY);
  EXPECT_EQ(bits_of(round_integral(F(0xff800001), R::Zero)), kCanonicalNanF32);
  // Unlike the f32 case above, an f64 NaN keeps its payload and only gains the quiet bit.
  EXPECT_EQ(bits_of(round_integral(D(0x7ff0000000000001), R::Zero)), 0x7ff8000000000001u);
  EXPECT_EQ(round_integral(0x1p-140f, R::Up), 1.0f);
  EXPECT_EQ(bits_of(round_integral(0x1p-140f, R::Up, true)), 0u); // .ftz
  EXPECT_EQ(round_integral(3.5f, R::Nearest, false, true), 1.0f); // .sat
  // The f64 overload takes sat as its third argument, where the f32 overload has ftz. Both are
  // bools, so mixing them up compiles without complaint.
  EXPECT_EQ(round_integral(-3.5, R::Nearest, true), 0.0);         // .sat
}

// ---------------------------------------------------------------------------------------------
// .approx functions: the corner values the ISA tabulates, then the error bounds over sweeps.

TEST(Approx, GivesTheTabulatedCornerValues) {
  const float inf = INFINITY;
  // NaN compares unequal to itself, so it has to be recognised by its bits, which also pins down
  // the canonical pattern.
  auto is_canonical_nan = [](float x) { return bits_of(x) == kCanonicalNanF32; };
  EXPECT_TRUE(is_canonical_nan(sin_approx(inf)));
  EXPECT_TRUE(is_canonical_nan(cos_approx(-inf)));
  EXPECT_EQ(bits_of(sin_approx(-0.0f)), 0x80000000u);
  EXPECT_EQ(cos_approx(-0.0f), 1.0f);
  // Zero results are compared as bits here and below, since their sign is part of what is
  // tabulated.
  EXPECT_EQ(bits_of(ex2_approx(-inf)), 0u);
  EXPECT_EQ(ex2_approx(-0.0f), 1.0f);
  EXPECT_EQ(ex2_approx(inf), inf);
  EXPECT_EQ(lg2_approx(-0.0f), -inf);
  EXPECT_EQ(lg2_approx(0.0f), -inf);
  EXPECT_TRUE(is_canonical_nan(lg2_approx(-1.0f)));
  EXPECT_EQ(lg2_approx(inf), inf);
  // Negative zero gives minus infinity, not the NaN that other negative inputs such as -2 give.
  EXPECT_EQ(rsqrt_approx(-0.0f), -inf);
  EXPECT_EQ(bits_of(rsqrt_approx(inf)), 0u);
  EXPECT_TRUE(is_canonical_nan(rsqrt_approx(-2.0f)));
  EXPECT_EQ(rcp_approx(-0.0f), -inf);
  EXPECT_EQ(bits_of(rcp_approx(-inf)), 0x80000000u);
  EXPECT_EQ(tanh_approx(-inf), -1.0f);
  EXPECT_EQ(bits_of(tanh_approx(-0.0f)), 0x80000000u);
  EXPECT_EQ(tanh_approx(0x1p-140f), 0x1p-140f); // subnormals pass through
  EXPECT_TRUE(is_canonical_nan(tanh_approx(F(0x7f800001))));
  EXPECT_EQ(bits_of(sqrt_approx(-0.0f)), 0x80000000u);
  // .ftz flushes subnormal inputs and results.
  EXPECT_EQ(rsqrt_approx(0x1p-140f, true), inf);
  // 2^-130 is a subnormal result, kept in the next check where ftz is off.
  EXPECT_EQ(bits_of(ex2_approx(-130.0f, true)), 0u);
  EXPECT_EQ(ex2_approx(-130.0f), 0x1p-130f);
  EXPECT_EQ(lg2_approx(0x1p-140f), -140.0f);
  EXPECT_EQ(lg2_approx(0x1p-140f, true), -inf);
}

// The reciprocal is flushed before the multiplication, so a huge divisor gives zero even where the
// true quotient could be represented.
TEST(Approx, DivApproxIsTheProductWithAFlushedReciprocal) {
  EXPECT_EQ(div_approx(1.0f, 4.0f), 0.25f);
  // For 2^126 < |b| < 2^128 the reciprocal is subnormal and flushed: a signed zero, or NaN.
  EXPECT_EQ(bits_of(div_approx(-1.0f, 0x1p127f)), 0x80000000u);
  // The flushed reciprocal is 0, and infinity times 0 is NaN.
  EXPECT_EQ(bits_of(div_approx(INFINITY, 0x1p127f)), kCanonicalNanF32);
  // The edge of the flushed range: 2^-126 is the smallest normal f32, so this reciprocal survives.
  EXPECT_EQ(div_approx(1.0f, 0x1p126f), 0x1p-126f);
  EXPECT_EQ(div_approx(1.0f, 0.0f), INFINITY);
  EXPECT_EQ(div_full(1.0f, 3.0f), 1.0f / 3.0f);
}

// The error of f against a long double reference, in units of the last place of the result.
template <class Fn, class Ref>
double worst_ulp_error(float lo, float hi, int steps, Fn f, Ref ref) {
  // Samples steps + 1 evenly spaced points, both ends included, and returns the largest error
  // found.
  double worst = 0;
  for (int i = 0; i <= steps; ++i) {
    float x = lo + (hi - lo) * float(i) / float(steps);
    // The reference gets the float actually passed to f, so rounding in the sample position is not
    // counted as error.
    long double want = ref(static_cast<long double>(x));
    // An f32 with exponent e has its last place at 2^(e - 23); a result of 0.25 gives 2^-25. The
    // range must keep the reference away from zero, where there is no exponent to take, and from
    // subnormals, whose spacing stops shrinking.
    double ulp = std::ldexp(1.0, std::ilogb(float(want)) - 23);
    worst = std::max(worst, double(std::fabs(static_cast<long double>(f(x)) - want) / ulp));
  }
  return worst;
}

// The lambdas pick the f32 overloads and leave ftz at its default. A sweep samples the range, so a
// pass shows the bound at those points only.
TEST(Approx, StaysWithinTheIsaErrorBounds) {
  // ex2: 2 ulp; rcp: 1 ulp; rsqrt: 2^-22.9 relative (about 1.07 ulp).
  EXPECT_LE(worst_ulp_error(
                -100.0f, 100.0f, 20000, [](float x) { return ex2_approx(x); },
                [](long double x) { return exp2l(x); }),
            2.0);
  EXPECT_LE(worst_ulp_error(
                0.001f, 1000.0f, 20000, [](float x) { return rcp_approx(x); },
                [](long double x) { return 1.0L / x; }),
            1.0);
  EXPECT_LE(worst_ulp_error(
                0.001f, 1e6f, 20000, [](float x) { return rsqrt_approx(x); },
                [](long double x) { return 1.0L / sqrtl(x); }),
            1.07);
  // The divisor stays within 1e-30 to 1e30, where the reciprocal is a normal number and the flush
  // tested above does not interfere.
  EXPECT_LE(worst_ulp_error(
                1e-30f, 1e30f, 20000, [](float x) { return div_approx(3.0f, x); },
                [](long double x) { return 3.0L / x; }),
            2.0);
  // sin/cos: absolute 2^-20.5 over [-2pi, 2pi]; lg2: absolute 2^-22 in (0.5, 2); tanh: 2^-11
  // relative.
  double worst_sin = 0, worst_lg2 = 0, worst_tanh = 0;
  // One loop drives three sweeps, each mapping i to its own range.
  for (int i = 0; i <= 20000; ++i) {
    float x = -6.2831853f + 12.566371f * float(i) / 20000.0f;
    worst_sin = std::max(worst_sin, double(std::fabs(sin_approx(x) - sinl(x))));
    worst_sin = std::max(worst_sin, double(std::fabs(cos_approx(x) - cosl(x))));
    float y = 0.5f + 1.5f * float(i) / 20000.0f;
    // Leaves out both ends because the bound is for the open interval.
    if (y > 0.5f && y < 2.0f)
      worst_lg2 = std::max(worst_lg2, double(std::fabs(lg2_approx(y) - log2l(y))));
    float z = -10.0f + 20.0f * float(i) / 20000.0f;
    // At i = 10000 z is exactly 0, and the relative error would divide by tanh(0) = 0.
    if (z != 0)
      worst_tanh = std::max(worst_tanh, double(std::fabs((tanh_approx(z) - tanhl(z)) / tanhl(z))));
  }
  // 2^-20 / sqrt(2) is 2^-20.5.
  EXPECT_LE(worst_sin, std::ldexp(1.0, -20) / std::sqrt(2.0));
  EXPECT_LE(worst_lg2, std::ldexp(1.0, -22));
  EXPECT_LE(worst_tanh, std::ldexp(1.0, -11));
}

TEST(Approx, F64HighWordApproximations) {
  // The result has 20 mantissa bits and a zero low word.
  for (double x : {3.0, -7.25, 1e-300, 1e300, 0.1}) {
    // rsqrt takes the magnitude because a negative input gives NaN, as checked below.
    double r = rcp_approx_ftz(x), s = rsqrt_approx_ftz(std::fabs(x));
    EXPECT_EQ(bits_of(r) & 0xffffffffu, 0u);
    // Multiplying back by x turns the check into a relative one, so a single tolerance serves
    // 1e-300 and 1e300 alike.
    EXPECT_NEAR(r * x, 1.0, std::ldexp(1.0, -19)) << x;
    EXPECT_NEAR(s * std::sqrt(std::fabs(x)), 1.0, std::ldexp(1.0, -19)) << x;
  }
  // Only the upper word of the input counts.
  EXPECT_EQ(rcp_approx_ftz(D(0x4000000000000000)), rcp_approx_ftz(D(0x40000000ffffffff)));
  EXPECT_EQ(rcp_approx_ftz(2.0), 0.5);
  // The upper word alone reads as -0, whose reciprocal is minus infinity.
  EXPECT_EQ(rcp_approx_ftz(D(0x8000000000000001)), -INFINITY); // subnormal input -> -0
  EXPECT_EQ(rcp_approx_ftz(INFINITY), 0.0);
  // 1 / (1.5 * 2^1022) is below 2^-1022, the smallest normal f64.
  EXPECT_EQ(bits_of(rcp_approx_ftz(0x1.8p1022)), 0u); // subnormal result flushed
  // This form returns a fixed NaN with a zero low word, like its other results, and carries no
  // payload over.
  EXPECT_EQ(bits_of(rcp_approx_ftz(kNaN)), 0x7fffffff00000000u);
  EXPECT_EQ(bits_of(rsqrt_approx_ftz(-1.0)), 0x7fffffff00000000u);
  EXPECT_EQ(rsqrt_approx_ftz(D(0x8000000000000001)), -INFINITY);
  EXPECT_EQ(rsqrt_approx_ftz(4.0), 0.5);
  EXPECT_EQ(rsqrt_approx(4.0), 0.5);
  // Without ftz the f64 version keeps the NaN's payload and sets the quiet bit, in contrast to the
  // fixed NaN above.
  EXPECT_EQ(bits_of(rsqrt_approx(D(0x7ff0000000000001))), 0x7ff8000000000001u);
}

} // namespace
