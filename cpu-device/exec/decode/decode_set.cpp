// The decoder's `set`: setp's comparison (and combination with a predicate) written as a value
// of the destination type rather than as a predicate.
#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

namespace {

// The bits set writes for true: all ones in an integer destination, 1.0 in a floating-point
// one; for pairs, the value of one half (each true half gets it).
std::optional<uint64_t> true_bits(ValueType destination, ValueType source) {
  const bool pair = source == ValueType::F16X2 || source == ValueType::BF16X2;
  switch (destination) {
  case ValueType::U32:
  case ValueType::S32:
    return pair ? 0xffffu : 0xffffffffu;
  case ValueType::U16:
  case ValueType::S16:
    return 0xffffu;
  case ValueType::F32:
    return 0x3f800000u;
  case ValueType::F16:
  case ValueType::F16X2:
    return 0x3c00u;
  case ValueType::BF16:
  case ValueType::BF16X2:
    return 0x3f80u;
  default:
    return std::nullopt;
  }
}

} // namespace

// set.CmpOp{.BoolOp}{.ftz}.dtype.stype d, a, b{, {!}c}
bool Decoder::decode_set(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  if (m.types.size() != 2)
    return invalid("set needs a destination and a source type");
  const ValueType to = m.types[0], from = m.types[1];
  const bool float_source = is_float(from);
  if (float_source) {
    auto which = m.take_enum<Compare>();
    if (!which)
      return invalid("set needs a comparison");
    out.compare = *which;
    out.ftz = m.take("ftz");
    if (out.ftz && (from == ValueType::F64 || from == ValueType::BF16 ||
                    from == ValueType::BF16X2))
      return invalid(".ftz applies to .f32 and .f16 comparisons only");
  } else {
    // The ordered comparisons (eq ... ge) and the unsigned ones (lo ls hi hs).
    static constexpr std::pair<std::string_view, Compare> kUnsignedCompares[] = {
#define EXEC_UNSIGNED_COMPARE(name, word) {word, Compare::name},
        EXEC_UNSIGNED_COMPARES(EXEC_UNSIGNED_COMPARE)
#undef EXEC_UNSIGNED_COMPARE
    };
    std::optional<std::string> compare;
    bool unsigned_only = false;
    for (auto it = m.words.begin(); it != m.words.end() && !compare; ++it) {
      for (const auto &[word, operation] : kUnsignedCompares)
        if (*it == word)
          compare = *it, out.compare = operation, unsigned_only = true;
      if (auto operation = enumerator_of<Compare>(*it); operation && *operation <= Compare::Ge)
        compare = *it, out.compare = *operation;
      if (compare)
        m.words.erase(it);
    }
    if (!compare)
      return invalid("set needs a comparison");
    if (from == ValueType::Pred || type_bytes(from) < 2)
      return invalid("set compares 16-, 32- or 64-bit values");
    if (unsigned_only && is_signed(from))
      return invalid("set." + *compare + " compares unsigned values");
    if (is_bit_type(from) && out.compare != Compare::Eq && out.compare != Compare::Ne)
      return invalid("set." + *compare +
                     " orders values, which bit types do not have; only eq and ne apply");
  }
  auto combine = m.take_enum<Combine>();
  out.combine = combine ? *combine : Combine::None;
  const std::optional<uint64_t> truth = true_bits(to, from);
  if (!truth)
    return invalid("set does not write ." + in.modifiers[in.modifiers.size() - 2]);
  out.e = constant(*truth);
  const auto &ops = in.operands;
  if (ops.size() != (combine ? 4u : 3u))
    return invalid(std::string("set takes ") + (combine ? "4" : "3") + " operands");
  auto d = destination(ops[0], false);
  auto a = d ? source(ops[1], false, from) : std::nullopt;
  auto b = a ? source(ops[2], false, from) : std::nullopt;
  if (!b)
    return false;
  out.d = *d, out.a = *a, out.b = *b;
  if (combine) {
    auto c = source(ops[3], true, ValueType::Pred, &out.negate_c);
    if (!c)
      return false;
    out.c = *c;
  }
  return select("set", from, ValueType::None, out);
}

} // namespace exec::detail
