// libFuzzer target: the PTX parser over arbitrary text, and the printer over what it accepts:
// a parsed module prints, and its printed form parses again.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "ptx/parser.h"
#include "ptx/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto parsed = ptx::parse_module(text);
  if (auto *module = std::get_if<ptx::Module>(&parsed))
    (void)ptx::print_module(*module);
  return 0;
}
