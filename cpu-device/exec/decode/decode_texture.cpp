// The decoder of the texture instructions (tex, tld4, txq): geometry, types, the handle and the
// coordinate vector checked and bound.
#include "exec/decode/decoder.h"
#include "exec/program/texture.h"

namespace exec::detail {

bool Decoder::decode_texture(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const auto &ops = in.operands;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));

  // [handle] or [handle, {coordinates}]: the handle a 64-bit register; unified mode only.
  auto handle = [&](const ptx::Operand &operand) {
    if (operand.kind != ptx::Operand::Kind::Address || operand.integer != 0)
      return invalid(mnemonic + " takes its texture in [ ]");
    const Register *reg = find_register(operand.name);
    if (reg == nullptr)
      return unsupported(mnemonic + " of a .texref variable (" + operand.name +
                         ") is not supported yet: only texture objects are");
    if (reg->bytes != 8)
      return invalid(mnemonic + ": texture handle " + operand.name + " is not a 64-bit register");
    ptx::Operand base;
    base.kind = ptx::Operand::Kind::Register;
    base.name = operand.name;
    auto slot = source(base, false, ValueType::B64);
    if (!slot)
      return false;
    out.a = *slot;
    return true;
  };

  if (in.opcode == ptx::Opcode::Txq) {
    static constexpr std::pair<std::string_view, TextureQuery> kQueries[] = {
        {"width", TextureQuery::Width},
        {"height", TextureQuery::Height},
        {"depth", TextureQuery::Depth},
        {"normalized_coords", TextureQuery::NormalizedCoords},
        {"filter_mode", TextureQuery::FilterMode},
        {"array_size", TextureQuery::ArraySize}};
    bool found = false;
    for (auto [word, query] : kQueries)
      if (m.take(word)) {
        out.mode = static_cast<uint8_t>(query);
        found = true;
        break;
      }
    if (!found)
      return unsupported_form();
    if (m.types.size() != 1 || m.types[0] != ValueType::B32)
      return invalid("txq takes the type .b32");
    if (ops.size() != 2 || !ops[1].elements.empty())
      return invalid("txq takes a destination and [texture]");
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    if (!handle(ops[1]))
      return false;
    return select("txq", ValueType::B32, ValueType::None, out);
  }

  // tex.geometry.v4.dtype.ctype d, [t, {c}] and tld4.comp.2d.v4.dtype.f32 d, [t, {c}].
  const bool gather = in.opcode == ptx::Opcode::Tld4;
  if (gather) {
    auto channel = m.take_first_of({"r", "g", "b", "a"});
    if (!channel)
      return invalid("tld4 needs one of .r, .g, .b, .a");
    static constexpr std::string_view kChannels = "rgba";
    out.mode = static_cast<uint8_t>(kChannels.find((*channel)[0]) << kGatherChannelShift);
  }
  auto geometry = m.take_first_of({"1d", "2d", "3d", "a1d", "a2d"});
  if (!geometry)
    return unsupported_form(); // cubemaps and multisample geometries
  if (gather && *geometry != "2d")
    return unsupported_form();
  const bool layered = (*geometry)[0] == 'a';
  const uint32_t dims = static_cast<uint32_t>((*geometry)[layered ? 1 : 0] - '0');
  out.mode |= static_cast<uint8_t>(dims | (layered ? kTextureLayered : 0));
  if (m.take_first_of({"base", "level", "grad"}))
    return unsupported_form(); // levels of detail
  if (!m.take("v4"))
    return unsupported_form();
  out.count = 4;
  if (m.types.size() != 2)
    return invalid(mnemonic + " takes a result and a coordinate type");
  const ValueType result = m.types[0], coordinate = m.types[1];
  if (result != ValueType::F32 && result != ValueType::S32 && result != ValueType::U32)
    return unsupported_form();
  if (coordinate != ValueType::F32 && (gather || coordinate != ValueType::S32))
    return unsupported_form();
  if (ops.size() != 2)
    return unsupported_form(); // the optional predicate, offset and depth operands
  if (ops[0].kind != ptx::Operand::Kind::Vector || ops[0].elements.size() != 4)
    return invalid(mnemonic + " writes a vector of four registers");
  for (uint32_t k = 0; k < 4; ++k) {
    auto d = destination(ops[0].elements[k], false);
    if (!d)
      return false;
    out.v[k] = *d;
  }
  if (!handle(ops[1]))
    return false;
  if (ops[1].elements.size() != 1)
    return invalid(mnemonic + " takes [texture, {coordinates}]");
  const ptx::Operand &list = ops[1].elements[0];
  std::vector<const ptx::Operand *> coords;
  if (list.kind == ptx::Operand::Kind::Vector)
    for (const ptx::Operand &element : list.elements)
      coords.push_back(&element);
  else
    coords.push_back(&list);
  // The vector has 1, 2 or 4 elements: a layer index (.s32) first when layered, then the
  // coordinates; the rest is padding.
  const size_t needed = dims + (layered ? 1 : 0);
  if (coords.size() < needed || coords.size() > 4 || coords.size() == 3)
    return invalid(mnemonic + "." + *geometry + " takes " + std::to_string(needed) +
                   (needed == 1 ? " coordinate" : " coordinates") + " in a vector of 1, 2 or 4");
  uint32_t *slots[] = {&out.b, &out.c, &out.e};
  for (size_t k = 0; k < needed; ++k) {
    const bool is_layer = layered && k == 0;
    auto s = source(*coords[k], false, is_layer ? ValueType::S32 : coordinate);
    if (!s)
      return false;
    *slots[k] = *s;
  }
  return select(mnemonic, result, coordinate, out);
}

} // namespace exec::detail
