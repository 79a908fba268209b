// Splits PTX source text into tokens, dropping comments and `@@DWARF` lines, one at a time.
#include "ptx/lexer.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace ptx {

ParseError make_error(SourceLocation location, const std::string &message) {
  return ParseError{location, "line " + std::to_string(location.line) + ", column " +
                                  std::to_string(location.column) + ": " + message};
}

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Characters that may follow the first one of an identifier.
bool is_follow_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$'; }

int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one token at a time from a text; keeps its place (position, line) in a TokenStream's
// fields so that the stream can resume it.
class Lexer {
public:
  Lexer(std::string_view text, size_t &pos, int &line, size_t &line_start)
      : text_(text), pos_(pos), line_(line), line_start_(line_start) {}

  // The next token, or End past the last.
  Token next() {
    skip_space_and_comments();
    if (at_end()) {
      Token end;
      end.kind = Token::Kind::End;
      end.location = here();
      return end;
    }
    return next_token();
  }

  // The contents of a string literal starting at `pos_`, escapes resolved.
  std::string string_value(SourceLocation location) {
    advance();
    std::string value;
    while (true) {
      if (at_end() || peek() == '\n')
        fail(location, "unterminated string");
      char c = peek();
      advance();
      if (c == '"')
        break;
      if (c == '\\') {
        if (at_end())
          fail(location, "unterminated string");
        char e = peek();
        advance();
        switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '0':
          value += '\0';
          break;
        default:
          value += e;
          break; // \" \\ and any other escaped character stand for themselves
        }
      } else {
        value += c;
      }
    }
    return value;
  }

private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  SourceLocation here() const { return {line_, static_cast<int>(pos_ - line_start_) + 1}; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  [[noreturn]] void fail(SourceLocation at, const std::string &message) {
    throw LexFailure{make_error(at, message)};
  }

  void skip_to_line_end() {
    while (!at_end() && peek() != '\n')
      advance();
  }

  void skip_space_and_comments() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        skip_to_line_end();
      } else if (c == '/' && peek(1) == '*') {
        SourceLocation start = here();
        advance();
        advance();
        while (!at_end() && !(peek() == '*' && peek(1) == '/'))
          advance();
        if (at_end())
          fail(start, "unterminated /* comment");
        advance();
        advance();
      } else if (c == '@' && peek(1) == '@') {
        // `@@DWARF ...` lines carry debug data in older PTX; nothing here needs them.
        skip_to_line_end();
      } else {
        return;
      }
    }
  }

  Token make(Token::Kind kind, size_t start, SourceLocation location) {
    Token token;
    token.kind = kind;
    token.text = text_.substr(start, pos_ - start);
    token.location = location;
    return token;
  }

  Token next_token() {
    SourceLocation location = here();
    size_t start = pos_;
    char c = peek();
    if (is_letter(c) || ((c == '_' || c == '$' || c == '%') && is_follow_char(peek(1)))) {
      advance();
      while (!at_end() && is_follow_char(peek()))
        advance();
      return make(Token::Kind::Identifier, start, location);
    }
    if (c == '.') {
      advance();
      if (!is_follow_char(peek()))
        fail(location, "expected a directive or modifier name after '.'");
      while (!at_end() && is_follow_char(peek()))
        advance();
      // `shared::cta`, `L1::evict_last`: the `::` part belongs to the same modifier.
      while (peek() == ':' && peek(1) == ':' && is_follow_char(peek(2))) {
        advance();
        advance();
        while (!at_end() && is_follow_char(peek()))
          advance();
      }
      return make(Token::Kind::Directive, start, location);
    }
    if (is_digit(c))
      return number(location);
    if (c == '"')
      return string_literal(location);
    for (std::string_view pair : {"::", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||"}) {
      if (c == pair[0] && peek(1) == pair[1]) {
        advance();
        advance();
        return make(Token::Kind::Punctuation, start, location);
      }
    }
    // A '%' that starts no register name is the remainder operator of constant expressions.
    if (std::strchr(",;:[]{}()<>+-!|@=_~*/%&^?", c) != nullptr && c != '\0') {
      advance();
      return make(Token::Kind::Punctuation, start, location);
    }
    if (c == '$')
      fail(location, "'$' must be followed by a name");
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      fail(location,
           "unexpected character with code " + std::to_string(static_cast<unsigned char>(c)));
    fail(location, std::string("unexpected character '") + c + "'");
  }

  // Reads digits accepted by `digit_ok` into an unsigned 64-bit value of the given base.
  template <typename DigitOk>
  uint64_t digits(SourceLocation location, unsigned base, DigitOk digit_ok) {
    uint64_t value = 0;
    size_t count = 0;
    while (!at_end() && is_hex_digit(peek())) {
      char d = peek();
      if (!digit_ok(d))
        fail(here(), std::string("digit '") + d + "' is not valid in this number");
      uint64_t digit = static_cast<uint64_t>(hex_value(d));
      if (value > (UINT64_MAX - digit) / base)
        fail(location, "integer literal does not fit in 64 bits");
      value = value * base + digit;
      advance();
      ++count;
    }
    if (count == 0)
      fail(location, "number has no digits");
    return value;
  }

  void reject_trailing_name_chars(SourceLocation location) {
    if (is_follow_char(peek()) || peek() == '.')
      fail(location, "malformed number");
  }

  Token number(SourceLocation location) {
    size_t start = pos_;
    char second = peek(1);
    // 0fXXXXXXXX and 0dXXXXXXXXXXXXXXXX hold the IEEE bits of a float or a double.
    if (peek() == '0' && (second == 'f' || second == 'F' || second == 'd' || second == 'D')) {
      bool is_double = second == 'd' || second == 'D';
      advance();
      advance();
      size_t digit_start = pos_;
      uint64_t bits = 0;
      while (!at_end() && is_hex_digit(peek()) && pos_ - digit_start < 16) {
        bits = bits << 4 | static_cast<uint64_t>(hex_value(peek()));
        advance();
      }
      size_t want = is_double ? 16 : 8;
      if (pos_ - digit_start != want || is_follow_char(peek()))
        fail(location, std::string(is_double ? "0d" : "0f") + " literal needs exactly " +
                           std::to_string(want) + " hex digits");
      Token token = make(Token::Kind::Float, start, location);
      token.integer = bits;
      token.is_double = is_double;
      return token;
    }
    uint64_t value = 0;
    if (peek() == '0' && (second == 'x' || second == 'X')) {
      advance();
      advance();
      value = digits(location, 16, is_hex_digit);
    } else if (peek() == '0' && (second == 'b' || second == 'B')) {
      advance();
      advance();
      value = digits(location, 2, [](char d) { return d == '0' || d == '1'; });
    } else {
      // A decimal float has a '.' or an exponent after its leading digits.
      size_t scan = pos_;
      while (scan < text_.size() && is_digit(text_[scan]))
        ++scan;
      char after = scan < text_.size() ? text_[scan] : '\0';
      if (after == '.' || after == 'e' || after == 'E')
        return decimal_float(location);
      if (peek() == '0' && is_hex_digit(second))
        value = digits(location, 8, [](char d) { return d >= '0' && d <= '7'; });
      else
        value = digits(location, 10, is_digit);
    }
    bool is_unsigned = peek() == 'U' || peek() == 'u';
    if (is_unsigned)
      advance();
    reject_trailing_name_chars(location);
    Token token = make(Token::Kind::Integer, start, location);
    token.integer = value;
    token.is_unsigned = is_unsigned;
    return token;
  }

  Token decimal_float(SourceLocation location) {
    size_t start = pos_;
    while (is_digit(peek()))
      advance();
    if (peek() == '.') {
      advance();
      while (is_digit(peek()))
        advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      advance();
      if (peek() == '+' || peek() == '-')
        advance();
      if (!is_digit(peek()))
        fail(location, "exponent of float literal has no digits");
      while (is_digit(peek()))
        advance();
    }
    reject_trailing_name_chars(location);
    std::string_view text = text_.substr(start, pos_ - start);
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
      fail(location, "float literal is out of range for a double");
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
      fail(location, "malformed float literal");
    Token token = make(Token::Kind::Float, start, location);
    token.integer = std::bit_cast<uint64_t>(value);
    token.is_double = true; // decimal float literals are double precision
    return token;
  }

  Token string_literal(SourceLocation location) {
    size_t start = pos_;
    string_value(location); // checks it, and moves past it
    return make(Token::Kind::String, start, location);
  }

  std::string_view text_;
  size_t &pos_;
  int &line_;
  size_t &line_start_;
};

} // namespace

Token TokenStream::next_token() { return Lexer(text_, pos_, line_, line_start_).next(); }

std::string string_contents(const Token &token) {
  size_t pos = 0, line_start = 0;
  int line = token.location.line;
  return Lexer(token.text, pos, line, line_start).string_value(token.location);
}

std::variant<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  try {
    TokenStream stream(text);
    std::vector<Token> tokens;
    do
      tokens.push_back(stream.take());
    while (tokens.back().kind != Token::Kind::End);
    return tokens;
  } catch (const LexFailure &failure) {
    return failure.error;
  }
}

} // namespace ptx
