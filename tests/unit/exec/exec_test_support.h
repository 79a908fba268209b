// Helpers the execution engine's tests share: PTX text to a decoded kernel, and fixture files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "exec/program/kernel.h"
#include "ptx/parser.h"

namespace exec_test {

// Decodes the first entry of `text`; a parse error becomes an Invalid result naming it.
inline exec::DecodeResult decode_text(std::string_view text) {
  auto parsed = ptx::parse_module(text);
  if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
    exec::DecodeResult result;
    result.message = "parse error: " + error->message;
    return result;
  }
  const ptx::Module &module = std::get<ptx::Module>(parsed);
  for (const ptx::Function &function : module.functions)
    if (function.is_entry)
      return exec::decode_kernel(module, function);
  exec::DecodeResult result;
  result.message = "no entry";
  return result;
}

// Decodes `text` and fails the test unless it decodes.
inline exec::Kernel decode_ok(std::string_view text) {
  exec::DecodeResult result = decode_text(text);
  EXPECT_EQ(result.status, exec::DecodeResult::Status::Ok) << result.message;
  return result.kernel;
}

inline std::string read_fixture(const std::string &name) {
  std::ifstream file(std::string(PTX_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(file.good()) << "missing fixture " << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A kernel `t` with one .u64 parameter `out`, already loaded into %rd0, and the given body.
inline std::string one_output_kernel(std::string_view body, std::string_view declarations = "") {
  std::string text =
      ".version 9.0\n.target sm_75\n.address_size 64\n"
      ".visible .entry t(.param .u64 out)\n{\n"
      "  .reg .pred %p<8>;\n  .reg .b16 %h<8>;\n  .reg .b32 %r<16>;\n  .reg .b64 %rd<16>;\n";
  text += declarations;
  text += "  ld.param.u64 %rd0, [out];\n";
  text += body;
  text += "\n  ret;\n}\n";
  return text;
}

} // namespace exec_test
