// Splits PTX source text into tokens, dropping comments and `@@DWARF` lines. The parser pulls
// them one at a time, so a module's tokens never all sit in memory at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ptx/module.h"
#include "ptx/parser.h"

namespace ptx {

struct Token {
  enum class Kind {
    Identifier,  // add, %r1, $L__BB0_2, _Z10kernelTestPii, sm_75
    Directive,   // .version, .u32, .shared::cta (text keeps the dot)
    Integer,     // 10, 0x1F, 017, 0b101, 7U
    Float,       // 0f3F800000, 0d3FF0000000000000, 1.5, 2e3
    String,      // "nounroll" (text keeps the quotes; string_contents() gives the contents)
    Punctuation, // , ; : :: [ ] { } ( ) < > + - ! | @ = _ ~ * / % & ^ ?
                 // and the two-character operators << >> <= >= == != && ||
    End,         // after the last token
  };
  Kind kind = Kind::End;
  std::string_view text;    // the token as written
  uint64_t integer = 0;     // Integer value; Float bits
  bool is_double = false;   // Float: 64-bit value
  bool is_unsigned = false; // Integer: written with a U suffix
  SourceLocation location;

  bool is(Kind k, std::string_view t) const { return kind == k && text == t; }
  bool is_punct(std::string_view t) const { return is(Kind::Punctuation, t); }
  bool is_directive(std::string_view t) const { return is(Kind::Directive, t); }
};

// A String token's contents, with its escapes resolved.
std::string string_contents(const Token &token);

// A lexical error, thrown by TokenStream.
struct LexFailure {
  ParseError error;
};

// The tokens of a text, read as they are asked for. Past the last token, every token is End.
// Throws LexFailure at the first lexical error it reaches.
class TokenStream {
public:
  explicit TokenStream(std::string_view text) : text_(text) {}

  // The token `ahead` tokens on, without taking it.
  const Token &peek(size_t ahead = 0) {
    while (ahead >= ahead_.size())
      ahead_.push_back(next_token());
    return ahead_[ahead];
  }
  // The next token, taken (End stays).
  Token take() {
    Token token = peek();
    if (token.kind != Token::Kind::End)
      ahead_.pop_front();
    return token;
  }

private:
  Token next_token();

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  std::deque<Token> ahead_; // read, not yet taken
};

// All tokens of `text`, ending with one End token, or the first lexical error.
std::variant<std::vector<Token>, ParseError> tokenize(std::string_view text);

// "line L, column C: message".
ParseError make_error(SourceLocation location, const std::string &message);

} // namespace ptx
