// The decoder's integer forms beyond one value a register: add, sub, min and max on pairs of
// 16-bit integers (.u16x2, .s16x2 in a .b32 register), and min and max with .relu.
#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

bool Decoder::decode_packed(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  const bool min_or_max = in.opcode == ptx::Opcode::Min || in.opcode == ptx::Opcode::Max;
  const bool relu = m.take("relu");
  const std::optional<std::string> pair = m.take_first_of({"u16x2", "s16x2"});
  if (relu && !min_or_max)
    return invalid(".relu applies to min and max only");
  if (pair ? !m.types.empty() : m.types.size() != 1)
    return invalid(mnemonic + " needs exactly one type");
  if (relu && (pair ? *pair != "s16x2" : m.types[0] != ValueType::S32))
    return invalid(mnemonic + ".relu takes .s32 or .s16x2");
  out.mode = relu ? 1 : 0;
  if (!bind_value_operands(in, 2, pair ? ValueType::B32 : ValueType::S32, out))
    return false;
  if (pair)
    return select(mnemonic + "." + *pair, ValueType::None, ValueType::None, out);
  return select(mnemonic + ".relu", ValueType::S32, ValueType::None, out);
}

} // namespace exec::detail
