// The decoded form as text: each operation's name and operands, for debugging the decoder.
#include <string>

#include "exec/program/program.h"

namespace exec {

const char *op_name(Op op) {
  switch (op) {
#define EXEC_OP(name, key, type_a, type_b, handler)                                                \
  case Op::name:                                                                                   \
    return #name;
#include "exec/program/ops.def"
#undef EXEC_OP
  }
  return "?";
}

std::string print_program(const Program &program) {
  std::string out;
  auto operand = [&](uint32_t s) {
    if (s == kNoSlot)
      return std::string("-");
    if (is_immediate(s))
      return "#" + std::to_string(program.constants[s & ~kImmediateBit]);
    return "%" + std::to_string(s);
  };
  for (size_t pc = 0; pc < program.code.size(); ++pc) {
    const Instr &i = program.code[pc];
    out += "  " + std::to_string(pc) + ": ";
    if (i.guard != kNoSlot)
      out += std::string(i.guard_negated ? "@!" : "@") + operand(i.guard) + " ";
    out += op_name(i.op);
    out += " d=" + operand(i.d) + " d2=" + operand(i.d2) + " a=" + operand(i.a) +
           " b=" + operand(i.b) + " c=" + operand(i.c);
    if (i.count > 1 || i.v[0] != kSinkSlot) {
      out += " v={";
      for (uint32_t k = 0; k < i.count; ++k) {
        if (k > 0)
          out += ",";
        out += operand(i.v[k]);
      }
      out += "}";
    }
    if (i.offset != 0)
      out += " offset=" + std::to_string(i.offset);
    if (i.target != 0)
      out += " target=" + std::to_string(i.target);
    out += "\n";
  }
  for (const Function &function : program.functions)
    out += "  function " + function.name + " at " + std::to_string(function.entry) + ", frame " +
           std::to_string(function.frame_bytes) + " bytes\n";
  return out;
}

} // namespace exec
