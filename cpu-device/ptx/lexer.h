// Splits PTX source text into tokens, dropping comments and `@@DWARF` lines.
#pragma once

#include <cstdint>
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
    String,      // "nounroll" (text keeps the quotes; `string_value` holds the contents)
    Punctuation, // , ; : :: [ ] { } ( ) < > + - ! | @ = _ ~ * / % & ^ ?
                 // and the two-character operators << >> <= >= == != && ||
    End,         // after the last token
  };
  Kind kind = Kind::End;
  std::string_view text;    // the token as written
  uint64_t integer = 0;     // Integer value; Float bits
  bool is_double = false;   // Float: 64-bit value
  bool is_unsigned = false; // Integer: written with a U suffix
  std::string string_value; // String contents with escapes resolved
  SourceLocation location;

  bool is(Kind k, std::string_view t) const { return kind == k && text == t; }
  bool is_punct(std::string_view t) const { return is(Kind::Punctuation, t); }
  bool is_directive(std::string_view t) const { return is(Kind::Directive, t); }
};

// All tokens of `text`, ending with one End token, or the first lexical error.
std::variant<std::vector<Token>, ParseError> tokenize(std::string_view text);

// "line L, column C: message".
ParseError make_error(SourceLocation location, const std::string &message);

} // namespace ptx
