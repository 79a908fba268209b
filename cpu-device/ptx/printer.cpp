// Prints the module form of module.h back as PTX text that parses to the same module.
#include "ptx/printer.h"

#include <cstdio>

namespace ptx {
namespace {

// Appends every part to `out`; building text in place keeps the printer free of temporaries.
template <typename... Parts> void append(std::string &out, const Parts &...parts) {
  (out += ... += parts);
}

std::string hex_bits(uint64_t bits, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(bits));
  return buffer;
}

// "+8", "-4", "" for 0; the negative case goes through uint64_t so INT64_MIN survives.
std::string offset_text(int64_t offset) {
  if (offset == 0)
    return "";
  std::string out(1, offset > 0 ? '+' : '-');
  out += offset > 0 ? std::to_string(offset) : std::to_string(0 - static_cast<uint64_t>(offset));
  return out;
}

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      out += c;
      break;
    }
  }
  out += "\"";
  return out;
}

std::string join_strings(const std::vector<std::string> &items, bool quote) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ", ";
    out += quote ? quoted(items[i]) : items[i];
  }
  return out;
}

std::string join_numbers(const std::vector<uint32_t> &numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i)
    append(out, i ? ", " : "", std::to_string(numbers[i]));
  return out;
}

std::string operand_list(const std::vector<Operand> &operands, bool call_lists) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i)
      out += ", ";
    const Operand &operand = operands[i];
    if (call_lists && operand.kind == Operand::Kind::Vector)
      append(out, "(", operand_list(operand.elements, false), ")");
    else
      out += print_operand(operand);
  }
  return out;
}

// ".param .align 8 .b8 name[16]", ".reg .pred %p<3>" (no terminator).
std::string print_variable(const Variable &variable) {
  std::string out;
  if (!variable.linkage.empty())
    append(out, ".", variable.linkage, " ");
  append(out, ".", variable.space);
  if (!variable.attributes.empty()) {
    out += " .attribute(";
    for (size_t i = 0; i < variable.attributes.size(); ++i)
      append(out, i ? ", ." : ".", variable.attributes[i]);
    out += ")";
  }
  if (variable.alignment)
    append(out, " .align ", std::to_string(variable.alignment));
  if (!variable.vector.empty())
    append(out, " .", variable.vector);
  append(out, " .", variable.type);
  if (variable.ptr_attribute) {
    out += " .ptr";
    if (!variable.ptr_space.empty())
      append(out, ".", variable.ptr_space);
    if (variable.ptr_alignment)
      append(out, ".align ", std::to_string(variable.ptr_alignment));
  }
  append(out, " ", variable.name);
  if (variable.parameterized_count >= 0)
    append(out, "<", std::to_string(variable.parameterized_count), ">");
  for (int64_t dim : variable.array_dims) {
    out += '[';
    if (dim >= 0)
      out += std::to_string(dim);
    out += ']';
  }
  if (!variable.initializer.empty()) {
    bool scalar = variable.array_dims.empty() && variable.initializer.size() == 1;
    std::string values = operand_list(variable.initializer, false);
    if (scalar)
      append(out, " = ", values);
    else
      append(out, " = {", values, "}");
  }
  return out;
}

std::string print_parameter_list(const std::vector<Variable> &parameters,
                                 const std::string &indent) {
  if (parameters.empty())
    return "()";
  std::string out = "(\n";
  for (size_t i = 0; i < parameters.size(); ++i)
    append(out, indent, print_variable(parameters[i]), i + 1 < parameters.size() ? ",\n" : "\n");
  out += ")";
  return out;
}

std::string print_inline_parameters(const std::vector<Variable> &parameters) {
  std::string out = "(";
  for (size_t i = 0; i < parameters.size(); ++i)
    append(out, i ? ", " : "", print_variable(parameters[i]));
  out += ")";
  return out;
}

void print_statements(const std::vector<Statement> &statements, const std::string &indent,
                      std::string &out) {
  for (const Statement &statement : statements) {
    switch (statement.kind) {
    case Statement::Kind::Instruction:
      append(out, indent, print_instruction(statement.instruction), "\n");
      break;
    case Statement::Kind::Label:
      append(out, statement.label->name, ":\n");
      break;
    case Statement::Kind::Variable:
      append(out, indent, print_variable(statement.variable), ";\n");
      break;
    case Statement::Kind::Block:
      append(out, indent, "{\n");
      print_statements(statement.block, indent + '\t', out);
      append(out, indent, "}\n");
      break;
    case Statement::Kind::Pragma:
      append(out, indent, ".pragma ", join_strings(statement.strings, true), ";\n");
      break;
    case Statement::Kind::BranchTargets:
    case Statement::Kind::CallTargets:
      append(out, indent, statement.label->name, ": ",
             statement.kind == Statement::Kind::BranchTargets ? ".branchtargets " : ".calltargets ",
             join_strings(statement.strings, false), ";\n");
      break;
    case Statement::Kind::CallPrototype:
      append(out, indent, statement.label->name, ": .callprototype ");
      if (!statement.proto_returns->empty())
        append(out, print_inline_parameters(statement.proto_returns), " ");
      append(out, "_ ", print_inline_parameters(statement.proto_params), ";\n");
      break;
    }
  }
}

void print_function(const Function &function, std::string &out) {
  if (!function.linkage.empty())
    append(out, ".", function.linkage, " ");
  out += function.is_entry ? ".entry " : ".func ";
  if (!function.returns.empty())
    append(out, print_inline_parameters(function.returns), " ");
  append(out, function.name, print_parameter_list(function.params, "\t"), "\n");
  if (function.noreturn)
    out += ".noreturn\n";
  if (!function.maxntid.empty())
    append(out, ".maxntid ", join_numbers(function.maxntid), "\n");
  if (!function.reqntid.empty())
    append(out, ".reqntid ", join_numbers(function.reqntid), "\n");
  if (function.minnctapersm)
    append(out, ".minnctapersm ", std::to_string(function.minnctapersm), "\n");
  if (function.maxnctapersm)
    append(out, ".maxnctapersm ", std::to_string(function.maxnctapersm), "\n");
  if (function.maxnreg)
    append(out, ".maxnreg ", std::to_string(function.maxnreg), "\n");
  if (function.explicitcluster)
    out += ".explicitcluster\n";
  if (!function.reqnctapercluster.empty())
    append(out, ".reqnctapercluster ", join_numbers(function.reqnctapercluster), "\n");
  if (function.maxclusterrank)
    append(out, ".maxclusterrank ", std::to_string(function.maxclusterrank), "\n");
  for (const std::string &pragma : function.pragmas)
    append(out, ".pragma ", quoted(pragma), ";\n");
  if (!function.has_body) {
    out += ";\n\n";
    return;
  }
  out += "{\n";
  print_statements(function.body, "\t", out);
  out += "}\n\n";
}

} // namespace

std::string print_operand(const Operand &operand) {
  switch (operand.kind) {
  case Operand::Kind::Register: {
    std::string out = operand.negated ? "!" : "";
    out += operand.name;
    if (operand.component)
      append(out, ".", operand.component);
    if (!operand.pair->empty())
      append(out, "|", *operand.pair);
    return out;
  }
  case Operand::Kind::IntegerImmediate:
    return std::to_string(operand.integer);
  case Operand::Kind::FloatImmediate: {
    uint64_t bits = static_cast<uint64_t>(operand.integer);
    std::string out = operand.is_double ? "0d" : "0f";
    out += operand.is_double ? hex_bits(bits, 16) : hex_bits(bits & 0xFFFFFFFFu, 8);
    return out;
  }
  case Operand::Kind::Symbol: {
    std::string out = operand.negated ? "!" : "";
    if (operand.generic_address)
      append(out, "generic(", operand.name, ")");
    else
      out += operand.name;
    out += offset_text(operand.integer);
    if (!operand.pair->empty())
      append(out, "|", *operand.pair);
    return out;
  }
  case Operand::Kind::Address: {
    std::string out = "[";
    if (operand.name.empty())
      out += std::to_string(static_cast<uint64_t>(operand.integer));
    else
      append(out, operand.name, offset_text(operand.integer));
    for (const Operand &element : operand.elements)
      append(out, ", ", print_operand(element));
    out += "]";
    return out;
  }
  case Operand::Kind::Vector: {
    std::string out = "{";
    append(out, operand_list(operand.elements, false), "}");
    return out;
  }
  case Operand::Kind::Sink:
    return "_";
  }
  return "<bad operand>";
}

std::string print_instruction(const Instruction &instruction) {
  std::string out;
  if (instruction.guard)
    append(out, instruction.guard->negated ? "@!" : "@", instruction.guard->predicate, " ");
  out += mnemonic_of(instruction.opcode);
  for (const std::string &modifier : instruction.modifiers)
    append(out, ".", modifier);
  if (!instruction.operands.empty())
    append(out, " ", operand_list(instruction.operands, instruction.opcode == Opcode::Call));
  out += ";";
  return out;
}

std::string print_module(const Module &module) {
  std::string out;
  append(out, ".version ", std::to_string(module.version_major), ".",
         std::to_string(module.version_minor), "\n");
  if (!module.targets.empty())
    append(out, ".target ", join_strings(module.targets, false), "\n");
  append(out, ".address_size ", std::to_string(module.address_size), "\n\n");
  for (const std::string &pragma : module.pragmas)
    append(out, ".pragma ", quoted(pragma), ";\n");
  // Variables first: every function may then refer to every variable.
  for (const Variable &global : module.globals)
    append(out, print_variable(global), ";\n");
  if (!module.globals.empty())
    out += "\n";
  for (const Function &function : module.functions)
    print_function(function, out);
  for (const auto &[alias, aliasee] : module.aliases)
    append(out, ".alias ", alias, ", ", aliasee, ";\n");
  return out;
}

} // namespace ptx
