// Helpers the PTX front-end tests share: reading fixtures, parsing that must succeed, and
// comparing modules without their source locations.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ptx/parser.h"

namespace ptx::testing {

inline std::string read_text_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string fixture_path(const std::string &variant) {
  return std::string(PTX_FIXTURE_DIR) + "/kernelTest-" + variant + ".ptx";
}

inline std::string sample_path(const std::string &name) {
  return std::string(PTX_SAMPLE_DIR) + "/" + name;
}

// The parsed module; a failed parse is a test failure that shows the error.
inline Module parse_ok(std::string_view text) {
  auto result = parse_module(text);
  if (auto *error = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << "unexpected parse error: " << error->message;
    return Module{};
  }
  return std::get<Module>(std::move(result));
}

// The error a parse must give; an accepted input is a test failure.
inline ParseError parse_error(std::string_view text) {
  auto result = parse_module(text);
  if (auto *error = std::get_if<ParseError>(&result))
    return *error;
  ADD_FAILURE() << "input parsed although it should not have:\n" << text;
  return ParseError{};
}

inline void strip_locations(std::vector<Statement> &statements);
inline void strip_locations(Variable &variable) { variable.location = {}; }
inline void strip_locations(Statement &statement) {
  statement.instruction.location = {};
  statement.instruction.source = {};
  statement.label->location = {};
  strip_locations(*statement.variable);
  for (Variable &v : *statement.proto_returns)
    strip_locations(v);
  for (Variable &v : *statement.proto_params)
    strip_locations(v);
  strip_locations(statement.block);
}
inline void strip_locations(std::vector<Statement> &statements) {
  for (Statement &statement : statements)
    strip_locations(statement);
}

// The module with every source location cleared, for comparing a reprinted module to its original.
inline Module without_locations(Module module) {
  module.files.clear(); // debug lines, which the printer leaves out
  for (Variable &global : module.globals)
    strip_locations(global);
  for (Function &function : module.functions) {
    function.location = {};
    for (Variable &v : function.returns)
      strip_locations(v);
    for (Variable &v : function.params)
      strip_locations(v);
    strip_locations(function.body);
  }
  return module;
}

// A kernel whose body is `body`, inside a minimal module.
inline std::string kernel_with_body(const std::string &body) {
  return ".version 9.0\n.target sm_75\n.address_size 64\n.visible .entry k(.param .u64 p)\n{\n" +
         body + "\n}\n";
}

// The statements of the body of kernel_with_body(body).
inline std::vector<Statement> parse_body(const std::string &body) {
  Module module = parse_ok(kernel_with_body(body));
  if (module.functions.size() != 1) {
    ADD_FAILURE() << "expected one function";
    return {};
  }
  return module.functions[0].body;
}

// The single instruction `text` parses to, inside a kernel.
inline Instruction parse_instruction_text(const std::string &text) {
  std::vector<Statement> body = parse_body(text);
  if (body.size() != 1 || body[0].kind != Statement::Kind::Instruction) {
    ADD_FAILURE() << "expected exactly one instruction from: " << text;
    return {};
  }
  return body[0].instruction;
}

} // namespace ptx::testing
