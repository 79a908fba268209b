// Tables of cases for the integer value semantics in exec/int_math.h, with the edge values
// where a careless implementation goes wrong: wrap-around, signedness, out-of-range positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/semantics/int_math.h"

namespace exec::intops {
namespace {

// Stands for both the largest unsigned value and signed -1, so the same operand can show where the
// two readings part.
constexpr uint32_t kAll32 = 0xFFFFFFFFu;
// The complement is taken on a 64-bit zero, so all 64 bits are set. The braces fix the operand's
// width before the ~ is applied.
constexpr uint64_t kAll64 = ~uint64_t{0};

// --- Carry chain -----------------------------------------------------------------------------

struct CarryCase32 {
  const char *name;
  uint32_t a, b;
  // In the subtraction table this is a borrow in: true takes one more off the result.
  bool carry_in;
  uint32_t value;
  // Read as a borrow out by SubBorrow32, where true means the exact result fell below zero.
  bool carry_out;
};

// The carry is bit 32 of the exact 33-bit sum. All ones plus all ones plus 1 is 0x1FFFFFFFF, which
// leaves 0xFFFFFFFF and a carry. Signed overflow is a different thing: 0x7FFFFFFF + 1 changes the
// sign but stays below 2^32, so no carry is expected.
TEST(IntMath, AddCarry32) {
  const std::vector<CarryCase32> cases = {
      {"plain", 1, 2, false, 3, false},
      {"carry in adds one", 1, 2, true, 4, false},
      {"wraps with carry out", kAll32, 1, false, 0, true},
      {"all ones plus all ones", kAll32, kAll32, false, 0xFFFFFFFE, true},
      {"all ones plus all ones plus carry", kAll32, kAll32, true, kAll32, true},
      {"carry in alone overflows", kAll32, 0, true, 0, true},
      {"signed -1 + 1 carries like unsigned", static_cast<uint32_t>(-1), 1, false, 0, true},
      {"INT_MAX + 1: overflow but no carry", 0x7FFFFFFF, 1, false, 0x80000000, false},
      {"zero", 0, 0, false, 0, false},
  };
  for (const CarryCase32 &c : cases) {
    // Puts the row's name in the message of a failure inside this iteration. EXPECT_EQ does not
    // stop the test, so the remaining rows still run and are named in their turn.
    SCOPED_TRACE(c.name);
    // The expected pair sits in its own parentheses because the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
    EXPECT_EQ(add_carry<uint32_t>(c.a, c.b, c.carry_in),
              (WithCarry<uint32_t>{c.value, c.carry_out}));
  }
}

// The expected value is a - b - borrow modulo 2^32, with the flag set when the exact result is
// negative. The row 0 - 0xFFFFFFFF - 1 is the sharp one: the exact result is -2^32, so the value
// is 0 and the borrow is set. Adding the borrow to b in 32 bits first would wrap b to 0, and
// comparing a with that would miss the borrow.
TEST(IntMath, SubBorrow32) {
  const std::vector<CarryCase32> cases = {
      {"plain", 5, 3, false, 2, false},
      {"borrow in subtracts one", 5, 3, true, 1, false},
      {"equal operands: no borrow", 7, 7, false, 0, false},
      {"equal operands with borrow in: borrows", 7, 7, true, kAll32, true},
      {"smaller minus larger borrows", 3, 5, false, 0xFFFFFFFE, true},
      {"zero minus zero with borrow in", 0, 0, true, kAll32, true},
      {"zero minus all ones", 0, kAll32, false, 1, true},
      {"zero minus all ones with borrow", 0, kAll32, true, 0, true},
      {"all ones minus all ones with borrow", kAll32, kAll32, true, kAll32, true},
      {"all ones minus zero with borrow", kAll32, 0, true, 0xFFFFFFFE, false},
      {"signed -1 - 1: no borrow (unsigned order)", static_cast<uint32_t>(-1), 1, false, 0xFFFFFFFE,
       false},
  };
  for (const CarryCase32 &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sub_borrow<uint32_t>(c.a, c.b, c.carry_in),
              (WithCarry<uint32_t>{c.value, c.carry_out}));
  }
}

// A 96-bit addition and subtraction done as the chains nvcc emits: add.cc, addc.cc, addc.
TEST(IntMath, CarryChainsComposeToWideArithmetic) {
  // Word 0 is the least significant, the order in which the chains below pass their carry and in
  // which to128 puts the words together.
  struct Wide {
    uint32_t w[3];
  };
  // Each word needs the carry of the one below, so the calls must go from w[0] up. The carry of
  // the top word is dropped, which makes the sum modulo 2^96.
  auto add96 = [](Wide x, Wide y) {
    WithCarry<uint32_t> r0 = add_carry<uint32_t>(x.w[0], y.w[0], false);
    WithCarry<uint32_t> r1 = add_carry<uint32_t>(x.w[1], y.w[1], r0.carry);
    WithCarry<uint32_t> r2 = add_carry<uint32_t>(x.w[2], y.w[2], r1.carry);
    return Wide{{r0.value, r1.value, r2.value}};
  };
  // The flag returned by one step is passed on unchanged as the borrow of the next. For {0, 0, 1}
  // minus {1, 0, 0}, word 0 becomes all ones and borrows, word 1 is 0 - 0 - 1, all ones with a
  // borrow again, and word 2 is 1 - 0 - 1 = 0.
  auto sub96 = [](Wide x, Wide y) {
    WithCarry<uint32_t> r0 = sub_borrow<uint32_t>(x.w[0], y.w[0], false);
    WithCarry<uint32_t> r1 = sub_borrow<uint32_t>(x.w[1], y.w[1], r0.carry);
    WithCarry<uint32_t> r2 = sub_borrow<uint32_t>(x.w[2], y.w[2], r1.carry);
    return Wide{{r0.value, r1.value, r2.value}};
  };
  // Cuts the 128-bit reference results to 96 bits, as the chains do by dropping the last carry. A
  // negative difference wraps modulo 2^128, and its low 96 bits are still right because 2^96
  // divides 2^128.
  unsigned __int128 mask = (static_cast<unsigned __int128>(1) << 96) - 1;
  // The words are widened before they are shifted, since shifting a 32-bit value by 32 or 64 is
  // undefined in C++.
  auto to128 = [](Wide x) {
    return static_cast<unsigned __int128>(x.w[2]) << 64 |
           static_cast<unsigned __int128>(x.w[1]) << 32 | x.w[0];
  };
  // The first pair sends a carry through two words into the third, the second does the same with a
  // borrow, and the last borrows out of the top when subtracted. The fourth has mixed bits with no
  // special pattern.
  const std::vector<std::pair<Wide, Wide>> pairs = {
      {{{kAll32, kAll32, 0}}, {{1, 0, 0}}},
      {{{0, 0, 1}}, {{1, 0, 0}}},
      {{{kAll32, kAll32, kAll32}}, {{kAll32, kAll32, kAll32}}},
      {{{0x89ABCDEF, 0x01234567, 0xDEADBEEF}}, {{0xFEDCBA98, 0x76543210, 0x0BADF00D}}},
      {{{0, 0, 0}}, {{kAll32, 0, kAll32}}},
  };
  for (const auto &[x, y] : pairs) {
    // The reference is native 128-bit arithmetic, which does not use add_carry or sub_borrow, so a
    // mistake in their flags cannot cancel out on both sides.
    EXPECT_EQ(to128(add96(x, y)), (to128(x) + to128(y)) & mask);
    EXPECT_EQ(to128(sub96(x, y)), (to128(x) - to128(y)) & mask);
  }
}

// The same rules one width up, where the carry is bit 64 of the exact sum and no longer fits a
// uint64_t.
TEST(IntMath, Carry64) {
  EXPECT_EQ(add_carry<uint64_t>(kAll64, 1, false), (WithCarry<uint64_t>{0, true}));
  EXPECT_EQ(add_carry<uint64_t>(kAll64, kAll64, true), (WithCarry<uint64_t>{kAll64, true}));
  // Overflows as a signed number yet stays below 2^64, so the carry must be clear.
  EXPECT_EQ(add_carry<uint64_t>(0x7FFFFFFFFFFFFFFF, 1, false),
            (WithCarry<uint64_t>{0x8000000000000000, false}));
  EXPECT_EQ(sub_borrow<uint64_t>(0, 1, false), (WithCarry<uint64_t>{kAll64, true}));
  EXPECT_EQ(sub_borrow<uint64_t>(1, 0, true), (WithCarry<uint64_t>{0, false}));
  // The exact result is -2^64: a value of 0 together with a borrow, the case lost if b + borrow is
  // formed in 64 bits.
  EXPECT_EQ(sub_borrow<uint64_t>(0, kAll64, true), (WithCarry<uint64_t>{0, true}));
}

struct MadCase {
  const char *name;
  uint32_t a, b, c;
  // With high set, c and the carry are added to the upper half of the double-width product instead
  // of the lower. Signedness matters for the upper half alone, as the lower half of a product is
  // the same for both readings.
  bool carry_in, high, is_signed;
  uint32_t value;
  bool carry_out;
};

// The carry out belongs to the final addition, not to the product. 0x10000 * 0x10000 is 2^32,
// whose low half is 0, so adding all ones gives all ones and no carry. For the high form,
// 0xFFFFFFFF squared is 0xFFFFFFFE_00000001, and its upper half plus 2 is exactly 2^32: value 0
// with a carry. Signed INT_MIN squared is 2^62, upper half 0x40000000, and the carry in makes it
// 0x40000001.
TEST(IntMath, MadCarry32) {
  const std::vector<MadCase> cases = {
      {"lo plain", 3, 4, 5, false, false, false, 17, false},
      {"lo with carry in", 3, 4, 5, true, false, false, 18, false},
      {"lo product wraps, add carries", 0x10000, 0x10000, kAll32, false, false, false, kAll32,
       false},
      {"lo sum carries", kAll32, 1, 1, false, false, false, 0, true},
      {"lo carry in completes the carry", kAll32, 1, 0, true, false, false, 0, true},
      {"hi unsigned", kAll32, kAll32, 0, false, true, false, 0xFFFFFFFE, false},
      {"hi unsigned plus c carries", kAll32, kAll32, 2, false, true, false, 0, true},
      {"hi signed -1 * -1 is 1: high half 0", kAll32, kAll32, 0, false, true, true, 0, false},
      {"hi signed -1 * 1: high half all ones", kAll32, 1, 0, false, true, true, kAll32, false},
      {"hi signed all ones + 1 carries", kAll32, 1, 1, false, true, true, 0, true},
      {"hi signed INT_MIN * INT_MIN", 0x80000000, 0x80000000, 0, true, true, true, 0x40000001,
       false},
  };
  for (const MadCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mad_carry<uint32_t>(c.a, c.b, c.c, c.carry_in, c.high, c.is_signed),
              (WithCarry<uint32_t>{c.value, c.carry_out}));
  }
}

TEST(IntMath, MadCarry64) {
  // hi.u64 of (2^64-1)^2 = 2^64-2; hi.s64 of (-1)*(-1) = 0; hi.s64 of INT64_MIN*2 = -1.
  EXPECT_EQ(mad_carry<uint64_t>(kAll64, kAll64, 0, false, true, false),
            (WithCarry<uint64_t>{kAll64 - 1, false}));
  // The upper half is 2^64 - 2. Adding 2 and the carry in gives 2^64 + 1, so 1 remains and the
  // carry is set.
  EXPECT_EQ(mad_carry<uint64_t>(kAll64, kAll64, 2, true, true, false),
            (WithCarry<uint64_t>{1, true}));
  EXPECT_EQ(mad_carry<uint64_t>(kAll64, kAll64, 0, false, true, true),
            (WithCarry<uint64_t>{0, false}));
  EXPECT_EQ(mad_carry<uint64_t>(0x8000000000000000, 2, 0, false, true, true),
            (WithCarry<uint64_t>{kAll64, false}));
  // The low half of the product is 2^64 - 2, and adding 3 passes 2^64 by 1. The bit lost from the
  // product itself does not count as a carry.
  EXPECT_EQ(mad_carry<uint64_t>(kAll64, 2, 3, false, false, false), (WithCarry<uint64_t>{1, true}));
}

// --- 24-bit multiplies and sad ---------------------------------------------------------------

struct Mul24Case {
  const char *name;
  uint32_t a, b, c;
  // The loop passes saturate to mad24 alone; mul24 has no such argument, so mul is the plain
  // product part even in the saturating rows.
  bool high, is_signed, saturate;
  uint32_t mul, mad;
};

// The high form takes bits 47..16 of the 48-bit product, not bits 63..32. 0xFFFFFF squared is
// 0xFFFFFE000001, so the low form is 0xFE000001 and the high form 0xFFFFFE00. In the INT_MIN row,
// -2^23 * (2^23 - 1) shifted right by 16 is -2^30 + 2^7, or 0xC0000080, and adding INT_MIN to it
// falls below the range and clamps.
TEST(IntMath, Mul24AndMad24) {
  const std::vector<Mul24Case> cases = {
      {"small lo", 3, 4, 5, false, false, false, 12, 17},
      {"upper byte ignored", 0xFF000003, 0xAB000004, 0, false, false, false, 12, 12},
      {"largest u24 lo", 0xFFFFFF, 0xFFFFFF, 0, false, false, false, 0xFE000001, 0xFE000001},
      {"largest u24 hi: bits 47..16", 0xFFFFFF, 0xFFFFFF, 0, true, false, false, 0xFFFFFE00,
       0xFFFFFE00},
      {"s24: bit 23 is the sign", 0x800000, 1, 0, false, true, false, 0xFF800000, 0xFF800000},
      {"s24 -1 * -1", 0xFFFFFF, 0xFFFFFF, 0, false, true, false, 1, 1},
      {"s24 -1 * 1 hi", 0xFFFFFF, 1, 0, true, true, false, kAll32, kAll32},
      {"s24 min * min hi", 0x800000, 0x800000, 0, true, true, false, 0x40000000, 0x40000000},
      {"mad wraps", 1, 1, kAll32, false, false, false, 1, 0},
      {"mad hi sat clamps at INT_MAX", 0x7FFFFF, 0x7FFFFF, 0x7FFFFFFF, true, true, true, 0x3FFFFF00,
       0x7FFFFFFF},
      {"mad hi sat clamps at INT_MIN", 0x800000, 0x7FFFFF, 0x80000000, true, true, true, 0xC0000080,
       0x80000000},
      {"mad hi sat in range", 0xFFFFFF, 1, 5, true, true, true, kAll32, 4},
  };
  for (const Mul24Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Checking the product apart from the sum tells a wrong multiply from a wrong add or clamp in
    // mad24.
    EXPECT_EQ(mul24(c.a, c.b, c.high, c.is_signed), c.mul);
    EXPECT_EQ(mad24(c.a, c.b, c.c, c.high, c.is_signed, c.saturate), c.mad);
  }
}

// The expected value is c + |a - b|, where signedness decides which operand is larger. The first
// two calls swap a and b to show that the order does not matter.
TEST(IntMath, Sad) {
  EXPECT_EQ(sad<uint32_t>(3, 10, 1, false), 8u);
  EXPECT_EQ(sad<uint32_t>(10, 3, 1, false), 8u);
  // Unsigned: 0xFFFFFFFF is far from 0; signed: -1 is next to 0.
  EXPECT_EQ(sad<uint32_t>(kAll32, 0, 0, false), kAll32);
  EXPECT_EQ(sad<uint32_t>(kAll32, 0, 0, true), 1u);
  // INT_MIN and INT_MAX are 2^32 - 1 apart, a distance that fits an unsigned word but not a signed
  // one, so the difference has to be formed unsigned.
  EXPECT_EQ(sad<uint32_t>(0x80000000, 0x7FFFFFFF, 0, true), kAll32);
  EXPECT_EQ(sad<uint32_t>(0x80000000, 0x7FFFFFFF, 2, true), 1u); // the sum wraps
  // Read as signed, the operands are 0 and -1: distance 1, plus 5. In the unsigned call below, the
  // distance is 2^64 - 1 and adding 5 wraps to 4.
  EXPECT_EQ(sad<uint64_t>(0, kAll64, 5, true), 6u);
  EXPECT_EQ(sad<uint64_t>(0, kAll64, 5, false), 4u);
}

// --- Bit fields ------------------------------------------------------------------------------

struct BfeCase32 {
  const char *name;
  uint32_t a, pos, len;
  // The same field zero-extended and sign-extended. The two differ when the bit that supplies the
  // sign is set.
  uint32_t as_unsigned, as_signed;
};

// The sign comes from bit pos + len - 1, or from bit 31 if that lies past the top. For 0xF0000000
// with pos 28 and len 8, four real bits give 0xF, and the set bit 31 fills the rest when signed. A
// field wholly past the top has no bits of its own and is all sign fill. Length 0 has to be
// settled before the sign is applied, since it gives 0 even for all ones.
TEST(IntMath, Bfe32) {
  const std::vector<BfeCase32> cases = {
      {"middle field", 0x12345678, 8, 8, 0x56, 0x56},
      {"field with top bit set", 0x80, 4, 4, 0x8, 0xFFFFFFF8},
      {"len 0 is 0 even when signed", 0xFFFFFFFF, 4, 0, 0, 0},
      {"pos past the top: sign of a's top bit", 0x80000000, 40, 4, 0, kAll32},
      {"pos past the top, positive", 0x7FFFFFFF, 32, 8, 0, 0},
      {"field runs past the top", 0xF0000000, 28, 8, 0xF, kAll32},
      {"whole word", 0x89ABCDEF, 0, 32, 0x89ABCDEF, 0x89ABCDEF},
      {"len past 32 clamps", 0xF0, 4, 40, 0xF, 0xF},
      {"only the low 8 bits of pos count", 0x12345678, 0x108, 8, 0x56, 0x56},
      {"only the low 8 bits of len count", 0x12345678, 8, 0x104, 0x6, 0x6},
      {"len 255", 0x80000001, 0, 255, 0x80000001, 0x80000001},
      {"single sign bit", 0x1, 0, 1, 1, kAll32},
  };
  for (const BfeCase32 &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bfe<uint32_t>(c.a, c.pos, c.len, false), c.as_unsigned);
    EXPECT_EQ(bfe<uint32_t>(c.a, c.pos, c.len, true), c.as_signed);
  }
}

TEST(IntMath, Bfe64) {
  EXPECT_EQ(bfe<uint64_t>(0x8000000000000000, 60, 4, false), 0x8u);
  EXPECT_EQ(bfe<uint64_t>(0x8000000000000000, 60, 4, true), 0xFFFFFFFFFFFFFFF8u);
  EXPECT_EQ(bfe<uint64_t>(0x0123456789ABCDEF, 32, 16, false), 0x4567u);
  // The position is one past the last bit, so the whole result is copies of bit 63. It has to be
  // handled apart, as a C++ shift by 64 is undefined for this type.
  EXPECT_EQ(bfe<uint64_t>(0x8000000000000000, 64, 1, true), kAll64);
  EXPECT_EQ(bfe<uint64_t>(0x8000000000000000, 200, 1, false), 0u);
  EXPECT_EQ(bfe<uint64_t>(0xFFFFFFFFFFFFFFFF, 0, 0, true), 0u);
  EXPECT_EQ(bfe<uint64_t>(0x00000000FFFFFFFF, 16, 32, true), 0xFFFFu); // field's top bit is 47
  // The field is bits 16..31 and its top bit is set, so the sign fills all 64 bits. One call
  // earlier the field from the same position is 32 bits long and ends in a zero.
  EXPECT_EQ(bfe<uint64_t>(0x00000000FFFFFFFF, 16, 16, true), kAll64);
}

struct BfiCase {
  const char *name;
  // a supplies the new bits from its low end, and b is the word they are put into.
  uint32_t a, b, pos, len, result;
};

// The result is b with the bits under the field replaced by the low bits of a. In the last row
// 0x101 reads as 1 for both pos and len, so bit 0 of a lands in bit 1 and gives 0x2; taken whole,
// the position would lie past the top and leave b unchanged.
TEST(IntMath, Bfi) {
  const std::vector<BfiCase> cases = {
      {"insert a nibble", 0xF, 0, 4, 4, 0xF0},
      {"clears what the field covers", 0x0, kAll32, 8, 8, 0xFFFF00FF},
      {"only len bits of a", 0xFFFF, 0, 0, 4, 0xF},
      {"len 0 leaves b", 0xFFFF, 0x1234, 0, 0, 0x1234},
      {"pos past the top leaves b", 0xFFFF, 0x1234, 32, 8, 0x1234},
      {"field past the top is cut", 0xFF, 0, 28, 8, 0xF0000000},
      {"low 8 bits of pos and len", 0x1, 0, 0x101, 0x101, 0x2},
  };
  for (const BfiCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bfi<uint32_t>(c.a, c.b, c.pos, c.len), c.result);
  }
  // Four of the eight bits fit between bit 60 and the top; the rest are lost and do not wrap round
  // to the bottom.
  EXPECT_EQ(bfi<uint64_t>(0xFF, 0, 60, 8), 0xF000000000000000u);
  // The field covers bits 16..47, across the 32-bit boundary, so both the mask and the shifted a
  // must be 64 bits wide.
  EXPECT_EQ(bfi<uint64_t>(0xFFFFFFFF, 0, 16, 32), 0x0000FFFFFFFF0000u);
}

struct BmskCase {
  const char *name;
  uint32_t a, b, wrap, clamp;
};

// Here a is the first bit and b the width. Wrap reduces both modulo 32, so start 33 becomes 1 and
// gives 0x2, and width 32 becomes 0 and gives an empty mask. Clamp limits them to 32, so width 32
// gives the whole word and a start of 32 or more gives nothing. The huge width agrees in both
// modes because 31 and 32 bits from bit 4 both run past the top.
TEST(IntMath, Bmsk) {
  const std::vector<BmskCase> cases = {
      {"two bits from bit 1", 1, 2, 0x6, 0x6},
      {"width 0", 5, 0, 0, 0},
      {"from bit 0, 32 wide: wrap reads 0, clamp all ones", 0, 32, 0, kAll32},
      {"start 32: wrap reads 0, clamp empty", 32, 4, 0xF, 0},
      {"runs past the top", 28, 8, 0xF0000000, 0xF0000000},
      {"31 wide from bit 1", 1, 31, 0xFFFFFFFE, 0xFFFFFFFE},
      {"start 33 width 1", 33, 1, 0x2, 0},
      {"huge width", 4, 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFF0},
      {"huge start", 0xFFFFFFFF, 1, 0x80000000, 0},
  };
  for (const BmskCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bmsk(c.a, c.b, false), c.wrap);
    EXPECT_EQ(bmsk(c.a, c.b, true), c.clamp);
  }
}

struct SzextCase {
  const char *name;
  uint32_t a, b;
  // u fills the upper bits with zeros and s with the sign; wrap and clamp say how an N of 32 or
  // more is treated.
  uint32_t u_wrap, u_clamp, s_wrap, s_clamp;
};

// The sign is bit N - 1 of a, after N has been wrapped or clamped. With a = 3 and N = 33, wrap
// uses N = 1: bit 0 remains, giving 1 unsigned and all ones signed, while clamp uses 32 and
// returns 3 in both. N = 0 has no sign bit, so the signed result must be 0 too.
TEST(IntMath, Szext) {
  const std::vector<SzextCase> cases = {
      {"byte, positive", 0x7F, 8, 0x7F, 0x7F, 0x7F, 0x7F},
      {"byte, negative", 0x80, 8, 0x80, 0x80, 0xFFFFFF80, 0xFFFFFF80},
      {"high bits dropped", 0xABCD1280, 8, 0x80, 0x80, 0xFFFFFF80, 0xFFFFFF80},
      {"N = 0 gives 0", kAll32, 0, 0, 0, 0, 0},
      {"N = 32: wrap is N 0, clamp keeps a", kAll32, 32, 0, kAll32, 0, kAll32},
      {"N = 33: wrap is N 1", 0x3, 33, 1, 3, kAll32, 3},
      {"N = 1", 0x1, 1, 1, 1, kAll32, kAll32},
      {"N = 31", 0x40000000, 31, 0x40000000, 0x40000000, 0xC0000000, 0xC0000000},
  };
  for (const SzextCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(szext(c.a, c.b, false, false), c.u_wrap);
    EXPECT_EQ(szext(c.a, c.b, false, true), c.u_clamp);
    EXPECT_EQ(szext(c.a, c.b, true, false), c.s_wrap);
    EXPECT_EQ(szext(c.a, c.b, true, true), c.s_clamp);
  }
}

// --- Byte permute, logic, funnel shifts ------------------------------------------------------

// Bytes numbered as their own values make each permutation readable: a = 0x83828180 and
// b = 0x07060504 hold bytes 0x80..0x83 (sign bit set) and 0x04..0x07.
constexpr uint32_t kPrmtA = 0x83828180, kPrmtB = 0x07060504;

// Tries the 16 nibble values in each of the four result positions and works out the expected byte
// here instead of listing 64 rows.
TEST(IntMath, PrmtDefaultModeEverySelectorNibble) {
  // Indexed by the low three bits of a nibble: 0..3 are the bytes of a and 4..7 those of b, lowest
  // byte first.
  const uint32_t source_bytes[8] = {0x80, 0x81, 0x82, 0x83, 0x04, 0x05, 0x06, 0x07};
  for (uint32_t nibble = 0; nibble < 16; ++nibble) {
    SCOPED_TRACE("nibble " + std::to_string(nibble));
    uint32_t byte = source_bytes[nibble & 7];
    // Bit 3 of the nibble replaces the byte with eight copies of its top bit. Nibble 8 picks 0x80
    // and gives 0xFF; nibble 12 picks 0x04 and gives 0x00.
    uint32_t expected = (nibble & 8) ? ((byte & 0x80) ? 0xFF : 0x00) : byte;
    for (unsigned lane = 0; lane < 4; ++lane) {
      // The nibble in one result position; the others pick byte 4 (0x04).
      uint32_t selector = 0x4444 & ~(0xFu << (4 * lane));
      // For lane 2 and nibble 9 the cleared selector is 0x4044 and becomes 0x4944.
      selector |= nibble << (4 * lane);
      uint32_t d = prmt(kPrmtA, kPrmtB, selector, PrmtMode::Default);
      EXPECT_EQ((d >> (8 * lane)) & 0xFF, expected) << "lane " << lane;
      for (unsigned other = 0; other < 4; ++other) {
        if (other != lane) {
          // The other bytes are checked as well, so a nibble that leaks into a neighbouring lane
          // is caught.
          EXPECT_EQ((d >> (8 * other)) & 0xFF, 0x04u);
        }
      }
    }
  }
}

TEST(IntMath, PrmtDefaultModeExamples) {
  // The lowest nibble chooses the lowest result byte: 1, 3, 5, 7 from the bottom up pick bytes
  // 0x01, 0x03, 0x05 and 0x07.
  EXPECT_EQ(prmt(0x03020100, 0x07060504, 0x7531, PrmtMode::Default), 0x07050301u);
  EXPECT_EQ(prmt(0x03020100, 0x07060504, 0x3210, PrmtMode::Default), 0x03020100u);
  EXPECT_EQ(prmt(0x03020100, 0x07060504, 0x0123, PrmtMode::Default), 0x00010203u); // bswap
  // Only the low 16 bits of the selector count.
  EXPECT_EQ(prmt(0x03020100, 0x07060504, 0xFFFF4567, PrmtMode::Default), 0x04050607u);
  // Both lower nibbles are 8 and replicate the sign of 0x7F, giving 0x00; both upper ones are 9
  // and replicate that of 0x80, giving 0xFF.
  EXPECT_EQ(prmt(0x0000807F, 0, 0x9988, PrmtMode::Default), 0xFFFF0000u);
}

struct PrmtModeCase {
  PrmtMode mode;
  const char *name;
  uint32_t by_selector[4]; // c & 3 = 0, 1, 2, 3
};

// With s the low two bits of c and i the result byte, the tables follow simple rules over source
// bytes 0..7. F4e takes byte s + i, B4e takes (s - i) modulo 8, Rc8 takes s, Ecl takes the larger
// of i and s, Ecr the smaller, and Rc16 repeats the half chosen by the low bit of s. So B4e with s
// = 1 reads 1, 0, 7, 6 from the bottom up, which is 0x06070001.
TEST(IntMath, PrmtModesEverySelector) {
  // a = 0x03020100, b = 0x07060504: each result byte shows the source byte's number.
  const std::vector<PrmtModeCase> cases = {
      {PrmtMode::F4e, "f4e", {0x03020100, 0x04030201, 0x05040302, 0x06050403}},
      {PrmtMode::B4e, "b4e", {0x05060700, 0x06070001, 0x07000102, 0x00010203}},
      {PrmtMode::Rc8, "rc8", {0x00000000, 0x01010101, 0x02020202, 0x03030303}},
      {PrmtMode::Ecl, "ecl", {0x03020100, 0x03020101, 0x03020202, 0x03030303}},
      {PrmtMode::Ecr, "ecr", {0x00000000, 0x01010100, 0x02020100, 0x03020100}},
      {PrmtMode::Rc16, "rc16", {0x01000100, 0x03020302, 0x01000100, 0x03020302}},
  };
  for (const PrmtModeCase &c : cases) {
    for (uint32_t selector = 0; selector < 4; ++selector) {
      SCOPED_TRACE(std::string(c.name) + " selector " + std::to_string(selector));
      EXPECT_EQ(prmt(0x03020100, 0x07060504, selector, c.mode), c.by_selector[selector]);
      // Only the two low bits of c count, and the modes never replicate sign bits: with
      // kPrmtA's bytes 0..3 carrying their top bit, those bytes come out with it set.
      EXPECT_EQ(prmt(0x03020100, 0x07060504, selector | 0xFFFFFFF0u, c.mode),
                c.by_selector[selector]);
      // Derives the expected word from the byte numbers. Bytes 0..3 have bit 2 clear, so the mask
      // and xor leave 4, and the shift by 5 makes it 0x80: number 2 becomes 0x82. Bytes 4..7 have
      // bit 2 set and gain nothing, so 6 stays 0x06. The shifted bit stays within its own byte.
      EXPECT_EQ(prmt(kPrmtA, kPrmtB, selector, c.mode),
                c.by_selector[selector] | ((c.by_selector[selector] & 0x04040404u) ^ 0x04040404u)
                                              << 5);
    }
  }
}

struct Lop3Case {
  const char *name;
  // Truth table indexed by one bit of each operand, with a's bit worth 4, b's 2 and c's 1.
  uint8_t lut;
  uint32_t expected; // for a = 0xF0F0F0F0, b = 0xCCCCCCCC, c = 0xAAAAAAAA
};

// At bit i of each byte, the bits of 0xF0, 0xCC and 0xAA spell the number i, so the lookup returns
// lut bit i and the result repeats the lut in all four bytes. That makes the expected words
// readable straight from the lut.
TEST(IntMath, Lop3) {
  const std::vector<Lop3Case> cases = {
      {"identity of the tables: lut is the result", 0x96, 0x96969696},
      {"a & b & c", 0x80, 0x80808080},
      {"a | b | c", 0xFE, 0xFEFEFEFE},
      {"constant 0", 0x00, 0},
      {"constant 1", 0xFF, kAll32},
      {"a", 0xF0, 0xF0F0F0F0},
      {"~c", 0x55, 0x55555555},
  };
  for (const Lop3Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lop3(0xF0F0F0F0, 0xCCCCCCCC, 0xAAAAAAAA, c.lut), c.expected);
  }
  // On other operands: (a & b) ^ c is lut 0x6A.
  uint32_t a = 0x12345678, b = 0x9ABCDEF0, c = 0x0F0F0F0F;
  EXPECT_EQ(lop3(a, b, c, 0x6A), (a & b) ^ c);
  // A lut is found by applying the wanted expression to the three table bytes: (0xF0 & ~0xCC) is
  // 0x30, and or-ing 0xAA gives 0xBA.
  EXPECT_EQ(lop3(a, b, c, static_cast<uint8_t>((0xF0 & ~0xCC) | 0xAA)), (a & ~b) | c);
}

struct ShfCase {
  const char *name;
  uint32_t a, b, c;
  // Left returns the upper word of {b, a} shifted left, and right the lower word of it shifted
  // right.
  uint32_t left_wrap, left_clamp, right_wrap, right_clamp;
};

TEST(IntMath, Shf) {
  // {b, a} = 0x89ABCDEF_01234567.
  const uint32_t a = 0x01234567, b = 0x89ABCDEF;
  // Wrap takes the amount modulo 32, while clamp stops at 32 and not 31, so the clamped results
  // become the other word whole: a for left, b for right. By 31, left joins b << 31 with a >> 1,
  // which is 0x80000000 | 0x0091A2B3. Amount 0 needs care, because the matching shift of the other
  // word would be by 32, undefined for a 32-bit type.
  const std::vector<ShfCase> cases = {
      {"by 0", a, b, 0, b, b, a, a},
      {"by 4", a, b, 4, 0x9ABCDEF0, 0x9ABCDEF0, 0xF0123456, 0xF0123456},
      {"by 31", a, b, 31, 0x8091A2B3, 0x8091A2B3, 0x13579BDE, 0x13579BDE},
      {"by 32: wrap is 0, clamp is a whole word", a, b, 32, b, a, a, b},
      {"by 36: wrap is 4", a, b, 36, 0x9ABCDEF0, a, 0xF0123456, b},
      {"huge amount", a, b, 0xFFFFFFFF, 0x8091A2B3, a, 0x13579BDE, b},
      {"rotate when a == b", 0x80000001, 0x80000001, 1, 0x00000003, 0x00000003, 0xC0000000,
       0xC0000000},
  };
  for (const ShfCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shf(c.a, c.b, c.c, true, false), c.left_wrap);
    EXPECT_EQ(shf(c.a, c.b, c.c, true, true), c.left_clamp);
    EXPECT_EQ(shf(c.a, c.b, c.c, false, false), c.right_wrap);
    EXPECT_EQ(shf(c.a, c.b, c.c, false, true), c.right_clamp);
  }
}

// --- Bit counts ------------------------------------------------------------------------------

TEST(IntMath, PopcClzBrev) {
  EXPECT_EQ(popc<uint32_t>(0), 0u);
  EXPECT_EQ(popc<uint32_t>(kAll32), 32u);
  EXPECT_EQ(popc<uint32_t>(0xF0F0), 8u);
  EXPECT_EQ(popc<uint64_t>(kAll64), 64u);
  EXPECT_EQ(popc<uint64_t>(0x8000000000000001), 2u);
  // Zero has no set bit to stop at, so the count is the full width: 32 here and 64 for the wider
  // type.
  EXPECT_EQ(clz<uint32_t>(0), 32u);
  EXPECT_EQ(clz<uint32_t>(0x10), 27u);
  EXPECT_EQ(clz<uint32_t>(0x80000000), 0u);
  EXPECT_EQ(clz<uint64_t>(0), 64u);
  EXPECT_EQ(clz<uint64_t>(1), 63u);
  EXPECT_EQ(brev<uint32_t>(1), 0x80000000u);
  // Reversal works on single bits, not bytes: the nibbles change places and each is mirrored as
  // well, so the lowest one, 8, becomes the leading 1 and 7 becomes E.
  EXPECT_EQ(brev<uint32_t>(0x12345678), 0x1E6A2C48u);
  EXPECT_EQ(brev<uint32_t>(kAll32), kAll32);
  EXPECT_EQ(brev<uint64_t>(1), 0x8000000000000000u);
  // Bit i moves to 63 - i, so bits 16..31 land in 47..32, across the word boundary.
  EXPECT_EQ(brev<uint64_t>(0x00000000FFFF0000), 0x0000FFFF00000000u);
}

struct BfindCase {
  const char *name;
  uint32_t a;
  // The shift columns hold 31 minus the position, the left shift that would bring the found bit to
  // the top, except where nothing is found.
  uint32_t u, u_shift, s, s_shift;
};

// Finds the highest 1, or for a negative signed value the highest 0, since the leading ones are
// only sign copies. For -256 that is bit 7, and the shift form is 31 - 7 = 24. Zero and signed -1
// have no such bit, and kNotFound must come back as it is, without being subtracted from 31.
TEST(IntMath, Bfind32) {
  const std::vector<BfindCase> cases = {
      {"zero: none", 0, kNotFound, kNotFound, kNotFound, kNotFound},
      {"one", 1, 0, 31, 0, 31},
      {"0x10", 0x10, 4, 27, 4, 27},
      {"top bit: negative when signed, -2^31 finds bit 30", 0x80000000, 31, 0, 30, 1},
      {"-1 signed: no 0 bit", kAll32, 31, 0, kNotFound, kNotFound},
      {"-2 signed: bit 0 is the top 0", 0xFFFFFFFE, 31, 0, 0, 31},
      {"INT_MAX", 0x7FFFFFFF, 30, 1, 30, 1},
      {"-256", 0xFFFFFF00, 31, 0, 7, 24},
  };
  for (const BfindCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bfind<uint32_t>(c.a, false, false), c.u);
    EXPECT_EQ(bfind<uint32_t>(c.a, false, true), c.u_shift);
    EXPECT_EQ(bfind<uint32_t>(c.a, true, false), c.s);
    EXPECT_EQ(bfind<uint32_t>(c.a, true, true), c.s_shift);
  }
}

TEST(IntMath, Bfind64) {
  EXPECT_EQ(bfind<uint64_t>(0, false, false), kNotFound);
  EXPECT_EQ(bfind<uint64_t>(0x8000000000000000, false, false), 63u);
  EXPECT_EQ(bfind<uint64_t>(0x8000000000000000, true, false), 62u);
  EXPECT_EQ(bfind<uint64_t>(kAll64, true, false), kNotFound);
  EXPECT_EQ(bfind<uint64_t>(kAll64, true, true), kNotFound);
  // In 64 bits the shift form counts from 63: the set bit is 32, so the result is 31.
  EXPECT_EQ(bfind<uint64_t>(0x100000000, false, true), 31u);
}

struct FnsCase {
  const char *name;
  uint32_t mask, base;
  // The sign gives the direction and the size says which set bit is wanted; 0 asks about the base
  // bit alone.
  int32_t offset;
  uint32_t expected;
};

// A set base counts as the first hit in both directions. 0xAAAAAAAA has its odd bits set, so the
// third upwards from 0 is bit 5 (1, 3, 5), and the sixteenth downwards from 31 is 31 - 2 * 15 = 1.
// In the INT32_MIN row, negating the offset in 32 bits would overflow, so the count has to be
// taken some other way.
TEST(IntMath, Fns) {
  const std::vector<FnsCase> cases = {
      {"first set from a set base", 0xAAAAAAAA, 3, 1, 3},
      {"first set downwards from a set base", 0xAAAAAAAA, 3, -1, 3},
      {"first set upwards from a clear base", 0xAAAAAAAA, 2, 1, 3},
      {"first set downwards from a clear base", 0xAAAAAAAA, 2, -1, 1},
      {"offset 0, base set", 0xAAAAAAAA, 3, 0, 3},
      {"offset 0, base clear", 0xAAAAAAAA, 2, 0, kNotFound},
      {"third set upwards", 0xAAAAAAAA, 0, 3, 5},
      {"runs off the top", 0xAAAAAAAA, 31, 2, kNotFound},
      {"sixteenth downwards from 31", 0xAAAAAAAA, 31, -16, 1},
      {"seventeenth downwards: none", 0xAAAAAAAA, 31, -17, kNotFound},
      {"empty mask", 0, 0, 1, kNotFound},
      {"full mask, 32nd", kAll32, 0, 32, 31},
      {"base past 31 finds nothing", kAll32, 40, 1, kNotFound},
      {"offset INT_MIN does not overflow", 0x80000001, 31, INT32_MIN, kNotFound},
      {"offset INT_MAX", kAll32, 0, INT32_MAX, kNotFound},
  };
  for (const FnsCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fns(c.mask, c.base, c.offset), c.expected);
  }
}

// --- Dot products ----------------------------------------------------------------------------

struct DotCase {
  const char *name;
  uint32_t a, b, c;
  uint32_t uu, us, su, ss; // a unsigned/signed x b unsigned/signed
};

// The sums are written out per byte pair, so each column shows how its signedness reads 0x80 and
// 0xFF. Negative totals are cast to their value modulo 2^32. With a all 0xFF, b all 0x01 and c all
// ones, unsigned a gives 4 * 255 - 1 = 1019, while signed a gives -4 - 1 = -5.
TEST(IntMath, Dp4a) {
  const std::vector<DotCase> cases = {
      {"small", 0x01020304, 0x01010101, 10, 20, 20, 20, 20},
      {"all 0xFF bytes", 0xFFFFFFFF, 0xFFFFFFFF, 0, 4 * 255 * 255, static_cast<uint32_t>(-4 * 255),
       static_cast<uint32_t>(-4 * 255), 4},
      {"accumulator wraps", 0xFFFFFFFF, 0x01010101, kAll32, 1019, static_cast<uint32_t>(1019),
       static_cast<uint32_t>(-5), static_cast<uint32_t>(-5)},
      {"signed extremes", 0x80808080, 0x80808080, 0, 4 * 128 * 128,
       static_cast<uint32_t>(-4 * 128 * 128), static_cast<uint32_t>(-4 * 128 * 128), 4 * 128 * 128},
      {"mixed bytes", 0x7F80FF01, 0x02FF807F, 0, 127 * 2 + 128 * 255 + 255 * 128 + 1 * 127,
       static_cast<uint32_t>(127 * 2 + 128 * -1 + 255 * -128 + 1 * 127),
       static_cast<uint32_t>(127 * 2 + -128 * 255 + -1 * 128 + 1 * 127),
       static_cast<uint32_t>(127 * 2 + -128 * -1 + -1 * -128 + 1 * 127)},
  };
  for (const DotCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dp4a(c.a, c.b, c.c, false, false), c.uu);
    // The flags are in operand order, a then b, matching the letters of the column: us means a
    // unsigned and b signed.
    EXPECT_EQ(dp4a(c.a, c.b, c.c, false, true), c.us);
    EXPECT_EQ(dp4a(c.a, c.b, c.c, true, false), c.su);
    EXPECT_EQ(dp4a(c.a, c.b, c.c, true, true), c.ss);
  }
}

TEST(IntMath, Dp2a) {
  // a halves: 0xFFFF (lo) and 0x8000 (hi); b bytes: 0x01, 0x02 (lo pair), 0xFF, 0x80 (hi pair).
  uint32_t a = 0x8000FFFF, b = 0x80FF0201;
  struct Row {
    // high chooses which two bytes of b are used; both halves of a take part either way, the low
    // half with the lower byte of the pair.
    bool a_signed, b_signed, high;
    uint32_t expected;
  };
  const std::vector<Row> rows = {
      {false, false, false, 0xFFFF * 1 + 0x8000 * 2},
      {true, false, false, static_cast<uint32_t>(-1 * 1 + -32768 * 2)},
      {false, false, true, 0xFFFF * 0xFF + 0x8000 * 0x80},
      {false, true, true, static_cast<uint32_t>(0xFFFF * -1 + 0x8000 * -128)},
      {true, true, true, static_cast<uint32_t>(-1 * -1 + -32768 * -128)},
      {true, false, true, static_cast<uint32_t>(-1 * 255 + -32768 * 128)},
  };
  for (const Row &r : rows) {
    // Names the row by its three flags as digits, so 101 is a signed, b unsigned, high pair.
    SCOPED_TRACE(std::to_string(r.a_signed) + std::to_string(r.b_signed) + std::to_string(r.high));
    EXPECT_EQ(dp2a(a, b, 0, r.a_signed, r.b_signed, r.high), r.expected);
    // Repeating the row with c = 7 shows that the accumulator is a plain addition. For a negative
    // sum such as -65537 it is still right, as both sides work modulo 2^32.
    EXPECT_EQ(dp2a(a, b, 7, r.a_signed, r.b_signed, r.high), r.expected + 7);
  }
}

// --- Atomics ---------------------------------------------------------------------------------

struct AtomicCase {
  const char *name;
  AtomicOp op;
  // Matters for Min and Max, where it decides how the two values are ordered.
  bool is_signed;
  // result is what memory holds after the operation, not the old value.
  uint32_t old, b, result;
};

// Inc and Dec cycle through 0..b with unsigned comparisons. Inc gives 0 once old is at or above b,
// so 9 with bound 5 becomes 0, and otherwise old + 1. Dec gives b when old is 0 or above b, so
// both 0 and 9 with bound 5 become 5, and otherwise old - 1. Testing for equality with the bound
// alone would fail the rows that start above it.
TEST(IntMath, AtomicNewValues32) {
  const std::vector<AtomicCase> cases = {
      {"add", AtomicOp::Add, false, 5, 3, 8},
      {"add wraps", AtomicOp::Add, false, kAll32, 2, 1},
      {"and", AtomicOp::And, false, 0xF0F0, 0xFF00, 0xF000},
      {"or", AtomicOp::Or, false, 0xF0F0, 0xFF00, 0xFFF0},
      {"xor", AtomicOp::Xor, false, 0xF0F0, 0xFF00, 0x0FF0},
      {"exch", AtomicOp::Exch, false, 1, 2, 2},
      {"min unsigned: -1 is largest", AtomicOp::Min, false, kAll32, 1, 1},
      {"min signed: -1 is smaller", AtomicOp::Min, true, kAll32, 1, kAll32},
      {"max unsigned", AtomicOp::Max, false, kAll32, 1, kAll32},
      {"max signed", AtomicOp::Max, true, kAll32, 1, 1},
      {"max signed INT_MIN", AtomicOp::Max, true, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF},
      {"inc below the bound", AtomicOp::Inc, false, 3, 5, 4},
      {"inc at the bound wraps to 0", AtomicOp::Inc, false, 5, 5, 0},
      {"inc above the bound wraps to 0", AtomicOp::Inc, false, 9, 5, 0},
      {"inc with bound 0", AtomicOp::Inc, false, 0, 0, 0},
      {"inc with bound all ones", AtomicOp::Inc, false, 0xFFFFFFFE, kAll32, kAll32},
      {"inc at all ones, bound all ones", AtomicOp::Inc, false, kAll32, kAll32, 0},
      {"dec above 0", AtomicOp::Dec, false, 3, 5, 2},
      {"dec at 0 wraps to the bound", AtomicOp::Dec, false, 0, 5, 5},
      {"dec above the bound resets to it", AtomicOp::Dec, false, 9, 5, 5},
      {"dec at the bound", AtomicOp::Dec, false, 5, 5, 4},
      {"dec with bound 0", AtomicOp::Dec, false, 0, 0, 0},
      {"dec 1 with bound 0: above it", AtomicOp::Dec, false, 1, 0, 0},
  };
  for (const AtomicCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(atomic_new_value<uint32_t>(c.op, c.old, c.b, c.is_signed), c.result);
  }
}

TEST(IntMath, AtomicNewValues64AndCas) {
  EXPECT_EQ(atomic_new_value<uint64_t>(AtomicOp::Add, kAll64, 1, false), 0u);
  // Signed, all ones is -1 and stays the minimum; unsigned, in the next call, it is the maximum
  // and 1 wins.
  EXPECT_EQ(atomic_new_value<uint64_t>(AtomicOp::Min, kAll64, 1, true), kAll64);
  EXPECT_EQ(atomic_new_value<uint64_t>(AtomicOp::Min, kAll64, 1, false), 1u);
  EXPECT_EQ(atomic_new_value<uint64_t>(AtomicOp::Max, 0x8000000000000000, 0, true), 0u);
  EXPECT_EQ(atomic_new_value<uint64_t>(AtomicOp::Max, 0x8000000000000000, 0, false),
            0x8000000000000000u);
  // The arguments are the old value, the value to compare and the replacement. A match yields the
  // replacement, 9; the mismatch below leaves the old 5 in place.
  EXPECT_EQ(atomic_cas<uint32_t>(5, 5, 9), 9u);
  EXPECT_EQ(atomic_cas<uint32_t>(5, 6, 9), 5u);
  EXPECT_EQ(atomic_cas<uint64_t>(kAll64, kAll64, 0), 0u);
  EXPECT_EQ(atomic_cas<uint64_t>(kAll64, 0xFFFFFFFF, 0), kAll64); // all 64 bits compared
}

} // namespace
} // namespace exec::intops
