// Tests of the PTX lexer: token kinds and values, comments, locations and lexical errors.
#include <gtest/gtest.h>

#include <bit>

#include "ptx/lexer.h"

namespace ptx {
namespace {

std::vector<Token> lex_ok(std::string_view text) {
  auto result = tokenize(text);
  if (auto *error = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << "unexpected lexical error: " << error->message;
    return {};
  }
  return std::get<std::vector<Token>>(std::move(result));
}

struct SingleTokenCase {
  std::string_view text;
  Token::Kind kind;
  uint64_t value; // Integer value or Float bits; ignored for other kinds
  bool is_double;
};

class SingleToken : public ::testing::TestWithParam<SingleTokenCase> {};

TEST_P(SingleToken, HasKindTextAndValue) {
  const SingleTokenCase &c = GetParam();
  std::vector<Token> tokens = lex_ok(c.text);
  ASSERT_EQ(tokens.size(), 2u) << c.text;
  EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
  EXPECT_EQ(tokens[0].text, c.text);
  EXPECT_EQ(tokens[1].kind, Token::Kind::End);
  if (c.kind == Token::Kind::Integer || c.kind == Token::Kind::Float) {
    EXPECT_EQ(tokens[0].integer, c.value) << c.text;
  }
  if (c.kind == Token::Kind::Float) {
    EXPECT_EQ(tokens[0].is_double, c.is_double) << c.text;
  }
}

using K = Token::Kind;
INSTANTIATE_TEST_SUITE_P(
    Lexer, SingleToken,
    ::testing::Values(SingleTokenCase{"add", K::Identifier, 0, false},
                      SingleTokenCase{"%r12", K::Identifier, 0, false},
                      SingleTokenCase{"$L__BB0_2", K::Identifier, 0, false},
                      SingleTokenCase{"_Z10kernelTestPii", K::Identifier, 0, false},
                      SingleTokenCase{"%SP$x", K::Identifier, 0, false},
                      SingleTokenCase{"_", K::Punctuation, 0, false},
                      SingleTokenCase{"::", K::Punctuation, 0, false},
                      SingleTokenCase{".u32", K::Directive, 0, false},
                      SingleTokenCase{".2d", K::Directive, 0, false},
                      SingleTokenCase{".shared::cta", K::Directive, 0, false},
                      SingleTokenCase{".mbarrier::complete_tx::bytes", K::Directive, 0, false},
                      SingleTokenCase{"0", K::Integer, 0, false},
                      SingleTokenCase{"42", K::Integer, 42, false},
                      SingleTokenCase{"42U", K::Integer, 42, false},
                      SingleTokenCase{"0x1F", K::Integer, 31, false},
                      SingleTokenCase{"0XffffffffffffffffU", K::Integer, UINT64_MAX, false},
                      SingleTokenCase{"017", K::Integer, 15, false},
                      SingleTokenCase{"0b101", K::Integer, 5, false},
                      SingleTokenCase{"18446744073709551615", K::Integer, UINT64_MAX, false},
                      SingleTokenCase{"0f3F800000", K::Float, 0x3F800000, false},
                      SingleTokenCase{"0FBF800000", K::Float, 0xBF800000, false},
                      SingleTokenCase{"0d3FF0000000000000", K::Float, 0x3FF0000000000000, true},
                      SingleTokenCase{"1.5", K::Float, std::bit_cast<uint64_t>(1.5), true},
                      SingleTokenCase{"2e3", K::Float, std::bit_cast<uint64_t>(2000.0), true},
                      SingleTokenCase{"1.25E-2", K::Float, std::bit_cast<uint64_t>(0.0125), true},
                      SingleTokenCase{"9.0", K::Float, std::bit_cast<uint64_t>(9.0), true},
                      SingleTokenCase{"\"a\\\"b\"", K::String, 0, false}));

TEST(Lexer, SplitsInstructionIntoPartsAndPunctuation) {
  std::vector<Token> tokens = lex_ok("@!%p1 ld.global.L1::evict_last.v2.u32 {%r1,_}, [%rd4+-8];");
  std::vector<std::string_view> texts;
  for (const Token &t : tokens)
    texts.push_back(t.text);
  std::vector<std::string_view> expected = {
      "@",   "!",    "%p1", "ld",   ".global", ".L1::evict_last",
      ".v2", ".u32", "{",   "%r1",  ",",       "_",
      "}",   ",",    "[",   "%rd4", "+",       "-",
      "8",   "]",    ";",   ""};
  EXPECT_EQ(texts, expected);
}

TEST(Lexer, SplitsConstantExpressionOperators) {
  std::vector<Token> tokens =
      lex_ok("(1<<4)>>2 <= ~x >= 8 % 3 == !0 != a&&b||c ? 7U*2/1 : 5&6^7|8");
  std::vector<std::string_view> texts;
  for (const Token &t : tokens)
    texts.push_back(t.text);
  std::vector<std::string_view> expected = {"(",  "1",  "<<", "4", ")",  ">>", "2", "<=", "~", "x",
                                            ">=", "8",  "%",  "3", "==", "!",  "0", "!=", "a", "&&",
                                            "b",  "||", "c",  "?", "7U", "*",  "2", "/",  "1", ":",
                                            "5",  "&",  "6",  "^", "7",  "|",  "8", ""};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(tokens[13].kind, Token::Kind::Integer);
  EXPECT_FALSE(tokens[13].is_unsigned);
  EXPECT_TRUE(tokens[24].is_unsigned);
  EXPECT_EQ(tokens[24].integer, 7u);
  // A '%' directly followed by a name still starts a register name.
  std::vector<Token> remainder = lex_ok("8%r1 8 %r1");
  EXPECT_EQ(remainder[1].text, "%r1");
  EXPECT_EQ(remainder[1].kind, Token::Kind::Identifier);
}

TEST(Lexer, TracksLinesAndColumnsAcrossComments) {
  std::vector<Token> tokens =
      lex_ok("// header\n  .version /* a\nmulti-line comment */ 9.0\n\tret; // trailing\n");
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].text, ".version");
  EXPECT_EQ(tokens[0].location, (SourceLocation{2, 3}));
  EXPECT_EQ(tokens[1].text, "9.0");
  EXPECT_EQ(tokens[1].location, (SourceLocation{3, 23}));
  EXPECT_EQ(tokens[2].text, "ret");
  EXPECT_EQ(tokens[2].location, (SourceLocation{4, 2}));
  EXPECT_EQ(tokens[3].text, ";");
  EXPECT_EQ(tokens[4].kind, Token::Kind::End);
  EXPECT_EQ(tokens[4].location.line, 5);
}

TEST(Lexer, DropsDwarfLinesAndDecodesStrings) {
  std::vector<Token> tokens =
      lex_ok("@@DWARF .section .debug_info, \"\", @progbits\n\"x\\ny\\\\\"");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].kind, Token::Kind::String);
  EXPECT_EQ(string_contents(tokens[0]), "x\ny\\");
  EXPECT_EQ(tokens[0].location.line, 2);
}

struct LexErrorCase {
  std::string_view text;
  SourceLocation location;
  std::string_view message_part;
};

class LexError : public ::testing::TestWithParam<LexErrorCase> {};

TEST_P(LexError, ReportsWhereAndWhat) {
  const LexErrorCase &c = GetParam();
  auto result = tokenize(c.text);
  ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << c.text;
  const ParseError &error = std::get<ParseError>(result);
  EXPECT_EQ(error.location, c.location) << error.message;
  std::string prefix = "line " + std::to_string(c.location.line) + ", column " +
                       std::to_string(c.location.column) + ": ";
  EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Lexer, LexError,
    ::testing::Values(
        LexErrorCase{"ret;\n  /* never closed", {2, 3}, "unterminated /* comment"},
        LexErrorCase{"\n\"abc", {2, 1}, "unterminated string"},
        LexErrorCase{"\"abc\ndef\"", {1, 1}, "unterminated string"},
        LexErrorCase{"mov 0f3F80;", {1, 5}, "exactly 8 hex digits"},
        LexErrorCase{"0d3FF00000000000000", {1, 1}, "exactly 16 hex digits"},
        LexErrorCase{"0x10000000000000000", {1, 1}, "does not fit in 64 bits"},
        LexErrorCase{"18446744073709551616", {1, 1}, "does not fit in 64 bits"},
        LexErrorCase{"  09", {1, 4}, "digit '9'"}, LexErrorCase{"0b102", {1, 5}, "digit '2'"},
        LexErrorCase{"0x", {1, 1}, "no digits"}, LexErrorCase{"12xyz", {1, 1}, "malformed number"},
        LexErrorCase{"12abc", {1, 3}, "digit 'a'"}, LexErrorCase{"1e+", {1, 1}, "exponent"},
        LexErrorCase{"1e999", {1, 1}, "out of range"}, LexErrorCase{"a . b", {1, 3}, "after '.'"},
        LexErrorCase{"add $;", {1, 5}, "'$' must be followed by a name"},
        LexErrorCase{"x\n  #include", {2, 3}, "unexpected character '#'"},
        LexErrorCase{"\x01", {1, 1}, "character with code 1"}));

} // namespace
} // namespace ptx
