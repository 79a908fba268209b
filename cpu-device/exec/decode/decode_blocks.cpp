// What the decoder adds once every body is decoded, for the engines that compile: the basic
// blocks of the kernel and of each function, and each instruction's defs and uses.
#include "exec/decode/decoder.h"
#include "exec/program/forms.h"

namespace exec::detail {

void Decoder::find_blocks() {
  const uint32_t size = static_cast<uint32_t>(program_.code.size());
  // The bodies lie one after another: the kernel's from 0, then each function's from its entry.
  std::vector<uint32_t> starts = {0};
  for (const Function &function : program_.functions)
    starts.push_back(function.entry);
  std::vector<bool> leader(size + 1, false);
  for (size_t body = 0; body < starts.size(); ++body) {
    const uint32_t begin = starts[body];
    const uint32_t end = body + 1 < starts.size() ? starts[body + 1] : size;
    leader[begin] = true;
    for (uint32_t pc = begin; pc < end; ++pc) {
      const Instr &instr = program_.code[pc];
      const bool ends_block = instr.op == Op::Bra || instr.op == Op::Exit ||
                              instr.op == Op::Ret || instr.op == Op::Trap;
      if (instr.op == Op::Bra && instr.target < size)
        leader[instr.target] = true;
      if (ends_block)
        leader[pc + 1] = true;
    }
  }
  for (size_t body = 0; body < starts.size(); ++body) {
    const uint32_t begin = starts[body];
    const uint32_t end = body + 1 < starts.size() ? starts[body + 1] : size;
    const uint32_t first_block = static_cast<uint32_t>(program_.blocks.size());
    for (uint32_t pc = begin; pc < end;) {
      uint32_t next = pc + 1;
      while (next < end && !leader[next])
        ++next;
      program_.blocks.push_back({pc, next - pc});
      pc = next;
    }
    const uint32_t count = static_cast<uint32_t>(program_.blocks.size()) - first_block;
    if (body == 0) {
      program_.kernel_block_count = count;
    } else {
      program_.functions[body - 1].first_block = first_block;
      program_.functions[body - 1].block_count = count;
    }
  }
}

void Decoder::collect_all_operands() {
  std::vector<uint32_t> defs, uses;
  program_.operand_ranges.reserve(program_.code.size());
  for (const Instr &instr : program_.code) {
    defs.clear();
    uses.clear();
    collect_operands(program_, instr, defs, uses);
    Program::OperandRange range;
    range.first = static_cast<uint32_t>(program_.operand_slots.size());
    range.defs = static_cast<uint16_t>(defs.size());
    range.uses = static_cast<uint16_t>(uses.size());
    program_.operand_slots.insert(program_.operand_slots.end(), defs.begin(), defs.end());
    program_.operand_slots.insert(program_.operand_slots.end(), uses.begin(), uses.end());
    program_.operand_ranges.push_back(range);
  }
}

} // namespace exec::detail
