// Tests of the f16/bf16 arithmetic of exec/float_math.h: cross-checks against exact references
// (double for sums and products, __float128 for fma), tables of the modifiers, min/max,
// comparisons, packing and the .approx bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "exec/semantics/float_math.h"
#include "float_reference.h"

namespace {

using namespace exec::fp;
namespace fp = exec::fp;
using float_reference::kBF16;
using float_reference::kF16;
using R = Rounding;

// Every pair of a spread of patterns (every 61st, both signs) and random pairs.
std::vector<std::pair<uint16_t, uint16_t>> operand_pairs() {
  std::vector<uint16_t> spread;
  for (uint32_t b = 0; b < 0x10000; b += 61)
    spread.push_back(uint16_t(b));
  for (uint16_t b : {0x0000, 0x0001, 0x03ff, 0x0400, 0x3c00, 0x7bff, 0x7c00, 0x7f7f, 0x7f80})
    for (uint16_t s : {0, 0x8000})
      spread.push_back(uint16_t(b | s));
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (uint16_t a : spread)
    for (uint16_t b : spread)
      pairs.emplace_back(a, b);
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i)
    pairs.emplace_back(uint16_t(rng()), uint16_t(rng()));
  return pairs;
}

TEST(HalfArithmetic, AddSubMulAreCorrectlyRounded) {
  int failures = 0;
  for (auto [x, y] : operand_pairs()) {
    Half a{x}, b{y};
    BFloat16 c{x}, d{y};
    double ha = kF16.decode(x), hb = kF16.decode(y), ba = kBF16.decode(x), bb = kBF16.decode(y);
    struct {
      const char *op;
      double exact; // exact in double for both formats
      uint16_t got;
      bool f16;
    } checks[] = {
        {"add.f16", ha + hb, fp::add(a, b).bits, true},
        {"sub.f16", ha - hb, fp::sub(a, b).bits, true},
        {"mul.f16", ha * hb, fp::mul(a, b).bits, true},
        {"add.bf16", ba + bb, fp::add(c, d).bits, false},
        {"sub.bf16", ba - bb, fp::sub(c, d).bits, false},
        {"mul.bf16", ba * bb, fp::mul(c, d).bits, false},
    };
    for (auto &check : checks) {
      uint16_t want = std::isnan(check.exact)
                          ? (check.f16 ? kCanonicalNanF16 : kCanonicalNanBF16)
                          : (check.f16 ? kF16 : kBF16).round(check.exact, R::Nearest);
      // bf16 sums of far-apart operands are not exact in double; the reference is then off.
      bool close = std::isfinite(ba) && std::isfinite(bb) && ba != 0 && bb != 0 &&
                   std::abs(std::ilogb(ba) - std::ilogb(bb)) < 40;
      bool exact_sum = check.f16 || check.op[0] == 'm' || !std::isfinite(ba) ||
                       !std::isfinite(bb) || ba == 0 || bb == 0 || close;
      if (exact_sum && check.got != want && ++failures < 10)
        ADD_FAILURE() << check.op << " " << std::hex << x << " " << y << ": got " << check.got
                      << " want " << want;
    }
  }
}

TEST(HalfArithmetic, FmaRoundsOnceFromTheExactValue) {
  std::mt19937 rng(11);
  int failures = 0;
  for (int i = 0; i < 300000; ++i) {
    uint16_t x = uint16_t(rng()), y = uint16_t(rng()), z = uint16_t(rng());
    if (i % 2) // bf16 operands with exponents close enough for the exact value to fit __float128
      for (uint16_t *p : {&x, &y, &z})
        *p = uint16_t((*p & 0x807f) | ((100 + rng() % 56) << 7));
    __float128 exact_f16 =
        __float128(kF16.decode(x)) * __float128(kF16.decode(y)) + __float128(kF16.decode(z));
    __float128 exact_bf16 =
        __float128(kBF16.decode(x)) * __float128(kBF16.decode(y)) + __float128(kBF16.decode(z));
    uint16_t got_f16 = fp::fma(Half{x}, Half{y}, Half{z}).bits;
    uint16_t got_bf16 = fp::fma(BFloat16{x}, BFloat16{y}, BFloat16{z}).bits;
    uint16_t want_f16 =
        exact_f16 != exact_f16 ? kCanonicalNanF16 : kF16.round(exact_f16, R::Nearest);
    uint16_t want_bf16 =
        exact_bf16 != exact_bf16 ? kCanonicalNanBF16 : kBF16.round(exact_bf16, R::Nearest);
    if (got_f16 != want_f16 && ++failures < 10)
      ADD_FAILURE() << "fma.f16 " << std::hex << x << " " << y << " " << z << ": got " << got_f16
                    << " want " << want_f16;
    if (i % 2 && got_bf16 != want_bf16 && ++failures < 10)
      ADD_FAILURE() << "fma.bf16 " << std::hex << x << " " << y << " " << z << ": got " << got_bf16
                    << " want " << want_bf16;
  }
}

// Products exactly halfway between two halves, nudged by the smallest addends: the cases where
// rounding the sum in double first would decide wrongly.
TEST(HalfArithmetic, FmaDecidesHalfwayProductsByTheAddend) {
  int failures = 0;
  for (uint16_t x = 0x3c00; x < 0x4000; ++x) {
    for (uint16_t y = 0x3c00; y < 0x3c40; ++y) {
      for (uint16_t z : {0x0000, 0x8000, 0x0001, 0x8001, 0x0400, 0x8400}) {
        for (bool brain : {false, true}) {
          const float_reference::Narrow &format = brain ? kBF16 : kF16;
          uint16_t a = brain ? uint16_t(0x3f80 | (x & 0x7f)) : x;
          uint16_t b = brain ? uint16_t(0x3f80 | (y & 0x7f)) : y;
          // bf16 addends stay within __float128's reach of the product: 2^-100 and 2^-95.
          uint16_t bf16_addend = (z & 0x7fff) == 0 ? 0 : (z & 0x7fff) == 1 ? 0x0d80 : 0x1000;
          uint16_t c = brain ? uint16_t((z & 0x8000) | bf16_addend) : z;
          __float128 exact = __float128(format.decode(a)) * __float128(format.decode(b)) +
                             __float128(format.decode(c));
          uint16_t want = format.round(exact, R::Nearest);
          uint16_t got = brain ? fp::fma(BFloat16{a}, BFloat16{b}, BFloat16{c}).bits
                               : fp::fma(Half{a}, Half{b}, Half{c}).bits;
          if (got != want && ++failures < 10)
            ADD_FAILURE() << (brain ? "bf16 " : "f16 ") << std::hex << a << " " << b << " " << c
                          << ": got " << got << " want " << want;
        }
      }
    }
  }
}

// The exact engine in directed modes, for f16, against the same reference.
TEST(HalfArithmetic, ExactEngineRoundsInEveryMode) {
  int failures = 0;
  for (R r : {R::Nearest, R::Zero, R::Down, R::Up}) {
    for (auto [x, y] : operand_pairs()) {
      double a = kF16.decode(x), b = kF16.decode(y);
      if (std::isnan(a + b) || std::isnan(a * b))
        continue;
      uint16_t want_add = kF16.round(a + b, r), want_mul = kF16.round(a * b, r);
      if (a + b == 0 && !(a == 0 && b == 0 && std::signbit(a) == std::signbit(b)))
        want_add = r == R::Down ? 0x8000 : 0; // an exact zero sum is -0 only when rounding down
      uint16_t got_add = exact::add_f16(x, y, r), got_mul = exact::mul_f16(x, y, r);
      if ((got_add != want_add || got_mul != want_mul) && ++failures < 10)
        ADD_FAILURE() << "mode " << int(r) << " " << std::hex << x << " " << y << ": add "
                      << got_add << "/" << want_add << " mul " << got_mul << "/" << want_mul;
    }
  }
}

struct HalfOpCase {
  const char *name;
  char op; // + - * f
  uint16_t a, b, c;
  bool ftz, sat, relu;
  uint16_t expected;
};
class HalfModifiers : public testing::TestWithParam<HalfOpCase> {};
TEST_P(HalfModifiers, ApplyAsTheIsaDefines) {
  const HalfOpCase &t = GetParam();
  Half a{t.a}, b{t.b}, c{t.c};
  Half d = t.op == '+'   ? fp::add(a, b, t.ftz, t.sat)
           : t.op == '-' ? fp::sub(a, b, t.ftz, t.sat)
           : t.op == '*' ? fp::mul(a, b, t.ftz, t.sat)
                         : fp::fma(a, b, c, t.ftz, t.sat, t.relu);
  EXPECT_EQ(d.bits, t.expected) << std::hex << d.bits;
}
constexpr uint16_t kOneH = 0x3c00, kMaxH = 0x7bff, kInfH = 0x7c00, kNegH = 0x8000;
INSTANTIATE_TEST_SUITE_P(
    Table, HalfModifiers,
    testing::Values(
        HalfOpCase{"overflow", '+', kMaxH, kMaxH, 0, false, false, false, kInfH},
        HalfOpCase{"tie_to_even", '+', kOneH, 0x1000, 0, false, false, false, kOneH}, // 1 + 2^-11
        HalfOpCase{"cancel_is_plus_zero", '-', 0x4200, 0x4200, 0, false, false, false, 0},
        HalfOpCase{"subnormal_result", '*', 0x0400, 0x3800, 0, false, false, false, 0x0200},
        HalfOpCase{"ftz_result", '*', 0x0400, 0x3800, 0, true, false, false, 0},
        HalfOpCase{"ftz_negative_input", '+', 0x8001, kNegH, 0, true, false, false, kNegH},
        HalfOpCase{"no_ftz_input", '+', 0x0001, 0x0001, 0, false, false, false, 0x0002},
        HalfOpCase{"sat_high", '+', kOneH, kOneH, 0, false, true, false, kOneH},
        HalfOpCase{"sat_negative", '*', kNegH | kOneH, kOneH, 0, false, true, false, 0},
        HalfOpCase{"sat_nan", '-', kInfH, kInfH, 0, false, true, false, 0},
        HalfOpCase{"nan_canonical", '+', 0xfc01, kOneH, 0, false, false, false, kCanonicalNanF16},
        HalfOpCase{"fma_relu_negative", 'f', kNegH | kOneH, kOneH, 0, false, false, true, 0},
        HalfOpCase{"fma_relu_negative_zero", 'f', kNegH, kOneH, kNegH, false, false, true, 0},
        HalfOpCase{"fma_relu_positive", 'f', kOneH, kOneH, kOneH, false, false, true, 0x4000},
        HalfOpCase{"fma_relu_nan", 'f', kInfH, 0, kOneH, false, false, true, kCanonicalNanF16},
        HalfOpCase{"fma_sat", 'f', 0x4000, 0x4000, kNegH | kOneH, false, true, false, kOneH},
        HalfOpCase{"fma_ftz", 'f', 0x0200, kOneH, 0x0100, true, false, false, 0},
        // One rounding: (1 + 2^-10)(1 - 2^-11) - 1 = 2^-11 - 2^-21 exactly, which a rounded
        // product (1 + 2^-11 -> 1) would lose.
        HalfOpCase{"fma_single_rounding", 'f', 0x3c01, 0x3bff, kNegH | kOneH, false, false, false,
                   0x0ffe}),
    [](const testing::TestParamInfo<HalfOpCase> &info) { return std::string(info.param.name); });

TEST(BFloat16Arithmetic, ReluAndNan) {
  BFloat16 one{0x3f80}, minus_one{0xbf80};
  EXPECT_EQ(fp::fma(minus_one, one, BFloat16{0}, true).bits, 0);
  EXPECT_EQ(fp::fma(one, one, one, true).bits, 0x4000);
  EXPECT_EQ(fp::fma(BFloat16{0x7f80}, BFloat16{0}, one).bits, kCanonicalNanBF16);
  EXPECT_EQ(fp::add(BFloat16{0x7f7f}, BFloat16{0x7f7f}).bits, 0x7f80); // overflow
  EXPECT_EQ(fp::add(BFloat16{0xffc1}, one).bits, kCanonicalNanBF16);
  EXPECT_EQ(fp::mul(BFloat16{0x0080}, BFloat16{0x3f00}).bits, 0x0040); // subnormals are kept
}

TEST(HalfSignOperations, FlipAndClearTheSignBit) {
  EXPECT_EQ(fp::neg(Half{0x7e01}).bits, 0xfe01);
  EXPECT_EQ(fp::abs(Half{0xfe01}).bits, 0x7e01);
  EXPECT_EQ(fp::neg(Half{0x0001}, true).bits, 0x8000);
  EXPECT_EQ(fp::abs(Half{0x8001}).bits, 0x0001);
  EXPECT_EQ(fp::neg(BFloat16{0x0001}).bits, 0x8001);
  EXPECT_EQ(fp::abs(BFloat16{0xffc0}).bits, 0x7fc0);
}

TEST(HalfMinMax, FollowTheF32Rules) {
  Half one{0x3c00}, two{0x4000}, nan{0x7e00}, zero{0}, minus_zero{0x8000};
  EXPECT_EQ(fp::min(one, two), one);
  EXPECT_EQ(fp::max(one, two), two);
  EXPECT_EQ(fp::min(nan, two), two);
  EXPECT_EQ(fp::max(two, Half{0xfe01}), two);
  EXPECT_EQ(fp::min(nan, Half{0xfe01}).bits, kCanonicalNanF16);
  EXPECT_EQ(fp::max(nan, two, false, true).bits, kCanonicalNanF16);
  EXPECT_EQ(fp::min(zero, minus_zero), minus_zero);
  EXPECT_EQ(fp::max(minus_zero, zero), zero);
  EXPECT_EQ(fp::min(Half{0x8001}, zero, true), minus_zero); // .ftz
  EXPECT_EQ(fp::min(Half{0x8001}, zero), Half{0x8001});
  EXPECT_EQ(fp::min(Half{0xc200}, two, false, false, true).bits, 0xc000); // .xorsign.abs
  EXPECT_EQ(fp::max(Half{0xc200}, Half{0xc000}, false, false, true).bits, 0x4200);
  BFloat16 b1{0x3f80}, b2{0x4000}, bnan{0x7fc0};
  EXPECT_EQ(fp::min(b1, b2), b1);
  EXPECT_EQ(fp::max(bnan, b1), b1);
  EXPECT_EQ(fp::max(bnan, b1, true).bits, kCanonicalNanBF16);
  EXPECT_EQ(fp::min(BFloat16{0}, BFloat16{0x8000}).bits, 0x8000);
  EXPECT_EQ(fp::max(BFloat16{0xc040}, b2, false, true).bits, 0xc040);
}

TEST(HalfCompare, OrderedUnorderedAndFtz) {
  Half one{0x3c00}, two{0x4000}, nan{0x7e00};
  EXPECT_TRUE(compare(Compare::Lt, one, two));
  EXPECT_FALSE(compare(Compare::Lt, nan, two));
  EXPECT_TRUE(compare(Compare::Ltu, nan, two));
  EXPECT_TRUE(compare(Compare::Equ, Half{0}, Half{0x8000}));
  EXPECT_FALSE(compare(Compare::Eq, Half{0x0001}, Half{0}));
  EXPECT_TRUE(compare(Compare::Eq, Half{0x0001}, Half{0}, true));
  EXPECT_TRUE(compare(Compare::Nan, one, nan));
  EXPECT_TRUE(compare(Compare::Gt, BFloat16{0x4000}, BFloat16{0x3f80}));
  EXPECT_FALSE(compare(Compare::Ne, BFloat16{0x7fc0}, BFloat16{0x3f80}));
  EXPECT_TRUE(compare(Compare::Neu, BFloat16{0x7fc0}, BFloat16{0x3f80}));
}

TEST(PackedHalves, ElementZeroIsTheLowHalf) {
  uint32_t a = pack_halves(0x3c00, 0x4000); // {1, 2}
  uint32_t b = pack_halves(0x4000, 0x3c00); // {2, 1}
  EXPECT_EQ(a, 0x40003c00u);
  EXPECT_EQ(half_at(a, 0), 0x3c00);
  EXPECT_EQ(half_at(a, 1), 0x4000);
  EXPECT_EQ(each_half<Half>(a, b, [](Half x, Half y) { return fp::add(x, y); }), 0x42004200u);
  EXPECT_EQ(each_half<Half>(a, [](Half x) { return fp::neg(x); }), 0xc000bc00u);
  EXPECT_EQ(each_half<Half>(a, b, a, [](Half x, Half y, Half z) { return fp::fma(x, y, z); }),
            0x44004200u); // {1*2+1, 2*1+2}
  // set.lt: element 0 (1 < 2) is true, element 1 (2 < 1) false.
  EXPECT_EQ(set_halves<Half>(Compare::Lt, a, b, 0x3c00), 0x00003c00u);
  EXPECT_EQ(set_halves<Half>(Compare::Lt, a, b, 0xffff), 0x0000ffffu);
  EXPECT_EQ(set_halves<BFloat16>(Compare::Gt, pack_halves(0x4000, 0x3f80),
                                 pack_halves(0x3f80, 0x3f80), 0x3f80),
            0x00003f80u);
}

TEST(HalfApprox, StayWithinTheIsaBounds) {
  double worst_ex2 = 0, worst_tanh = 0, worst_ex2_bf = 0, worst_tanh_bf = 0;
  for (uint32_t b = 0; b < 0x10000; ++b) {
    uint16_t h = uint16_t(b);
    double x = kF16.decode(h), y = kBF16.decode(h);
    auto relative = [](double got, double want) {
      return want == 0 ? std::fabs(got) : std::fabs((got - want) / want);
    };
    if (std::isfinite(x)) {
      double e = std::exp2(x);
      if (e >= 0x1p-14 && e <= 65504)
        worst_ex2 = std::max(worst_ex2, relative(kF16.decode(ex2_approx(Half{h}).bits), e));
      if (x != 0)
        worst_tanh =
            std::max(worst_tanh, relative(kF16.decode(tanh_approx(Half{h}).bits), std::tanh(x)));
    } else if (std::isnan(x)) {
      ASSERT_EQ(ex2_approx(Half{h}).bits, kCanonicalNanF16);
      ASSERT_EQ(tanh_approx(Half{h}).bits, kCanonicalNanF16);
    }
    if (std::isfinite(y)) {
      double e = std::exp2(y);
      if (e >= 0x1p-126 && e <= 3e38)
        worst_ex2_bf =
            std::max(worst_ex2_bf, relative(kBF16.decode(ex2_approx_ftz(BFloat16{h}).bits), e));
      if (y != 0 && std::fabs(y) >= 0x1p-126)
        worst_tanh_bf = std::max(
            worst_tanh_bf, relative(kBF16.decode(tanh_approx(BFloat16{h}).bits), std::tanh(y)));
    }
  }
  EXPECT_LE(worst_ex2, std::exp2(-9.9));
  EXPECT_LE(worst_tanh, std::exp2(-10.987));
  EXPECT_LE(worst_ex2_bf, std::exp2(-7.0));
  EXPECT_LE(worst_tanh_bf, std::exp2(-8.0));
  // Infinities, zeros, subnormals.
  EXPECT_EQ(ex2_approx(Half{0xfc00}).bits, 0);      // -inf -> +0
  EXPECT_EQ(ex2_approx(Half{0x8000}).bits, 0x3c00); // -0 -> 1
  EXPECT_EQ(tanh_approx(Half{0xfc00}).bits, 0xbc00);
  EXPECT_EQ(tanh_approx(Half{0x8001}).bits, 0x8001);        // subnormals pass through
  EXPECT_EQ(ex2_approx_ftz(BFloat16{0x8001}).bits, 0x3f80); // flushed input: 2^-0 = 1
  EXPECT_EQ(ex2_approx_ftz(BFloat16{0xc310}).bits, 0x0000); // 2^-144 flushes
  EXPECT_EQ(tanh_approx(BFloat16{0x7f80}).bits, 0x3f80);
}

} // namespace
