// The decoder's floating-point half: arithmetic, comparisons and conversions on f32, f64 and
// the half-precision types, with their rounding, .ftz, .sat, .approx and .full modifiers.
#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

// add sub mul mad fma div rcp sqrt rsqrt ex2 lg2 sin cos tanh min max abs neg copysign on a
// floating-point type, with their rounding, .ftz, .sat, .approx and .full.
bool Decoder::decode_float(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  using ptx::Opcode;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  const ValueType type = m.types[0];
  const bool half = is_half(type), f64 = type == ValueType::F64;
  auto rounding = take_rounding(m.words, false);
  out.round = rounding.value_or(Round::None);
  out.ftz = m.take("ftz");
  out.saturate = m.take("sat");
  const bool approx = m.take("approx"), full = m.take("full");
  size_t sources = 2;
  std::string_view key = ptx::mnemonic_of(in.opcode);
  const std::optional<std::string_view> approx_key = keys::key_of(keys::kApprox, in.opcode);
  switch (in.opcode) {
  case Opcode::Add:
  case Opcode::Sub:
  case Opcode::Mul:
    break;
  case Opcode::Mad:
  case Opcode::Fma:
    sources = 3;
    if (!rounding && !half)
      return invalid(mnemonic + " on ." + in.modifiers.back() + " needs a rounding modifier");
    if (half && in.opcode == Opcode::Mad)
      return invalid("mad does not take half-precision types; use fma");
    key = "fma";
    break;
  case Opcode::Div:
    if (half)
      return invalid("div takes .f32 or .f64");
    if (approx || full) {
      if (f64 || rounding)
        return invalid(std::string("div.") + (approx ? "approx" : "full") +
                       " is .f32 only, without rounding");
      key = approx ? "div.approx" : "div.full";
    } else if (!rounding) {
      return invalid("div." + in.modifiers.back() + " needs .approx, .full or a rounding modifier");
    }
    break;
  case Opcode::Rcp:
  case Opcode::Sqrt:
    sources = 1;
    if (half)
      return invalid(mnemonic + " takes .f32 or .f64");
    if (approx) {
      if (rounding || (f64 && (in.opcode == Opcode::Sqrt || !out.ftz)))
        return invalid(mnemonic + ".approx takes .f32 (and rcp.approx.ftz.f64)");
      key = *approx_key;
    } else if (!rounding) {
      return invalid(mnemonic + " needs .approx or a rounding modifier");
    }
    break;
  case Opcode::Rsqrt:
  case Opcode::Ex2:
  case Opcode::Lg2:
  case Opcode::Sin:
  case Opcode::Cos:
  case Opcode::Tanh:
    sources = 1;
    if (!approx)
      return invalid(mnemonic + " needs .approx");
    if (half || (f64 && in.opcode != Opcode::Rsqrt))
      return unsupported(mnemonic + ".approx." + in.modifiers.back() + " is not supported yet");
    key = *approx_key;
    break;
  case Opcode::Min:
  case Opcode::Max:
    if (m.take("NaN"))
      out.mode |= kMinMaxNaN;
    if (m.take("xorsign")) {
      if (!m.take("abs"))
        return invalid(mnemonic + ".xorsign needs .abs");
      out.mode |= kMinMaxXorsign;
    }
    if (f64 && out.mode != 0)
      return invalid(mnemonic + ".NaN and .xorsign.abs are not for .f64");
    break;
  case Opcode::Abs:
  case Opcode::Neg:
    sources = 1;
    break;
  case Opcode::Copysign:
    if (half)
      return invalid("copysign takes .f32 or .f64");
    break;
  default:
    return unsupported(mnemonic + "." + in.modifiers.back() + " is not supported yet");
  }
  if (approx && key != "div.approx" && key != approx_key)
    return invalid(mnemonic + " has no .approx form");
  if (f64 && out.ftz && key != "rcp.approx" && key != "rsqrt.approx")
    return invalid(".ftz applies to .f32 only");
  if (out.saturate &&
      (f64 || (in.opcode != Opcode::Add && in.opcode != Opcode::Sub && in.opcode != Opcode::Mul &&
               in.opcode != Opcode::Mad && in.opcode != Opcode::Fma)))
    return invalid(".sat does not apply to " + mnemonic + "." + in.modifiers.back());
  if (!bind_value_operands(in, sources, type, out))
    return false;
  return select(key, type, ValueType::None, out);
}

bool Decoder::decode_float_setp(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  auto which = m.take_enum<Compare>();
  if (!which)
    return invalid("setp needs a comparison");
  out.compare = *which;
  out.ftz = m.take("ftz");
  auto combine = m.take_enum<Combine>();
  const ValueType type = m.types[0];
  const bool pair = type == ValueType::F16X2 || type == ValueType::BF16X2;
  if (out.ftz && type == ValueType::F64)
    return invalid(".ftz applies to .f32 only");
  if (combine && pair)
    return unsupported("setp.f16x2 with a combining predicate is not supported yet");
  out.combine = combine.value_or(Combine::None);
  const auto &ops = in.operands;
  if (ops.size() != (combine ? 4u : 3u))
    return invalid(std::string("setp takes ") + (combine ? "4" : "3") + " operands");
  auto p = destination(ops[0], true);
  if (!p)
    return false;
  out.d = *p;
  if (!bind_pair(ops[0], out))
    return false;
  auto a = source(ops[1], false, type), b = a ? source(ops[2], false, type) : std::nullopt;
  if (!a || !b)
    return false;
  out.a = *a, out.b = *b;
  if (combine) {
    auto c = source(ops[3], true, ValueType::Pred, &out.negate_c);
    if (!c)
      return false;
    out.c = *c;
  }
  return select("setp", type, ValueType::None, out);
}

// cvt with a floating-point side. Float to integer needs an integer rounding (.rni .rzi .rmi
// .rpi); integer to float and narrowing float conversions a float one (.rn .rz .rm .rp); a
// float to the same float type may round to an integral value.
bool Decoder::decode_float_cvt(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const ValueType to = m.types[0], from = m.types[1];
  const bool to_float = is_float(to), from_float = is_float(from);
  auto integral = take_rounding(m.words, true);
  auto plain_rounding = take_rounding(m.words, false);
  if (integral && plain_rounding)
    return invalid("cvt takes one rounding modifier");
  out.ftz = m.take("ftz");
  out.saturate = m.take("sat");
  const bool relu = m.take("relu"), satfinite = m.take("satfinite");
  if (m.take("rna") || m.take("rs"))
    return unsupported("cvt with .rna or .rs is not supported yet");
  const std::string name = "cvt." + in.modifiers.back();
  if (to_float && !from_float) {
    if (integral || !plain_rounding)
      return invalid("cvt from an integer to a float type needs .rn, .rz, .rm or .rp");
    out.round = *plain_rounding;
  } else if (!to_float) {
    if (!integral)
      return invalid("cvt from a float to an integer type needs .rni, .rzi, .rmi or .rpi");
    out.round = *integral;
  } else {
    const uint32_t to_bytes = type_bytes(to), from_bytes = type_bytes(from);
    const bool pair = to == ValueType::F16X2 || to == ValueType::BF16X2;
    const bool narrowing = pair || to_bytes < from_bytes ||
                           (to == ValueType::BF16 && from == ValueType::F16) ||
                           (to == ValueType::F16 && from == ValueType::BF16);
    if (integral) {
      if (to != from)
        return invalid(".rni and the like round within one float type");
      out.round = *integral;
      out.mode = kCvtIntegral;
    } else if (plain_rounding) {
      if (!narrowing)
        return invalid("a widening cvt is exact and takes no rounding modifier");
      if (pair && *plain_rounding != Round::Nearest && *plain_rounding != Round::Zero)
        return invalid("cvt to a pair of halves rounds with .rn or .rz only");
      out.round = *plain_rounding;
    } else if (narrowing) {
      return invalid("a narrowing cvt needs .rn, .rz, .rm or .rp");
    }
  }
  if (to == ValueType::F16X2 || to == ValueType::BF16X2) {
    if (from != ValueType::F32)
      return invalid("cvt to a pair of halves converts two .f32 values");
    out.mode = static_cast<uint8_t>((relu ? kPairRelu : 0) | (satfinite ? kPairSatfinite : 0));
    const auto &ops = in.operands;
    if (ops.size() != 3)
      return invalid(name + " takes 3 operands");
    auto d = destination(ops[0], false);
    auto a = d ? source(ops[1], false, ValueType::F32) : std::nullopt;
    auto b = a ? source(ops[2], false, ValueType::F32) : std::nullopt;
    if (!b)
      return false;
    out.d = *d, out.a = *a, out.b = *b;
    return select("cvt", to, from, out);
  }
  if ((relu || satfinite) && to != ValueType::F16 && to != ValueType::BF16)
    return invalid(".relu and .satfinite apply to conversions to half-precision types");
  if ((relu || satfinite) && !is_float(from))
    return invalid(".relu and .satfinite apply to conversions from floating point");
  out.mode |= static_cast<uint8_t>((relu ? kCvtRelu : 0) | (satfinite ? kCvtSatfinite : 0));
  if (in.operands.size() != 2)
    return invalid("cvt takes 2 operands");
  auto d = destination(in.operands[0], false);
  auto a = d ? source(in.operands[1], false, from) : std::nullopt;
  if (!a)
    return false;
  out.d = *d, out.a = *a;
  return select("cvt", to, from, out);
}

} // namespace exec::detail
