// Parses PTX module text into the intermediate form of module.h.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ptx/module.h"

namespace ptx {

struct ParseError {
  SourceLocation location;
  std::string message; // "line 12, column 5: expected ';' after instruction" style text
};

// The whole module or the first error found. Never throws, never crashes on any input.
std::variant<Module, ParseError> parse_module(std::string_view text);

} // namespace ptx
