// Parses and folds PTX constant expressions (`(1<<4)`, `~x`, `-(3*4)`, `(N-1)/2`, `1.5*2.0`)
// to one value at parse time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ptx/lexer.h"

namespace ptx {

// A folded constant. Integers are 64 bits, signed or unsigned, which decides how later
// operators treat them; floating-point expressions are evaluated in double precision. A lone
// `0f` literal (optionally negated or parenthesised) stays single precision.
struct ConstantValue {
  enum class Kind { Signed, Unsigned, Double, Single };
  Kind kind = Kind::Signed;
  uint64_t bits = 0; // the integer's two's complement bits, or the IEEE bits of the float

  bool is_integer() const { return kind == Kind::Signed || kind == Kind::Unsigned; }
  bool operator==(const ConstantValue &) const = default;
};

// True if `token` can begin a constant expression: a number, '(', or a unary operator.
bool starts_constant_expression(const Token &token);

// Parses the constant expression that starts at the next token and takes it from `tokens`.
// `what` describes the expected value in the error given when no number is found there
// ("a number", "an integer offset"). Division or remainder by zero is an error.
std::variant<ConstantValue, ParseError>
parse_constant_expression(TokenStream &tokens, const std::string &what);

} // namespace ptx
