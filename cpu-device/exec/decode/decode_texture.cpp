// The decoder of the texture and surface instructions (tex, tld4, txq, suld, sust, suq):
// geometry, types, the handle and the coordinate vector checked and bound.
#include "exec/decode/decoder.h"
#include "exec/program/texture.h"

#include <algorithm>
#include <optional>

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

  // The coordinate vector of [handle, {c}]: 1, 2 or 4 elements, a layer index (.s32) first when
  // layered, then `dims` coordinates of `type` into b, c and e; the rest is padding.
  auto coordinates = [&](const ptx::Operand &address, uint32_t dims, bool layered,
                         ValueType type, const std::string &geometry) {
    if (address.elements.size() != 1)
      return invalid(mnemonic + " takes [handle, {coordinates}]");
    const ptx::Operand &list = address.elements[0];
    std::vector<const ptx::Operand *> coords;
    if (list.kind == ptx::Operand::Kind::Vector)
      for (const ptx::Operand &element : list.elements)
        coords.push_back(&element);
    else
      coords.push_back(&list);
    const size_t needed = dims + (layered ? 1 : 0);
    if (coords.size() < needed || coords.size() > 4 || coords.size() == 3)
      return invalid(mnemonic + "." + geometry + " takes " + std::to_string(needed) +
                     (needed == 1 ? " coordinate" : " coordinates") + " in a vector of 1, 2 or 4");
    uint32_t *slots[] = {&out.b, &out.c, &out.e};
    for (size_t k = 0; k < needed; ++k) {
      const bool is_layer = layered && k == 0;
      auto s = source(*coords[k], false, is_layer ? ValueType::S32 : type);
      if (!s)
        return false;
      *slots[k] = *s;
    }
    return true;
  };
  // .1d .2d .3d .a1d .a2d into mode, and for tex .cube and .acube (three coordinates); false
  // (refused) for the others.
  auto take_geometry = [&](std::string &name) {
    auto geometry = m.take_first_of({"1d", "2d", "3d", "a1d", "a2d"});
    if (!geometry && in.opcode == ptx::Opcode::Tex)
      geometry = m.take_first_of({"cube", "acube"});
    if (!geometry)
      return unsupported_form(); // multisample and buffer geometries, cubemap surfaces
    name = *geometry;
    const bool layered = name[0] == 'a';
    if (name.ends_with("cube"))
      out.mode |= static_cast<uint8_t>(3 | kTextureCube | (layered ? kTextureLayered : 0));
    else
      out.mode |=
          static_cast<uint8_t>((name[layered ? 1 : 0] - '0') | (layered ? kTextureLayered : 0));
    return true;
  };

  if (in.opcode == ptx::Opcode::Suld || in.opcode == ptx::Opcode::Sust) {
    const bool store = in.opcode == ptx::Opcode::Sust;
    if (!m.take("b"))
      return unsupported_form(); // formatted (.p) accesses
    std::string geometry;
    if (!take_geometry(geometry))
      return false;
    auto boundary = m.take_first_of({"trap", "clamp", "zero"});
    const SurfaceBoundary mode = !boundary || *boundary == "trap" ? SurfaceBoundary::Trap
                                 : *boundary == "clamp"           ? SurfaceBoundary::Clamp
                                                                  : SurfaceBoundary::Zero;
    out.mode |= static_cast<uint8_t>(static_cast<uint8_t>(mode) << kSurfaceBoundaryShift);
    m.take_first_of({"ca", "cg", "cs", "cv", "wb", "wt"}); // cache hints
    out.count = 1;
    if (auto vector = m.take_first_of({"v2", "v4"}))
      out.count = static_cast<uint8_t>((*vector)[1] - '0');
    if (m.types.size() != 1)
      return invalid(mnemonic + " takes one type");
    const ValueType type = m.types[0];
    if (type != ValueType::B8 && type != ValueType::B16 && type != ValueType::B32 &&
        type != ValueType::B64)
      return invalid(mnemonic + ".b takes .b8, .b16, .b32 or .b64");
    if (ops.size() != 2)
      return invalid(mnemonic + " takes data and [surface, {coordinates}]");
    const ptx::Operand &data = ops[store ? 1 : 0], &address = ops[store ? 0 : 1];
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
      auto slot = store ? source(*elements[k], false, type) : destination(*elements[k], false);
      if (!slot)
        return false;
      out.v[k] = *slot;
    }
    if (!handle(address))
      return false;
    const bool layered = (out.mode & kTextureLayered) != 0;
    if (!coordinates(address, out.mode & kTextureDims, layered, ValueType::S32, geometry))
      return false;
    return select(store ? "sust.b" : "suld.b", type, ValueType::None, out);
  }

  if (in.opcode == ptx::Opcode::Txq || in.opcode == ptx::Opcode::Suq) {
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
    const auto query = static_cast<TextureQuery>(out.mode);
    if (!found || (in.opcode == ptx::Opcode::Suq && (query == TextureQuery::NormalizedCoords ||
                                                     query == TextureQuery::FilterMode)))
      return unsupported_form();
    if (m.types.size() != 1 || m.types[0] != ValueType::B32)
      return invalid(mnemonic + " takes the type .b32");
    if (ops.size() != 2 || !ops[1].elements.empty())
      return invalid(mnemonic + " takes a destination and [handle]");
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    if (!handle(ops[1]))
      return false;
    return select(mnemonic, ValueType::B32, ValueType::None, out);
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
  std::string geometry;
  if (!take_geometry(geometry))
    return false;
  if (gather && geometry != "2d")
    return unsupported_form();
  const bool layered = (out.mode & kTextureLayered) != 0;
  const uint32_t dims = out.mode & kTextureDims;
  std::optional<std::string> detail;
  if (!gather)
    detail = m.take_first_of({"base", "level", "grad"});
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
  if (detail || (out.mode & kTextureCube)) {
    if (coordinate != ValueType::F32)
      return invalid(mnemonic + (detail ? "." + *detail : std::string(".") + geometry) +
                     " takes .f32 coordinates");
    return decode_texture_lod(in, detail.value_or(""), geometry, result, out);
  }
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
  if (!coordinates(ops[1], dims, layered, coordinate, geometry))
    return false;
  return select(mnemonic, result, coordinate, out);
}

// tex.{base,level,grad}.geometry.v4.dtype.f32 and tex.{cube,acube}: d, [t, {c}] {, level}
// {, {dPdx}, {dPdy}}. The operands go to Program::fragment_slots (program/texture.h).
bool Decoder::decode_texture_lod(const ptx::Instruction &in, const std::string &detail,
                                 const std::string &geometry, ValueType result, Instr &out) {
  const auto &ops = in.operands;
  const std::string name = "tex" + (detail.empty() ? "" : "." + detail) + "." + geometry;
  const bool layered = (out.mode & kTextureLayered) != 0;
  const uint32_t dims = out.mode & kTextureDims;
  if (detail == "level")
    out.mode |= kTextureLevel;
  else if (detail == "grad")
    out.mode |= kTextureGrad;
  const size_t expected = detail == "level" ? 3 : detail == "grad" ? 4 : 2;
  if (ops.size() != expected)
    return ops.size() > expected ? unsupported_form() // texel offsets and depth comparisons
                                 : invalid(name + " takes " + std::to_string(expected) +
                                           " operands");
  // The elements of a vector operand (a lone register is one).
  auto elements_of = [](const ptx::Operand &operand) {
    std::vector<const ptx::Operand *> list;
    if (operand.kind == ptx::Operand::Kind::Vector)
      for (const ptx::Operand &element : operand.elements)
        list.push_back(&element);
    else
      list.push_back(&operand);
    return list;
  };
  if (ops[0].kind != ptx::Operand::Kind::Vector || ops[0].elements.size() != 4)
    return invalid(name + " writes a vector of four registers");
  const ptx::Operand &address = ops[1];
  if (address.kind != ptx::Operand::Kind::Address || address.integer != 0 ||
      address.elements.size() != 1)
    return invalid(name + " takes [texture, {coordinates}]");
  const Register *reg = find_register(address.name);
  if (reg == nullptr)
    return unsupported("tex of a .texref variable (" + address.name +
                       ") is not supported yet: only texture objects are");
  if (reg->bytes != 8)
    return invalid("tex: texture handle " + address.name + " is not a 64-bit register");

  uint32_t args[kTexArgCount];
  std::fill(std::begin(args), std::end(args), kNoSlot);
  // `count` f32 sources of a vector of 1, 2 or 4 elements into args from `first`; a layer
  // index (.s32) first when `layer`.
  auto vector_into = [&](const ptx::Operand &operand, uint32_t count, bool layer, uint32_t first,
                         const char *what) {
    const auto list = elements_of(operand);
    const size_t needed = count + (layer ? 1 : 0);
    if (list.size() < needed || list.size() > 4 || list.size() == 3)
      return invalid(name + " takes " + std::to_string(needed) + " " + what +
                     " in a vector of 1, 2 or 4");
    size_t k = 0;
    if (layer) {
      auto slot = source(*list[k++], false, ValueType::S32);
      if (!slot)
        return false;
      args[kTexArgLayer] = *slot;
    }
    for (uint32_t d = 0; d < count; ++d, ++k) {
      auto slot = source(*list[k], false, ValueType::F32);
      if (!slot)
        return false;
      args[first + d] = *slot;
    }
    return true;
  };
  if (!vector_into(address.elements[0], dims, layered, kTexArgCoords, "coordinates"))
    return false;
  if (detail == "level") {
    auto slot = source(ops[2], false, ValueType::F32);
    if (!slot)
      return false;
    args[kTexArgLevel] = *slot;
  } else if (detail == "grad") {
    if (!vector_into(ops[2], dims, false, kTexArgGradX, "gradients") ||
        !vector_into(ops[3], dims, false, kTexArgGradY, "gradients"))
      return false;
  }
  for (uint32_t k = 0; k < 4; ++k) {
    auto d = destination(ops[0].elements[k], false);
    if (!d)
      return false;
    out.v[k] = *d;
  }
  ptx::Operand base;
  base.kind = ptx::Operand::Kind::Register;
  base.name = address.name;
  auto handle = source(base, false, ValueType::B64);
  if (!handle)
    return false;
  out.a = *handle;
  out.count = 4;
  out.target = static_cast<uint32_t>(program_.fragment_slots.size());
  program_.fragment_slots.insert(program_.fragment_slots.end(), std::begin(args), std::end(args));
  return select("tex.lod", result, ValueType::F32, out);
}

} // namespace exec::detail
