// Tests of constant expressions: folding rules, where the parser accepts them, and their errors.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "ptx/constant_expression.h"
#include "ptx/printer.h"
#include "test_support.h"

namespace ptx {
namespace {

using namespace ptx::testing;
using Kind = ConstantValue::Kind;

// The value `text` folds to, which must use up the whole text.
std::variant<ConstantValue, ParseError> fold(const std::string &text) {
  TokenStream tokens(text);
  auto result = parse_constant_expression(tokens, "a number");
  if (std::holds_alternative<ConstantValue>(result) && tokens.peek().kind != Token::Kind::End)
    return ParseError{tokens.peek().location, "left over: " + std::string(tokens.peek().text)};
  return result;
}

struct FoldCase {
  std::string text;
  uint64_t bits;
  Kind kind;
};

class Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Folding, GivesTheValueAndType) {
  const FoldCase &c = GetParam();
  auto result = fold(c.text);
  ASSERT_TRUE(std::holds_alternative<ConstantValue>(result))
      << c.text << ": " << std::get<ParseError>(result).message;
  ConstantValue value = std::get<ConstantValue>(result);
  EXPECT_EQ(value.bits, c.bits) << c.text;
  EXPECT_EQ(static_cast<int>(value.kind), static_cast<int>(c.kind)) << c.text;
}

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kMinSigned = uint64_t{1} << 63;
uint64_t dbits(double d) { return std::bit_cast<uint64_t>(d); }

// Every row below agrees with what ptxas folds the same expression to in an initializer.
INSTANTIATE_TEST_SUITE_P(
    Literals, Folding,
    ::testing::Values(FoldCase{"42", 42, Kind::Signed}, FoldCase{"0x1234", 0x1234, Kind::Signed},
                      FoldCase{"0123", 83, Kind::Signed}, FoldCase{"0b101", 5, Kind::Signed},
                      FoldCase{"0B11", 3, Kind::Signed}, FoldCase{"0X1f", 31, Kind::Signed},
                      FoldCase{"00", 0, Kind::Signed}, FoldCase{"42U", 42, Kind::Unsigned},
                      FoldCase{"0x1234U", 0x1234, Kind::Unsigned},
                      // Too large for a signed literal: unsigned.
                      FoldCase{"0xfabc123400000000", 0xfabc123400000000, Kind::Unsigned},
                      FoldCase{"9223372036854775807", INT64_MAX, Kind::Signed},
                      FoldCase{"9223372036854775808", kMinSigned, Kind::Unsigned},
                      FoldCase{"18446744073709551615", kAllOnes, Kind::Unsigned},
                      FoldCase{"1.5", dbits(1.5), Kind::Double},
                      FoldCase{"1e-3", dbits(1e-3), Kind::Double},
                      FoldCase{"2.", dbits(2.0), Kind::Double},
                      FoldCase{"0d3FF0000000000000", 0x3FF0000000000000, Kind::Double},
                      FoldCase{"0D3FF0000000000000", 0x3FF0000000000000, Kind::Double},
                      FoldCase{"0f3F800000", 0x3F800000, Kind::Single},
                      FoldCase{"0F3F800000", 0x3F800000, Kind::Single}));

INSTANTIATE_TEST_SUITE_P(
    Unary, Folding,
    ::testing::Values(FoldCase{"-1", kAllOnes, Kind::Signed}, FoldCase{"+5", 5, Kind::Signed},
                      FoldCase{"--5", 5, Kind::Signed}, FoldCase{"- -5", 5, Kind::Signed},
                      FoldCase{"-(-42)", 42, Kind::Signed},
                      FoldCase{"-1U", kAllOnes, Kind::Unsigned},
                      FoldCase{"-0xfabc123400000000", 0 - 0xfabc123400000000, Kind::Unsigned},
                      FoldCase{"-9223372036854775808", kMinSigned, Kind::Unsigned},
                      // ~ reads its operand as unsigned, ! gives a signed 0 or 1.
                      FoldCase{"~0", kAllOnes, Kind::Unsigned}, FoldCase{"~-1", 0, Kind::Unsigned},
                      FoldCase{"-~0", 1, Kind::Unsigned}, FoldCase{"!5", 0, Kind::Signed},
                      FoldCase{"!0", 1, Kind::Signed}, FoldCase{"!1U", 0, Kind::Signed},
                      FoldCase{"(.s64)0xffffffffffffffff", kAllOnes, Kind::Signed},
                      FoldCase{"(.u64)-1", kAllOnes, Kind::Unsigned},
                      FoldCase{"(.u64)(.s64)-1", kAllOnes, Kind::Unsigned},
                      FoldCase{"-1.5", dbits(-1.5), Kind::Double},
                      FoldCase{"+1.5", dbits(1.5), Kind::Double},
                      FoldCase{"-0.0", dbits(-0.0), Kind::Double},
                      FoldCase{"-0d3FF0000000000000", 0xBFF0000000000000, Kind::Double},
                      FoldCase{"-0f3F800000", 0xBF800000, Kind::Single},
                      FoldCase{"-(0f3F800000)", 0xBF800000, Kind::Single}));

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Folding,
    ::testing::Values(
        FoldCase{"1+2*3", 7, Kind::Signed}, FoldCase{"(1+2)*3", 9, Kind::Signed},
        FoldCase{"0x10+8", 24, Kind::Signed}, FoldCase{"-(3*4)", 0 - uint64_t{12}, Kind::Signed},
        FoldCase{"(16-1)/2", 7, Kind::Signed}, FoldCase{"10-4-3", 3, Kind::Signed},
        FoldCase{"100/10/5", 2, Kind::Signed},
        // Signed division truncates toward zero; unsigned division reads -8U as 2^64-8.
        FoldCase{"-8/3", 0 - uint64_t{2}, Kind::Signed},
        FoldCase{"-8U/3", 0x5555555555555552, Kind::Unsigned},
        FoldCase{"0x8000000000000000/-1", 0, Kind::Unsigned},
        // INT64_MIN / -1 wraps to INT64_MIN (ptxas itself fails on it).
        FoldCase{"(-9223372036854775807-1)/-1", kMinSigned, Kind::Signed},
        FoldCase{"(-9223372036854775807-1)*-1", kMinSigned, Kind::Signed},
        FoldCase{"9223372036854775807+1", kMinSigned, Kind::Signed},
        FoldCase{"2U - 3", kAllOnes, Kind::Unsigned},
        // The remainder reads both operands as unsigned.
        FoldCase{"8 % 3", 2, Kind::Unsigned}, FoldCase{"-8 % 3", 2, Kind::Unsigned},
        FoldCase{"8 % -3", 8, Kind::Unsigned},
        FoldCase{"(-9223372036854775807-1) % -1", kMinSigned, Kind::Unsigned},
        FoldCase{"1.5e3 + (2.0)", dbits(1502.0), Kind::Double},
        FoldCase{"-(1.5)*-2.0", dbits(3.0), Kind::Double},
        FoldCase{"0d3FF0000000000000*2.0", dbits(2.0), Kind::Double},
        FoldCase{"0.1+0.2", dbits(0.1 + 0.2), Kind::Double},
        FoldCase{"1.0/3.0", dbits(1.0 / 3.0), Kind::Double},
        FoldCase{"1e308*10.0", dbits(std::numeric_limits<double>::infinity()), Kind::Double}));

INSTANTIATE_TEST_SUITE_P(
    ShiftsAndBits, Folding,
    ::testing::Values(
        FoldCase{"1<<4", 16, Kind::Signed}, FoldCase{"1<<2+1", 8, Kind::Signed},
        FoldCase{"1<<63>>63", kAllOnes, Kind::Signed}, // arithmetic: the left operand is signed
        FoldCase{"-2>>1", kAllOnes, Kind::Signed},
        FoldCase{"-2U>>1", kAllOnes >> 1, Kind::Unsigned},
        FoldCase{"~1 >> 1", kAllOnes >> 1, Kind::Unsigned},
        FoldCase{"(.u64)-4 >> 1", 0x7ffffffffffffffe, Kind::Unsigned},
        FoldCase{"-4 >> 1U", 0 - uint64_t{2}, Kind::Signed}, // the amount's type does not matter
        FoldCase{"1U << 1", 2, Kind::Unsigned},
        // Only the low six bits of the amount count, as ptxas folds it.
        FoldCase{"1<<64", 1, Kind::Signed}, FoldCase{"1<<65", 2, Kind::Signed},
        FoldCase{"4>>65", 2, Kind::Signed}, FoldCase{"1<<-1", kMinSigned, Kind::Signed},
        FoldCase{"-1>>70", kAllOnes, Kind::Signed}, FoldCase{"6&3|8", 10, Kind::Signed},
        FoldCase{"6^3&1", 7, Kind::Signed}, FoldCase{"5 & -1U", 5, Kind::Unsigned},
        FoldCase{"5 | 2", 7, Kind::Signed}, FoldCase{"0xf0 ^ 0xff", 0x0f, Kind::Signed}));

INSTANTIATE_TEST_SUITE_P(
    ComparisonsAndLogic, Folding,
    ::testing::Values(
        FoldCase{"-1 < 0", 1, Kind::Signed}, FoldCase{"-1 < 0U", 0, Kind::Signed},
        FoldCase{"0xffffffffffffffff < 0", 0, Kind::Signed},
        FoldCase{"(.s64)0xffffffffffffffff < 0", 1, Kind::Signed},
        FoldCase{"3 > 2 > 1", 0, Kind::Signed}, FoldCase{"1 <= 1", 1, Kind::Signed},
        FoldCase{"2 >= 3", 0, Kind::Signed}, FoldCase{"5 == 5U", 1, Kind::Signed},
        FoldCase{"5 != 5", 0, Kind::Signed},
        FoldCase{"(2U < 3) - 2", 0 - uint64_t{1}, Kind::Signed},
        FoldCase{"2 && 3", 1, Kind::Signed}, FoldCase{"2 && 0", 0, Kind::Signed},
        FoldCase{"0 || 0", 0, Kind::Signed}, FoldCase{"0 || 7U", 1, Kind::Signed},
        FoldCase{"1 || 0 && 0", 1, Kind::Signed}, // && binds tighter than ||
        FoldCase{"1.0 == 1.0", 1, Kind::Signed}, FoldCase{"1.0 < 2.0", 1, Kind::Signed},
        FoldCase{"(1.0 < 2.0) + 1", 2, Kind::Signed}, FoldCase{"1?2:3", 2, Kind::Signed},
        FoldCase{"0?2:3U", 3, Kind::Unsigned},
        // The arms take the usual conversions, so the type does not depend on the choice.
        FoldCase{"1 ? -1 : 3U", kAllOnes, Kind::Unsigned},
        FoldCase{"1 ? 2 : 0 ? 3 : 4", 2, Kind::Signed},
        FoldCase{"0 ? 2 : 0 ? 3 : 4", 4, Kind::Signed},
        FoldCase{"1 ? 2.5 : 3.0", dbits(2.5), Kind::Double},
        FoldCase{"((((1))))", 1, Kind::Signed}));

struct FoldErrorCase {
  std::string text;
  int column; // 0: not checked
  std::string message_part;
};

class FoldingErrors : public ::testing::TestWithParam<FoldErrorCase> {};

TEST_P(FoldingErrors, AreClearAndPlaced) {
  const FoldErrorCase &c = GetParam();
  auto result = fold(c.text);
  ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << c.text;
  const ParseError &error = std::get<ParseError>(result);
  if (c.column) {
    EXPECT_EQ(error.location.column, c.column) << c.text << ": " << error.message;
  }
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    ConstantExpression, FoldingErrors,
    ::testing::Values(
        FoldErrorCase{"1/0", 2, "division by zero"}, FoldErrorCase{"0/0", 2, "division by zero"},
        FoldErrorCase{"1/(1-1)", 2, "division by zero"},
        FoldErrorCase{"7 % 0", 3, "remainder by zero"},
        // Both arms are folded, so a division by zero in the one not chosen is still an error.
        FoldErrorCase{"0 && 1/0", 7, "division by zero"},
        FoldErrorCase{"1 ? 2 : 1/0", 10, "division by zero"},
        FoldErrorCase{"1.0/0.0", 4, "division by zero"},
        FoldErrorCase{"1.0/-0.0", 4, "division by zero"}, FoldErrorCase{"1 +", 4, "a number"},
        FoldErrorCase{"(1", 3, "')'"}, FoldErrorCase{")", 1, "a number"},
        FoldErrorCase{"", 1, "a number"}, FoldErrorCase{"1 ? 2", 6, "':'"},
        FoldErrorCase{"1 ? 2 : (3", 11, "')'"}, FoldErrorCase{"(%r1)", 2, "a number"},
        FoldErrorCase{"1.5*2", 4, "mixes integer and floating-point"},
        FoldErrorCase{"1 ? 2 : 3.0", 3, "both be integers or both"},
        FoldErrorCase{"1.0 ? 2 : 3", 1, "condition"}, FoldErrorCase{"!1.0", 1, "integer operand"},
        FoldErrorCase{"~1.5", 1, "integer operand"},
        FoldErrorCase{"(.s64)1.5", 2, "integer operand"},
        FoldErrorCase{"1.0 && 1.0", 5, "integer operands"},
        FoldErrorCase{"1.0 % 2.0", 5, "integer operands"},
        FoldErrorCase{"1.0 << 2.0", 5, "integer operands"},
        FoldErrorCase{"(.u32)5", 2, "(.s64) and (.u64)"}, FoldErrorCase{"(.s64 5", 7, "')'"},
        FoldErrorCase{"0f3F800000 * 2.0", 12, "0f single-precision"},
        FoldErrorCase{"1.0 + 0f3F800000", 5, "0f single-precision"},
        FoldErrorCase{std::string(300, '(') + "1" + std::string(300, ')'), 0, "too deeply"},
        FoldErrorCase{std::string(300, '-') + "1", 0, "too deeply"},
        FoldErrorCase{std::string(300, '~') + "1", 0, "too deeply"}));

// --- Where the parser takes them -------------------------------------------------------------

Operand int_imm(int64_t value) {
  Operand o;
  o.kind = Operand::Kind::IntegerImmediate;
  o.integer = value;
  return o;
}
Operand double_imm(double value) {
  Operand o;
  o.kind = Operand::Kind::FloatImmediate;
  o.is_double = true;
  o.integer = static_cast<int64_t>(std::bit_cast<uint64_t>(value));
  return o;
}
Operand address(std::string base, int64_t offset) {
  Operand o;
  o.kind = Operand::Kind::Address;
  o.name = std::move(base);
  o.integer = offset;
  return o;
}
Operand symbol(std::string name, int64_t offset, bool generic = false) {
  Operand o;
  o.kind = Operand::Kind::Symbol;
  o.name = std::move(name);
  o.integer = offset;
  o.generic_address = generic;
  return o;
}
Operand register_operand(std::string name, bool negated = false) {
  Operand o;
  o.kind = Operand::Kind::Register;
  o.name = std::move(name);
  o.negated = negated;
  return o;
}

struct PlacementCase {
  std::string instruction;
  Operand last_operand; // the instruction's last operand
};

class ExpressionOperands : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ExpressionOperands, FoldToOneOperand) {
  const PlacementCase &c = GetParam();
  Instruction instruction = parse_instruction_text(c.instruction);
  ASSERT_FALSE(instruction.operands.empty()) << c.instruction;
  EXPECT_EQ(instruction.operands.back(), c.last_operand) << c.instruction;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ExpressionOperands,
    ::testing::Values(PlacementCase{"mov.u32 %r1, (1<<4);", int_imm(16)},
                      PlacementCase{"mov.u32 %r1, ~5;", int_imm(~int64_t{5})},
                      PlacementCase{"mov.u32 %r1, -(3*4);", int_imm(-12)},
                      PlacementCase{"add.u32 %r1, %r1, 0x10+8;", int_imm(24)},
                      PlacementCase{"add.u32 %r1, %r1, (16-1)/2;", int_imm(7)},
                      PlacementCase{"add.u32 %r1, %r1, +1;", int_imm(1)},
                      PlacementCase{"mov.u32 %r1, !0;", int_imm(1)},
                      PlacementCase{"mov.u32 %r1, !(2 > 1);", int_imm(0)},
                      PlacementCase{"mov.f64 %fd1, 1.5*2.0;", double_imm(3.0)},
                      PlacementCase{"mov.f64 %fd1, -(0.5);", double_imm(-0.5)},
                      PlacementCase{"setp.eq.and.s32 %p1, %r1, 0, !%p2;",
                                    register_operand("%p2", true)},
                      PlacementCase{"ld.u32 %r1, [%rd1+(1<<3)];", address("%rd1", 8)},
                      PlacementCase{"ld.u32 %r1, [%rd1+4*2];", address("%rd1", 8)},
                      PlacementCase{"ld.u32 %r1, [%rd1+4-8];", address("%rd1", -4)},
                      PlacementCase{"ld.u32 %r1, [%rd1-4+2];", address("%rd1", -2)},
                      PlacementCase{"ld.u32 %r1, [%rd1+-4];", address("%rd1", -4)},
                      PlacementCase{"ld.u32 %r1, [%rd1+4U];", address("%rd1", 4)},
                      PlacementCase{"ld.u32 %r1, [p+0x10/2];", address("p", 8)},
                      PlacementCase{"ld.local.u32 %r1, [8+8];", address("", 16)},
                      PlacementCase{"ld.local.u32 %r1, [(1<<12)];", address("", 4096)}));

TEST(ConstantExpressions, FoldInsideVectorBraces) {
  Instruction instruction = parse_instruction_text("mov.b64 %rd1, {1+1, (2<<1), -3};");
  ASSERT_EQ(instruction.operands.size(), 2u);
  EXPECT_EQ(instruction.operands[1].elements,
            (std::vector<Operand>{int_imm(2), int_imm(4), int_imm(-3)}));
}

TEST(ConstantExpressions, FoldInInitializersAndSymbolOffsets) {
  Module module = parse_ok(".version 9.0\n.target sm_75\n.address_size 64\n"
                           ".global .u64 v[5] = {(1<<4) + 0x10/3, ~5, -(3*4), 7 > 3 ? 100 : 200,"
                           " 0x8000000000000000/-1};\n"
                           ".global .f64 d = 1.5e3 + (2.0);\n"
                           ".global .u64 p[2] = {v+4*2, generic(v)+(1<<3)-16};\n");
  ASSERT_EQ(module.globals.size(), 3u);
  EXPECT_EQ(
      module.globals[0].initializer,
      (std::vector<Operand>{int_imm(21), int_imm(-6), int_imm(-12), int_imm(100), int_imm(0)}));
  EXPECT_EQ(module.globals[1].initializer, (std::vector<Operand>{double_imm(1502.0)}));
  EXPECT_EQ(module.globals[2].initializer,
            (std::vector<Operand>{symbol("v", 8), symbol("v", -8, true)}));
}

TEST(ConstantExpressions, PrintTheFoldedValueAndReparseToTheSameModule) {
  std::string text = kernel_with_body("  .reg .b32 %r<3>;\n  .reg .f64 %fd<2>;\n"
                                      "  mov.u32 %r1, (1<<31) | 0x10;\n"
                                      "  mov.b64 %rd1, -1U >> 1;\n"
                                      "  mov.f64 %fd1, 1.0/3.0;\n"
                                      "  ld.global.u32 %r2, [%rd1-(8*2)];\n"
                                      "  st.global.v2.u32 [%rd1+4*4], {1+1, ~0};\n");
  Module module = parse_ok(text);
  std::string printed = print_module(module);
  EXPECT_NE(printed.find("2147483664"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("<<"), std::string::npos) << printed;
  EXPECT_EQ(without_locations(parse_ok(printed)), without_locations(module)) << printed;
}

struct ParserErrorCase {
  std::string body;
  int column;
  std::string message_part;
};

class ExpressionOperandErrors : public ::testing::TestWithParam<ParserErrorCase> {};

// The kernel body starts on line 6 of kernel_with_body().
TEST_P(ExpressionOperandErrors, AreParseErrorsAtTheRightPlace) {
  const ParserErrorCase &c = GetParam();
  ParseError error = parse_error(kernel_with_body(c.body));
  EXPECT_EQ(error.location.line, 6) << error.message;
  EXPECT_EQ(error.location.column, c.column) << error.message;
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ExpressionOperandErrors,
    ::testing::Values(ParserErrorCase{"  mov.u32 %r1, 1/0;", 17, "division by zero"},
                      ParserErrorCase{"  mov.u32 %r1, (1 << 4;", 23, "')'"},
                      ParserErrorCase{"  mov.u32 %r1, 8 %;", 19, "expected a number"},
                      ParserErrorCase{"  mov.u32 %r1, 1 + %r2;", 20, "expected a number"},
                      ParserErrorCase{"  ld.u32 %r1, [%rd1+1.5];", 21, "floating-point"},
                      ParserErrorCase{"  ld.u32 %r1, [%rd1+(8/0)];", 23, "division by zero"},
                      ParserErrorCase{"  ld.u32 %r1, [%rd1+];", 21, "expected an integer offset"},
                      ParserErrorCase{"  ld.u32 %r1, [(1.5)];", 16, "floating-point"},
                      ParserErrorCase{"  mov.b64 %rd1, {1, 2/0};", 22, "division by zero"}));

TEST(ConstantExpressions, ErrorsInInitializers) {
  ParseError division = parse_error(".version 9.0\n.global .u32 x = 4 % (2 - 2);\n");
  EXPECT_EQ(division.location.line, 2);
  EXPECT_NE(division.message.find("remainder by zero"), std::string::npos) << division.message;
  ParseError offset = parse_error(".version 9.0\n.global .u64 p = x + 0.5;\n");
  EXPECT_NE(offset.message.find("floating-point"), std::string::npos) << offset.message;
}

// Every prefix of a line full of expressions parses or fails cleanly, never crashes.
TEST(ConstantExpressions, TruncationsFailCleanly) {
  std::string full = kernel_with_body(
      "  mov.u32 %r1, ((1 << 4) + ~0x10) * -(3 % 2) / (0 ? 1 : 2) >> 1U;\n"
      "  ld.u32 %r2, [%rd1+(1<<3)-4];\n  mov.f64 %fd1, -(1.5e3 * 2.0) / 0d3FF0000000000000;\n");
  for (size_t length = 0; length < full.size(); ++length) {
    auto result = parse_module(full.substr(0, length));
    if (auto *error = std::get_if<ParseError>(&result)) {
      EXPECT_EQ(error->message.rfind("line ", 0), 0u) << error->message;
    }
  }
  parse_ok(full);
}

} // namespace
} // namespace ptx
