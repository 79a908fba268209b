// Prints the module form of module.h back as PTX text that parses to the same module.
#include "ptx/printer.h"

#include <cstdio>

namespace ptx {
namespace {

std::string hex_bits(uint64_t bits, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(bits));
  return buffer;
}

// "+8", "-4", "" for 0; the negative case goes through uint64_t so INT64_MIN survives.
std::string offset_text(int64_t offset) {
  if (offset == 0) return "";
  if (offset > 0) return "+" + std::to_string(offset);
  return "-" + std::to_string(0 - static_cast<uint64_t>(offset));
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\0': out += "\\0"; break;
    default: out += c; break;
    }
  }
  return out + "\"";
}

std::string join_strings(const std::vector<std::string>& items, bool quote) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote ? quoted(items[i]) : items[i];
  }
  return out;
}

std::string join_numbers(const std::vector<uint32_t>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  return out;
}

std::string operand_list(const std::vector<Operand>& operands, bool call_lists) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i) out += ", ";
    const Operand& operand = operands[i];
    if (call_lists && operand.kind == Operand::Kind::Vector)
      out += "(" + operand_list(operand.elements, false) + ")";
    else
      out += print_operand(operand);
  }
  return out;
}

// ".param .align 8 .b8 name[16]", ".reg .pred %p<3>" (no terminator).
std::string print_variable(const Variable& variable) {
  std::string out;
  if (!variable.linkage.empty()) out += "." + variable.linkage + " ";
  out += "." + variable.space;
  if (!variable.attributes.empty()) {
    out += " .attribute(";
    for (size_t i = 0; i < variable.attributes.size(); ++i)
      out += (i ? ", ." : ".") + variable.attributes[i];
    out += ")";
  }
  if (variable.alignment) out += " .align " + std::to_string(variable.alignment);
  if (!variable.vector.empty()) out += " ." + variable.vector;
  out += " ." + variable.type;
  if (variable.ptr_attribute) {
    out += " .ptr";
    if (!variable.ptr_space.empty()) out += "." + variable.ptr_space;
    if (variable.ptr_alignment) out += ".align " + std::to_string(variable.ptr_alignment);
  }
  out += " " + variable.name;
  if (variable.parameterized_count >= 0)
    out += "<" + std::to_string(variable.parameterized_count) + ">";
  for (int64_t dim : variable.array_dims) out += dim < 0 ? "[]" : "[" + std::to_string(dim) + "]";
  if (!variable.initializer.empty()) {
    bool scalar = variable.array_dims.empty() && variable.initializer.size() == 1;
    std::string values = operand_list(variable.initializer, false);
    out += scalar ? " = " + values : " = {" + values + "}";
  }
  return out;
}

std::string print_parameter_list(const std::vector<Variable>& parameters, const std::string& indent) {
  if (parameters.empty()) return "()";
  std::string out = "(\n";
  for (size_t i = 0; i < parameters.size(); ++i)
    out += indent + print_variable(parameters[i]) + (i + 1 < parameters.size() ? ",\n" : "\n");
  return out + ")";
}

std::string print_inline_parameters(const std::vector<Variable>& parameters) {
  std::string out = "(";
  for (size_t i = 0; i < parameters.size(); ++i) out += (i ? ", " : "") + print_variable(parameters[i]);
  return out + ")";
}

void print_statements(const std::vector<Statement>& statements, const std::string& indent,
                      std::string& out) {
  for (const Statement& statement : statements) {
    switch (statement.kind) {
    case Statement::Kind::Instruction:
      out += indent + print_instruction(statement.instruction) + "\n";
      break;
    case Statement::Kind::Label:
      out += statement.label.name + ":\n";
      break;
    case Statement::Kind::Variable:
      out += indent + print_variable(statement.variable) + ";\n";
      break;
    case Statement::Kind::Block:
      out += indent + "{\n";
      print_statements(statement.block, indent + "\t", out);
      out += indent + "}\n";
      break;
    case Statement::Kind::Pragma:
      out += indent + ".pragma " + join_strings(statement.strings, true) + ";\n";
      break;
    case Statement::Kind::BranchTargets:
    case Statement::Kind::CallTargets:
      out += indent + statement.label.name + ": " +
             (statement.kind == Statement::Kind::BranchTargets ? ".branchtargets " : ".calltargets ") +
             join_strings(statement.strings, false) + ";\n";
      break;
    case Statement::Kind::CallPrototype:
      out += indent + statement.label.name + ": .callprototype ";
      if (!statement.proto_returns.empty())
        out += print_inline_parameters(statement.proto_returns) + " ";
      out += "_ " + print_inline_parameters(statement.proto_params) + ";\n";
      break;
    }
  }
}

void print_function(const Function& function, std::string& out) {
  if (!function.linkage.empty()) out += "." + function.linkage + " ";
  out += function.is_entry ? ".entry " : ".func ";
  if (!function.returns.empty()) out += print_inline_parameters(function.returns) + " ";
  out += function.name + print_parameter_list(function.params, "\t") + "\n";
  if (function.noreturn) out += ".noreturn\n";
  if (!function.maxntid.empty()) out += ".maxntid " + join_numbers(function.maxntid) + "\n";
  if (!function.reqntid.empty()) out += ".reqntid " + join_numbers(function.reqntid) + "\n";
  if (function.minnctapersm) out += ".minnctapersm " + std::to_string(function.minnctapersm) + "\n";
  if (function.maxnctapersm) out += ".maxnctapersm " + std::to_string(function.maxnctapersm) + "\n";
  if (function.maxnreg) out += ".maxnreg " + std::to_string(function.maxnreg) + "\n";
  if (function.explicitcluster) out += ".explicitcluster\n";
  if (!function.reqnctapercluster.empty())
    out += ".reqnctapercluster " + join_numbers(function.reqnctapercluster) + "\n";
  if (function.maxclusterrank)
    out += ".maxclusterrank " + std::to_string(function.maxclusterrank) + "\n";
  for (const std::string& pragma : function.pragmas) out += ".pragma " + quoted(pragma) + ";\n";
  if (!function.has_body) {
    out += ";\n\n";
    return;
  }
  out += "{\n";
  print_statements(function.body, "\t", out);
  out += "}\n\n";
}

}  // namespace

std::string print_operand(const Operand& operand) {
  switch (operand.kind) {
  case Operand::Kind::Register: {
    std::string out = operand.negated ? "!" + operand.name : operand.name;
    if (operand.component) out += std::string(".") + operand.component;
    if (!operand.pair.empty()) out += "|" + operand.pair;
    return out;
  }
  case Operand::Kind::IntegerImmediate:
    return std::to_string(operand.integer);
  case Operand::Kind::FloatImmediate:
    return operand.is_double ? "0d" + hex_bits(static_cast<uint64_t>(operand.integer), 16)
                             : "0f" + hex_bits(static_cast<uint64_t>(operand.integer) & 0xFFFFFFFFu, 8);
  case Operand::Kind::Symbol: {
    std::string out = operand.negated ? "!" : "";
    out += operand.generic_address ? "generic(" + operand.name + ")" : operand.name;
    out += offset_text(operand.integer);
    if (!operand.pair.empty()) out += "|" + operand.pair;
    return out;
  }
  case Operand::Kind::Address: {
    std::string out = "[";
    out += operand.name.empty() ? std::to_string(static_cast<uint64_t>(operand.integer))
                                : operand.name + offset_text(operand.integer);
    for (const Operand& element : operand.elements) out += ", " + print_operand(element);
    return out + "]";
  }
  case Operand::Kind::Vector:
    return "{" + operand_list(operand.elements, false) + "}";
  case Operand::Kind::Sink:
    return "_";
  }
  return "<bad operand>";
}

std::string print_instruction(const Instruction& instruction) {
  std::string out;
  if (instruction.guard)
    out += std::string(instruction.guard->negated ? "@!" : "@") + instruction.guard->predicate + " ";
  out += mnemonic_of(instruction.opcode);
  for (const std::string& modifier : instruction.modifiers) out += "." + modifier;
  if (!instruction.operands.empty())
    out += " " + operand_list(instruction.operands, instruction.opcode == Opcode::Call);
  return out + ";";
}

std::string print_module(const Module& module) {
  std::string out;
  out += ".version " + std::to_string(module.version_major) + "." +
         std::to_string(module.version_minor) + "\n";
  if (!module.targets.empty()) out += ".target " + join_strings(module.targets, false) + "\n";
  out += ".address_size " + std::to_string(module.address_size) + "\n\n";
  for (const std::string& pragma : module.pragmas) out += ".pragma " + quoted(pragma) + ";\n";
  // Variables first: every function may then refer to every variable.
  for (const Variable& global : module.globals) out += print_variable(global) + ";\n";
  if (!module.globals.empty()) out += "\n";
  for (const Function& function : module.functions) print_function(function, out);
  for (const auto& [alias, aliasee] : module.aliases) out += ".alias " + alias + ", " + aliasee + ";\n";
  return out;
}

}  // namespace ptx
