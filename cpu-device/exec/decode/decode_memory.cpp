// The decoder's memory half: loads, stores and atomics, their state spaces and orderings, and
// the addresses they take.
#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

// atom{.sem}{.scope}{.space}.op.type d, [a], b{, c} and red{.sem}{.scope}{.space}.op.type [a], b.
bool Decoder::decode_atomic(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const bool returns = in.opcode == ptx::Opcode::Atom;
  const std::string mnemonic = returns ? "atom" : "red";
  m.take_first_of({"relaxed", "acquire", "release", "acq_rel"}); // every atomic is seq_cst here
  m.take_first_of({"cta", "gpu", "sys", "cluster"});
  m.take("noftz");
  m.take("L2::cache_hint");
  auto space_word = m.take_first_of({"global", "shared", "shared::cta"});
  auto operation = m.take_enum<Atomic>();
  if (!operation)
    return invalid(mnemonic + " needs an operation");
  if (m.types.size() != 1)
    return invalid(mnemonic + " needs exactly one type");
  const ValueType type = m.types[0];
  const std::string operation_word(word_of(*operation));
  const bool is_cas = *operation == Atomic::Cas, is_float_type = is_float(type);
  out.mode = static_cast<uint8_t>(*operation);
  if (is_float_type) {
    if (*operation != Atomic::Add && !(type == ValueType::F32 && *operation == Atomic::Exch))
      return invalid(mnemonic + "." + operation_word + " does not take ." + in.modifiers.back());
    if (*operation == Atomic::Add)
      out.mode = static_cast<uint8_t>(
          type == ValueType::F16 || type == ValueType::F16X2     ? Atomic::HalfAdd
          : type == ValueType::BF16 || type == ValueType::BF16X2 ? Atomic::BHalfAdd
                                                                 : Atomic::FloatAdd);
  } else if (type_bytes(type) == 2 && !is_cas && *operation != Atomic::Exch) {
    return invalid(mnemonic + " on 16 bits is cas or exch only");
  } else if ((*operation == Atomic::Inc || *operation == Atomic::Dec) && type != ValueType::U32) {
    return invalid(mnemonic + "." + operation_word + " takes .u32");
  } else if (type_bytes(type) < 2 || type == ValueType::Pred) {
    return invalid(mnemonic + " does not take ." + in.modifiers.back());
  }
  if (is_cas && !returns)
    return invalid("red has no cas");
  const auto &ops = in.operands;
  const size_t expected = (returns ? 1 : 0) + 2 + (is_cas ? 1 : 0);
  if (ops.size() != expected)
    return invalid(mnemonic + " takes " + std::to_string(expected) + " operands");
  size_t k = 0;
  if (returns) {
    auto d = destination(ops[k++], false);
    if (!d)
      return false;
    out.d = *d;
  }
  Space space = !space_word               ? Space::Generic
                : *space_word == "global" ? Space::Global
                                          : Space::Shared;
  const ptx::Operand &address = ops[k++];
  if (address.kind != ptx::Operand::Kind::Address)
    return invalid(mnemonic + " needs an address in [ ]");
  auto b = source(ops[k++], false, type);
  if (!b)
    return false;
  out.b = *b;
  if (is_cas) {
    auto c = source(ops[k], false, type);
    if (!c)
      return false;
    out.c = *c;
  }
  if (!decode_address(address, space, type_bytes(type), out))
    return false;
  if (space == Space::Local || space == Space::Param)
    return invalid(mnemonic + " works on global and shared memory");
  const std::string_view key = keys::key_of(returns ? keys::kAtom : keys::kRed, space);
  // Signed min and max compare as signed; every other operation is the same on the bits.
  ValueType row = type;
  if (!is_float_type && (*operation == Atomic::Min || *operation == Atomic::Max) &&
      is_signed(type))
    row = type_bytes(type) == 8 ? ValueType::S64 : ValueType::S32;
  else if (!is_float_type)
    row = type_bytes(type) == 8   ? ValueType::B64
          : type_bytes(type) == 4 ? ValueType::B32
                                  : ValueType::B16;
  return select(key, row, ValueType::None, out);
}

bool Decoder::decode_memory(const ptx::Instruction &in, Modifiers &m, Instr &out, bool is_store) {
  const std::string mnemonic = is_store ? "st" : "ld";
  const auto &ops = in.operands;
  if (m.take("mmio"))
    return unsupported(mnemonic + ".mmio is not supported");
  if (auto order = m.take_first_of({"relaxed", "acquire", "release"})) {
    if ((*order == "acquire" && is_store) || (*order == "release" && !is_store))
      return invalid(mnemonic + "." + *order + " is not an ordering a " +
                     (is_store ? "store" : "load") + " can have");
    out.mode = *order == "relaxed" ? kOrderRelaxed : kOrderAcquireRelease;
    if (!m.take_first_of({"cta", "gpu", "sys", "cluster"}))
      return invalid(mnemonic + "." + *order + " needs a scope");
  } else if (m.take("volatile")) {
    out.mode = kOrderRelaxed;
  }
  m.take("weak");
  // Cache operators and eviction hints change nothing here.
  while (m.take_first_of({"ca", "cg", "cs", "lu", "cv", "wb", "wt", "nc", "L1::evict_normal",
                          "L1::evict_unchanged", "L1::evict_first", "L1::evict_last",
                          "L1::no_allocate", "L2::evict_normal", "L2::evict_first",
                          "L2::evict_last", "L2::64B", "L2::128B", "L2::256B"})) {
  }
  if (m.take("L2::cache_hint"))
    return unsupported(mnemonic + " with a cache policy operand is not supported yet");
  auto space_word = m.take_first_of({"global", "shared", "shared::cta", "local", "param",
                                     "param::entry", "param::func", "const", "shared::cluster"});
  Space space = Space::Generic;
  if (space_word) {
    if (*space_word == "global")
      space = Space::Global;
    else if (*space_word == "shared" || *space_word == "shared::cta")
      space = Space::Shared;
    else if (*space_word == "local")
      space = Space::Local;
    else if (*space_word == "param" || *space_word == "param::entry" ||
             *space_word == "param::func")
      space = Space::Param;
    else if (*space_word == "const" && !is_store)
      space = Space::Global; // constant memory is device memory the kernel only reads
    else
      return unsupported(mnemonic + "." + *space_word + " is not supported yet");
  }
  auto vector = m.take_first_of({"v2", "v4", "v8"});
  out.count = !vector ? 1 : *vector == "v2" ? 2 : *vector == "v4" ? 4 : 8;
  if (out.count == 8)
    return unsupported(mnemonic + ".v8 is not supported yet");
  if (m.types.size() != 1)
    return invalid(mnemonic + " needs exactly one type");
  ValueType type = m.types[0];
  if (type == ValueType::Pred)
    return invalid(mnemonic + " cannot move predicates");
  if (ops.size() != 2)
    return invalid(mnemonic + " takes 2 operands");

  const ptx::Operand &data = ops[is_store ? 1 : 0];
  const ptx::Operand &address = ops[is_store ? 0 : 1];
  if (address.kind != ptx::Operand::Kind::Address)
    return invalid(mnemonic + " needs an address in [ ]");
  std::vector<const ptx::Operand *> elements;
  if (data.kind == ptx::Operand::Kind::Vector)
    for (const ptx::Operand &element : data.elements)
      elements.push_back(&element);
  else
    elements.push_back(&data);
  if (elements.size() != out.count)
    return invalid(mnemonic + " moves " + std::to_string(out.count) + " elements, not " +
                   std::to_string(elements.size()));
  for (uint32_t k = 0; k < out.count; ++k) {
    auto slot = is_store ? source(*elements[k], false, type) : destination(*elements[k], false);
    if (!slot)
      return false;
    out.v[k] = *slot;
  }
  if (!decode_address(address, space, type_bytes(type) * out.count, out))
    return false;
  const std::string_view key = keys::key_of(is_store ? keys::kStore : keys::kLoad, space);
  if (is_store && space == Space::Param)
    return invalid("st.param writes only the .param variables of a call");
  return select(key, type, ValueType::None, out);
}

// [reg], [reg+imm], [symbol+imm] or [imm]: a base (an immediate 0 when there is no register, the
// frame base for frame variables) and a constant offset with the symbol's offset folded in.
// Parameters of functions and of calls live in the lane's frame: their accesses are local.
bool Decoder::decode_address(const ptx::Operand &operand, Space &space, uint32_t access_bytes,
                             Instr &out) {
  out.a = constant(0);
  out.offset = operand.integer;
  if (space == Space::Param && body_->index >= 0)
    space = Space::Local; // in a function, .param is its frame
  if (operand.name.empty()) {
  } else if (const Register *reg = find_register(operand.name); reg != nullptr) {
    if (reg->type == ValueType::Pred)
      return invalid("predicate " + operand.name + " used as an address");
    out.a = reg->slot;
    out.narrow_address = reg->bytes < 8;
  } else if (auto symbol = find_symbol(operand.name)) {
    switch (symbol->kind) {
    case SymbolKind::KernelParam:
      if (space != Space::Param)
        return space == Space::Generic
                   ? unsupported("generic access to kernel parameter " + operand.name +
                                 " is not supported yet")
                   : invalid("parameter " + operand.name + " is not in the space accessed");
      break;
    case SymbolKind::Frame:
      if (space == Space::Param)
        space = Space::Local;
      if (space != Space::Local)
        return space == Space::Generic
                   ? unsupported("generic access to variable " + operand.name +
                                 " is not supported yet; convert its address with cvta")
                   : invalid("variable " + operand.name + " is not in the space accessed");
      out.a = kFrameSlot;
      break;
    case SymbolKind::Shared:
      if (space != Space::Shared)
        return space == Space::Generic
                   ? unsupported("generic access to variable " + operand.name +
                                 " is not supported yet; convert its address with cvta")
                   : invalid("variable " + operand.name + " is not in the space accessed");
      break;
    case SymbolKind::Function:
      return invalid("function " + operand.name + " used as a data address");
    case SymbolKind::Global:
      if (space != Space::Global && space != Space::Generic)
        return invalid("variable " + operand.name + " is not in the space accessed");
      program_.uses_module_variables = true;
      break;
    }
    out.offset += static_cast<int64_t>(symbol->offset);
  } else if (operand.name.starts_with("%")) {
    return invalid("unknown register " + operand.name);
  } else {
    return unsupported("access to " + operand.name +
                       ", which is no variable of this module (extern variables of other "
                       "modules are not supported)");
  }
  if (space == Space::Param && is_immediate(out.a) &&
      (out.offset < 0 || uint64_t(out.offset) + access_bytes > kernel_.param_bytes))
    return invalid("access of " + std::to_string(access_bytes) + " bytes at offset " +
                   std::to_string(out.offset) + " lies outside the " +
                   std::to_string(kernel_.param_bytes) + "-byte parameter block");
  return true;
}

} // namespace exec::detail
