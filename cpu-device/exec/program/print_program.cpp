// The decoded form as text: every field of a Program, for debugging the decoder and for the
// engines' tests.
#include <string>

#include "exec/program/forms.h"
#include "exec/program/matrix.h"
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

namespace {

const char *type_name(ValueType type) {
  switch (type) {
  case ValueType::None:
    return "-";
  case ValueType::Pred:
    return "pred";
  case ValueType::B8:
    return "b8";
  case ValueType::B16:
    return "b16";
  case ValueType::B32:
    return "b32";
  case ValueType::B64:
    return "b64";
  case ValueType::U8:
    return "u8";
  case ValueType::U16:
    return "u16";
  case ValueType::U32:
    return "u32";
  case ValueType::U64:
    return "u64";
  case ValueType::S8:
    return "s8";
  case ValueType::S16:
    return "s16";
  case ValueType::S32:
    return "s32";
  case ValueType::S64:
    return "s64";
  case ValueType::F16:
    return "f16";
  case ValueType::F32:
    return "f32";
  case ValueType::F64:
    return "f64";
  case ValueType::BF16:
    return "bf16";
  case ValueType::F16X2:
    return "f16x2";
  case ValueType::BF16X2:
    return "bf16x2";
  }
  return "?";
}

std::string list(const std::vector<uint32_t> &values) {
  std::string out = "[";
  for (size_t k = 0; k < values.size(); ++k)
    out += (k ? "," : "") + std::to_string(values[k]);
  return out + "]";
}

// Instr::mode as its form reads it.
std::string mode_text(ModeKind kind, uint8_t mode) {
  switch (kind) {
  case ModeKind::None:
    return "";
  case ModeKind::Bits:
  case ModeKind::Lut:
  case ModeKind::Order:
    return std::to_string(mode);
  case ModeKind::Matrix: // the shape, and the layout and operand bits
    return std::string(name_of(static_cast<MatrixShape>(mode & kMatrixShapeBits))) + "+" +
           std::to_string(mode & ~kMatrixShapeBits);
  case ModeKind::Property:
    return std::string(name_of(static_cast<Property>(mode)));
  case ModeKind::Prmt:
    return std::string(name_of(static_cast<PrmtMode>(mode)));
  case ModeKind::Atomic:
    return std::string(name_of(static_cast<Atomic>(mode)));
  case ModeKind::Shuffle:
    return std::string(name_of(static_cast<Shuffle>(mode)));
  case ModeKind::Vote:
    return std::string(name_of(static_cast<Vote>(mode)));
  case ModeKind::Space:
    return std::string(name_of(static_cast<Space>(mode)));
  case ModeKind::Timer:
    return std::string(name_of(static_cast<Timer>(mode)));
  }
  return "?";
}

} // namespace

std::string print_program(const Program &program) {
  std::string out;
  auto operand = [&](uint32_t s) {
    if (s == kNoSlot)
      return std::string("-");
    if (is_immediate(s)) {
      const uint32_t index = s & ~kImmediateBit;
      return index < program.constants.size() ? "#" + std::to_string(program.constants[index])
                                              : std::string("#?");
    }
    return "%" + std::to_string(s);
  };
  auto slots = [&](std::span<const uint32_t> values) {
    std::string text;
    for (uint32_t s : values)
      text += " %" + std::to_string(s);
    return text;
  };

  out += "program: " + std::to_string(program.code.size()) + " instructions, " +
         std::to_string(program.slot_count) + " slots, local " +
         std::to_string(program.local_bytes) + " bytes, static stack " +
         std::to_string(program.static_stack_bytes) + " bytes" +
         (program.uses_barrier ? ", barriers" : "") + (program.has_calls ? ", calls" : "") +
         (program.uses_module_variables ? ", module variables" : "") + "\n";
  out += "slots:";
  for (size_t s = 0; s < program.slot_types.size(); ++s)
    out += " %" + std::to_string(s) + ":" + type_name(program.slot_types[s]);
  out += "\n";
  for (const Program::SpecialSlot &special : program.specials)
    out += "special " + std::string(name_of(special.which)) + " in %" +
           std::to_string(special.slot) + "\n";
  if (!program.constants.empty()) {
    out += "constants:";
    for (size_t k = 0; k < program.constants.size(); ++k)
      out += " #" + std::to_string(k) + "=" + std::to_string(program.constants[k]);
    out += "\n";
  }
  if (!program.fragment_slots.empty())
    out += "fragment slots: " + list(program.fragment_slots) + "\n";
  for (size_t k = 0; k < program.functions.size(); ++k) {
    const Function &f = program.functions[k];
    out += "function " + std::to_string(k) + " " + f.name + ": entry " +
           std::to_string(f.entry) + ", blocks " + std::to_string(f.first_block) + "+" +
           std::to_string(f.block_count) + ", frame " + std::to_string(f.frame_bytes) +
           " bytes, params at " + list(f.param_offsets) + " sizes " + list(f.param_sizes) +
           ", results at " + list(f.return_offsets) + " sizes " + list(f.return_sizes) +
           ", saved slots " + std::to_string(f.saved_first_slot) + "+" +
           std::to_string(f.saved_slot_count) + "\n";
  }
  for (size_t k = 0; k < program.call_sites.size(); ++k) {
    const CallSite &site = program.call_sites[k];
    out += "call site " + std::to_string(k) + ": callee " + std::to_string(site.callee) +
           ", builtin " + std::to_string(static_cast<int>(site.builtin)) + ", caller frame " +
           std::to_string(site.caller_frame_bytes) + " bytes, arguments at " +
           list(site.argument_offsets) + " sizes " + list(site.argument_sizes) +
           ", results at " + list(site.result_offsets) + " sizes " + list(site.result_sizes) +
           "\n";
  }
  if (!program.function_by_module_index.empty()) {
    out += "functions by module index:";
    for (int32_t index : program.function_by_module_index)
      out += " " + std::to_string(index);
    out += "\n";
  }

  size_t block = 0;
  for (size_t pc = 0; pc < program.code.size(); ++pc) {
    while (block < program.blocks.size() && program.blocks[block].first == pc) {
      const Block &b = program.blocks[block];
      out += "block " + std::to_string(block) + " at " + std::to_string(b.first) + ", " +
             std::to_string(b.length) + " instructions" +
             (block < program.kernel_block_count ? " (kernel)" : "") + "\n";
      ++block;
    }
    const Instr &i = program.code[pc];
    const Form &form = form_of(i.op);
    out += "  " + std::to_string(pc) + ": ";
    if (i.guard != kNoSlot)
      out += std::string(i.guard_negated ? "@!" : "@") + operand(i.guard) + " ";
    out += op_name(i.op);
    out += std::string(" [") + std::string(word_of(form.family)) + " " + std::string(form.key) +
           "]";
    const uint32_t f = form.operands;
    if (f & operand::D)
      out += " d=" + operand(i.d);
    if (f & operand::D2)
      out += " d2=" + operand(i.d2);
    if (f & (operand::A | operand::Addr))
      out += " a=" + operand(i.a);
    if (f & operand::B)
      out += " b=" + operand(i.b);
    if (f & operand::C)
      out += " c=" + operand(i.c);
    if (f & operand::E)
      out += " e=" + operand(i.e);
    if (f & (operand::VDef | operand::VUse)) {
      out += " v={";
      for (uint32_t k = 0; k < i.count && k < 4; ++k)
        out += (k ? "," : "") + operand(i.v[k]);
      out += "}";
    }
    if (i.count != 1)
      out += " count=" + std::to_string(i.count);
    if ((f & operand::Addr) || i.offset != 0)
      out += " offset=" + std::to_string(i.offset);
    if (i.narrow_address)
      out += " narrow";
    if ((f & (operand::Branch | operand::Site | operand::FragD | operand::FragU |
              operand::FragMma | operand::TexArgs)) ||
        i.target != 0)
      out += " target=" + std::to_string(i.target);
    if (i.round != Round::None)
      out += " round=" + std::string(word_of(i.round));
    if (i.saturate)
      out += " sat";
    if (i.ftz)
      out += " ftz";
    if ((form.modifiers & modifier::Cmp) || i.compare != Compare::Eq)
      out += " compare=" + std::string(word_of(i.compare));
    if (i.combine != Combine::None)
      out += " combine=" + std::string(word_of(i.combine));
    if (i.negate_c)
      out += " !c";
    if (form.mode != ModeKind::None || i.mode != 0)
      out += " mode=" + (form.mode == ModeKind::None ? std::to_string(i.mode)
                                                     : mode_text(form.mode, i.mode));
    if (pc < program.operand_ranges.size())
      out += " | defs" + slots(program.defs(static_cast<uint32_t>(pc))) + " | uses" +
             slots(program.uses(static_cast<uint32_t>(pc)));
    if (pc < program.line.size())
      out += " | line " + std::to_string(program.line[pc]);
    if (pc < program.text.size())
      out += " | " + program.text[pc];
    out += "\n";
  }
  return out;
}

} // namespace exec
