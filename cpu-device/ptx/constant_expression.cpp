// Parses and folds PTX constant expressions with C's operator precedence and PTX's 64-bit
// signed/unsigned typing rules.
#include "ptx/constant_expression.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ptx {
namespace {

using Kind = ConstantValue::Kind;

// Deepest nesting of parentheses, unary operators and `?:` arms; deeper input is rejected
// rather than risking the stack.
constexpr int kMaxExpressionDepth = 256;

struct ExpressionFailure {
  ParseError error;
};

ConstantValue integer_value(Kind kind, uint64_t bits) { return {kind, bits}; }
ConstantValue truth_value(bool value) { return {Kind::Signed, value ? 1u : 0u}; }
ConstantValue double_value(double value) { return {Kind::Double, std::bit_cast<uint64_t>(value)}; }
double as_double(const ConstantValue &value) { return std::bit_cast<double>(value.bits); }

class ExpressionParser {
public:
  ExpressionParser(TokenStream &tokens, const std::string &what) : tokens_(tokens), what_(what) {}

  ConstantValue run() { return conditional(0); }

private:
  Token peek() { return tokens_.peek(); }
  Token take() { return tokens_.take(); }
  bool accept(std::string_view punct) {
    if (!peek().is_punct(punct))
      return false;
    take();
    return true;
  }

  [[noreturn]] static void fail(const Token &at, const std::string &message) {
    throw ExpressionFailure{make_error(at.location, message)};
  }
  static std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text);
    out.push_back('\'');
    return out;
  }
  static std::string describe(const Token &token) {
    return token.kind == Token::Kind::End ? std::string("end of input") : quoted(token.text);
  }

  void enter(const Token &at, int depth) const {
    if (depth >= kMaxExpressionDepth)
      fail(at, "constant expression nests too deeply");
  }

  // cond ? a : b, right-associative; the lowest precedence of all.
  ConstantValue conditional(int depth) {
    enter(peek(), depth);
    const Token &start = peek();
    ConstantValue condition = binary(0, depth);
    if (!peek().is_punct("?"))
      return condition;
    const Token &question = take();
    if (!condition.is_integer())
      fail(start, "the condition of '?:' must be an integer constant expression");
    ConstantValue if_true = conditional(depth + 1);
    if (!accept(":"))
      fail(peek(), "expected ':' in the '?:' constant expression, found " + describe(peek()));
    ConstantValue if_false = conditional(depth + 1);
    ConstantValue chosen = condition.bits != 0 ? if_true : if_false;
    if (if_true.is_integer() && if_false.is_integer()) {
      // Both arms take the usual arithmetic conversions, so the result's type does not
      // depend on which one was chosen (ptxas keeps the chosen arm's type instead).
      bool is_unsigned = if_true.kind == Kind::Unsigned || if_false.kind == Kind::Unsigned;
      return integer_value(is_unsigned ? Kind::Unsigned : Kind::Signed, chosen.bits);
    }
    if (if_true.kind == Kind::Double && if_false.kind == Kind::Double)
      return chosen;
    fail(question, "the arms of '?:' must both be integers or both be floating-point");
  }

  // Binary operators from the loosest (level 0, ||) to the tightest (level 9, * / %).
  static int level_of(const Token &token) {
    if (token.kind != Token::Kind::Punctuation)
      return -1;
    static constexpr std::string_view kLevels[][4] = {{"||"},
                                                      {"&&"},
                                                      {"|"},
                                                      {"^"},
                                                      {"&"},
                                                      {"==", "!="},
                                                      {"<", ">", "<=", ">="},
                                                      {"<<", ">>"},
                                                      {"+", "-"},
                                                      {"*", "/", "%"}};
    for (int level = 0; level < 10; ++level)
      for (std::string_view op : kLevels[level])
        if (!op.empty() && token.text == op)
          return level;
    return -1;
  }

  // Operands at `level` and tighter, left-associative within a level.
  ConstantValue binary(int level, int depth) {
    if (level == 10)
      return unary(depth);
    ConstantValue left = binary(level + 1, depth);
    while (level_of(peek()) == level) {
      const Token &op = take();
      ConstantValue right = binary(level + 1, depth);
      left = apply(op, left, right);
    }
    return left;
  }

  // + - ! ~ and the (.s64) / (.u64) casts, right-associative, then a primary.
  ConstantValue unary(int depth) {
    enter(peek(), depth);
    const Token &op = peek();
    if (op.is_punct("(") && peek_at(1).kind == Token::Kind::Directive) {
      take();
      const Token &type = take();
      if (!type.is_directive(".s64") && !type.is_directive(".u64"))
        fail(type, "only (.s64) and (.u64) casts are allowed in constant expressions, found " +
                       describe(type));
      if (!accept(")"))
        fail(peek(), "expected ')' after the cast type, found " + describe(peek()));
      ConstantValue operand = unary(depth + 1);
      require_integer(type, operand, "a cast");
      return integer_value(type.is_directive(".s64") ? Kind::Signed : Kind::Unsigned, operand.bits);
    }
    if (op.is_punct("+") || op.is_punct("-") || op.is_punct("!") || op.is_punct("~")) {
      take();
      ConstantValue operand = unary(depth + 1);
      return apply_unary(op, operand);
    }
    return primary(depth);
  }

  Token peek_at(size_t ahead) { return tokens_.peek(ahead); }

  ConstantValue primary(int depth) {
    const Token &token = peek();
    if (token.kind == Token::Kind::Integer) {
      take();
      // A literal is signed unless it has a U suffix or only fits as unsigned.
      bool is_unsigned = token.is_unsigned || token.integer > static_cast<uint64_t>(INT64_MAX);
      return integer_value(is_unsigned ? Kind::Unsigned : Kind::Signed, token.integer);
    }
    if (token.kind == Token::Kind::Float) {
      take();
      return {token.is_double ? Kind::Double : Kind::Single, token.integer};
    }
    if (token.is_punct("(")) {
      take();
      ConstantValue inner = conditional(depth + 1);
      if (!accept(")"))
        fail(peek(), "expected ')' to close the constant expression, found " + describe(peek()));
      return inner;
    }
    fail(token, "expected " + what_ + ", found " + describe(token));
  }

  static void require_integer(const Token &op, const ConstantValue &value,
                              const std::string &where) {
    if (!value.is_integer())
      fail(op, where + " needs an integer operand, not a floating-point one");
  }

  static ConstantValue apply_unary(const Token &op, const ConstantValue &operand) {
    std::string_view text = op.text;
    if (text == "+")
      return operand;
    if (text == "-") {
      // Floats negate by their sign bit, so -0.0 and NaNs come out as written.
      if (operand.kind == Kind::Double)
        return {Kind::Double, operand.bits ^ (uint64_t{1} << 63)};
      if (operand.kind == Kind::Single)
        return {Kind::Single, operand.bits ^ (uint64_t{1} << 31)};
      return integer_value(operand.kind, 0 - operand.bits);
    }
    require_integer(op, operand, quoted(text));
    if (text == "!")
      return truth_value(operand.bits == 0);
    return integer_value(Kind::Unsigned, ~operand.bits); // '~' reads its operand as unsigned
  }

  static ConstantValue apply(const Token &op, const ConstantValue &left,
                             const ConstantValue &right) {
    if (left.kind == Kind::Single || right.kind == Kind::Single)
      fail(op, "a 0f single-precision literal cannot take part in " + quoted(op.text) +
                   "; write it as a 0d or decimal literal");
    if (left.is_integer() != right.is_integer())
      fail(op, quoted(op.text) + " mixes integer and floating-point operands");
    if (left.kind == Kind::Double)
      return apply_double(op, as_double(left), as_double(right));
    return apply_integer(op, left, right);
  }

  static ConstantValue apply_double(const Token &op, double a, double b) {
    std::string_view text = op.text;
    if (text == "+")
      return double_value(a + b);
    if (text == "-")
      return double_value(a - b);
    if (text == "*")
      return double_value(a * b);
    if (text == "/") {
      if (b == 0.0)
        fail(op, "division by zero in a constant expression");
      return double_value(a / b);
    }
    if (text == "==")
      return truth_value(a == b);
    if (text == "!=")
      return truth_value(a != b);
    if (text == "<")
      return truth_value(a < b);
    if (text == ">")
      return truth_value(a > b);
    if (text == "<=")
      return truth_value(a <= b);
    if (text == ">=")
      return truth_value(a >= b);
    fail(op, quoted(text) + " needs integer operands, not floating-point ones");
  }

  static ConstantValue apply_integer(const Token &op, const ConstantValue &left,
                                     const ConstantValue &right) {
    std::string_view text = op.text;
    uint64_t a = left.bits, b = right.bits;
    // The usual arithmetic conversions: unsigned if either operand is.
    Kind common =
        left.kind == Kind::Unsigned || right.kind == Kind::Unsigned ? Kind::Unsigned : Kind::Signed;
    bool is_signed = common == Kind::Signed;
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    if (text == "+")
      return integer_value(common, a + b);
    if (text == "-")
      return integer_value(common, a - b);
    if (text == "*")
      return integer_value(common, a * b);
    if (text == "/" || text == "%") {
      if (b == 0)
        fail(op, std::string(text == "/" ? "division" : "remainder") +
                     " by zero in a constant expression");
      if (text == "%") // the remainder reads both operands as unsigned
        return integer_value(Kind::Unsigned, a % b);
      if (!is_signed)
        return integer_value(common, a / b);
      // INT64_MIN / -1 wraps to INT64_MIN, as every other signed overflow here does.
      if (sa == INT64_MIN && sb == -1)
        return integer_value(common, a);
      return integer_value(common, static_cast<uint64_t>(sa / sb));
    }
    if (text == "<<" || text == ">>") {
      // The result keeps the left operand's type; the amount is read as unsigned and, as
      // ptxas folds it, only its low six bits count.
      unsigned amount = static_cast<unsigned>(b & 63);
      if (text == "<<")
        return integer_value(left.kind, a << amount);
      if (left.kind == Kind::Signed)
        return integer_value(left.kind, static_cast<uint64_t>(sa >> amount));
      return integer_value(left.kind, a >> amount);
    }
    if (text == "&")
      return integer_value(common, a & b);
    if (text == "|")
      return integer_value(common, a | b);
    if (text == "^")
      return integer_value(common, a ^ b);
    if (text == "&&")
      return truth_value(a != 0 && b != 0);
    if (text == "||")
      return truth_value(a != 0 || b != 0);
    if (text == "==")
      return truth_value(a == b);
    if (text == "!=")
      return truth_value(a != b);
    bool less = is_signed ? sa < sb : a < b;
    bool greater = is_signed ? sa > sb : a > b;
    if (text == "<")
      return truth_value(less);
    if (text == ">")
      return truth_value(greater);
    if (text == "<=")
      return truth_value(!greater);
    return truth_value(!less); // ">="
  }

  TokenStream &tokens_;
  const std::string &what_;
};

} // namespace

bool starts_constant_expression(const Token &token) {
  if (token.kind == Token::Kind::Integer || token.kind == Token::Kind::Float)
    return true;
  return token.is_punct("(") || token.is_punct("-") || token.is_punct("+") || token.is_punct("!") ||
         token.is_punct("~");
}

std::variant<ConstantValue, ParseError>
parse_constant_expression(TokenStream &tokens, const std::string &what) {
  try {
    return ExpressionParser(tokens, what).run();
  } catch (const ExpressionFailure &failure) {
    return failure.error;
  } catch (const LexFailure &failure) {
    return failure.error;
  }
}

} // namespace ptx
