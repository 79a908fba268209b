// The decoder's instruction half: each PTX instruction's modifiers, types and operands checked
// against its form and bound to one executable operation.
#include <algorithm>
#include <array>

#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

namespace {

// How the decoder treats each PTX opcode: every row of ptx/opcodes.def names one family, and the
// families (not the opcodes) are what the decoder switches over.
enum class Family {
  Unsupported,
  IntegerArithmetic, // add sub
  Multiply,          // mul mad
  Binary,            // div rem min max shl shr
  Logic,             // and or xor
  Unary,             // abs neg not cnot
  Mov,
  Selp,
  Setp,
  Set, // decode_set.cpp
  Cvt,
  Cvta,
  Ld,
  St,
  Bra,
  Exit,
  Ret,
  Call,
  Trap,
  Barrier,
  Shfl,
  Vote,
  Activemask,
  Match,
  Redux,
  FloatOnly, // fma rcp sqrt rsqrt ex2 lg2 sin cos tanh copysign
  Testp,
  Carry,  // addc subc madc
  Atomic, // atom red
  Fence,  // membar fence
  Nanosleep,
  Prefetch, // prefetch prefetchu: hints only
  GridDependency, // griddepcontrol
  Isspacep,
  Bits,   // sad bfe bfind mul24 mad24 bfi prmt lop3 shf popc clz brev fns dp4a dp2a bmsk szext
  Tensor, // wmma mma ldmatrix cp (decode_tensor.cpp)
  Texture, // tex tld4 txq suld sust suq (decode_texture.cpp)
};

// By ptx::Opcode, from the family column of ptx/opcodes.def.
constexpr Family kFamilies[] = {
    Family::Unsupported, // Opcode::Invalid
#define PTX_OPCODE(enumerator, mnemonic, family) Family::family,
#include "ptx/opcodes.def"
#undef PTX_OPCODE
};

} // namespace

// d, a[, b[, c]]: a value destination and `sources` sources of one type.
bool Decoder::bind_value_operands(const ptx::Instruction &in, size_t sources, ValueType type,
                                  Instr &out) {
  if (in.operands.size() != sources + 1)
    return invalid(std::string(ptx::mnemonic_of(in.opcode)) + " takes " +
                   std::to_string(sources + 1) + " operands");
  auto d = destination(in.operands[0], false);
  if (!d)
    return false;
  out.d = *d;
  uint32_t *slots[] = {&out.a, &out.b, &out.c};
  for (size_t k = 0; k < sources; ++k) {
    auto s = source(in.operands[k + 1], false, type);
    if (!s)
      return false;
    *slots[k] = *s;
  }
  return true;
}

// The second destination of `d|p`, `_` included, into d2; true when there is none.
bool Decoder::bind_pair(const ptx::Operand &destination_operand, Instr &out) {
  if (destination_operand.pair->empty())
    return true;
  auto slot = *destination_operand.pair == "_" ? std::optional<uint32_t>(kSinkSlot)
                                              : destination_name(destination_operand.pair, true);
  if (!slot)
    return false;
  out.d2 = *slot;
  return true;
}

bool Decoder::decode_operation(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const auto &ops = in.operands;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  auto one_type = [&]() -> std::optional<ValueType> {
    if (m.types.size() == 1)
      return m.types[0];
    invalid(mnemonic + " needs exactly one type");
    return std::nullopt;
  };
  auto operand_count = [&](size_t count) {
    if (ops.size() == count)
      return true;
    return invalid(mnemonic + " takes " + std::to_string(count) + " operands");
  };
  // d, a[, b[, c]] of one type; `predicate_last` makes c a predicate (selp).
  auto plain = [&](size_t sources, ValueType type, bool predicate_last = false) {
    if (!operand_count(sources + 1))
      return false;
    const bool pred = type == ValueType::Pred;
    auto d = destination(ops[0], pred);
    if (!d)
      return false;
    out.d = *d;
    uint32_t *slots[] = {&out.a, &out.b, &out.c};
    for (size_t k = 0; k < sources; ++k) {
      bool want_pred = pred || (predicate_last && k == 2);
      auto s = source(ops[k + 1], want_pred, want_pred ? ValueType::Pred : type);
      if (!s)
        return false;
      *slots[k] = *s;
    }
    return true;
  };
  // The member mask of a .sync warp operation: its last operand.
  auto member_mask = [&](size_t index) {
    if (index >= ops.size())
      return invalid(mnemonic + " needs a member mask");
    auto s = source(ops[index], false, ValueType::B32);
    if (!s)
      return false;
    out.e = *s;
    return true;
  };

  const bool packed_or_relu =
      (in.opcode == ptx::Opcode::Add || in.opcode == ptx::Opcode::Sub ||
       in.opcode == ptx::Opcode::Min || in.opcode == ptx::Opcode::Max) &&
      std::any_of(m.words.begin(), m.words.end(), [](const std::string &word) {
        return word == "u16x2" || word == "s16x2" || word == "relu";
      });
  if (packed_or_relu)
    return decode_packed(in, m, out); // decode_packed.cpp
  const Family family = kFamilies[static_cast<size_t>(in.opcode)];
  const bool float_typed = m.types.size() == 1 && is_float(m.types[0]);
  if (float_typed &&
      (family == Family::IntegerArithmetic || family == Family::Multiply ||
       family == Family::Binary || family == Family::Unary || family == Family::FloatOnly))
    return decode_float(in, m, out);
  switch (family) {
  case Family::Unsupported:
    return unsupported(mnemonic + " is not supported yet");
  case Family::FloatOnly:
    return invalid(mnemonic + " needs a floating-point type");
  case Family::Testp: {
    auto property = m.take_enum<Property>();
    if (!property)
      return invalid("testp needs a property");
    out.mode = static_cast<uint8_t>(*property);
    auto type = one_type();
    if (!type || !operand_count(2))
      return false;
    if (*type != ValueType::F32 && *type != ValueType::F64)
      return invalid("testp tests .f32 or .f64 values");
    auto d = destination(ops[0], true);
    auto a = d ? source(ops[1], false, *type) : std::nullopt;
    if (!a)
      return false;
    out.d = *d, out.a = *a;
    return select("testp", *type, ValueType::None, out);
  }
  case Family::Carry:
    return decode_carry(in, m, out);
  case Family::Atomic:
    return decode_atomic(in, m, out);
  case Family::Fence:
    // membar.{cta,gl,sys}, fence{.sc,.acq_rel}{.cta,.gpu,.sys} and the proxy fences.
    m.words.clear();
    if (!operand_count(0))
      return false;
    return select("fence", ValueType::None, ValueType::None, out);
  case Family::Nanosleep: {
    if (!operand_count(1))
      return false;
    auto t = one_type();
    auto a = t ? source(ops[0], false, ValueType::U32) : std::nullopt;
    if (!a)
      return false;
    out.a = *a;
    return select("nanosleep", ValueType::None, ValueType::None, out);
  }
  case Family::GridDependency:
    // griddepcontrol.wait waits for the grids this one depends on, launch_dependents lets the
    // grids that depend on it start early. Launches run in plain stream order, each after the
    // one before it has ended and before the next begins, so there is nothing to wait for
    // and nothing to release.
    if (!operand_count(0))
      return false;
    if (!m.take("wait") && !m.take("launch_dependents"))
      return invalid("griddepcontrol needs .wait or .launch_dependents");
    return select("nop", ValueType::None, ValueType::None, out);
  case Family::Prefetch:
    // A hint about caches, which the CPU device does not model: it does nothing.
    m.words.clear();
    m.types.clear();
    return select("nop", ValueType::None, ValueType::None, out);
  case Family::Tensor:
    return decode_tensor(in, m, out);
  case Family::Texture:
    return decode_texture(in, m, out);
  case Family::Bits:
    return decode_bits(in, m, out);
  case Family::IntegerArithmetic: {
    if (std::find(m.words.begin(), m.words.end(), "cc") != m.words.end())
      return decode_carry(in, m, out);
    bool saturate = m.take("sat");
    auto type = one_type();
    if (!type || !plain(2, *type))
      return false;
    if (saturate && *type != ValueType::S32)
      return invalid(mnemonic + ".sat applies to .s32 only");
    const bool add = in.opcode == ptx::Opcode::Add;
    return select(saturate ? (add ? "add.sat" : "sub.sat") : (add ? "add" : "sub"), *type,
                  ValueType::None, out);
  }
  case Family::Multiply: {
    if (std::find(m.words.begin(), m.words.end(), "cc") != m.words.end())
      return decode_carry(in, m, out);
    if (m.take("sat"))
      return unsupported(mnemonic + ".sat is not supported yet");
    auto mode = m.take_enum<MultiplyHalf>();
    auto type = one_type();
    if (!type)
      return false;
    if (!mode && !is_float(*type))
      return invalid(mnemonic + " needs .lo, .hi or .wide");
    if (!plain(in.opcode == ptx::Opcode::Mad ? 3 : 2, *type))
      return false;
    if (mode == MultiplyHalf::Wide && out.c != kNoSlot && is_immediate(out.c)) {
      // mad.wide's addend has the doubled type: rebind an immediate to its full bits.
      auto s = source(ops[3], false, ValueType::B64);
      if (!s)
        return false;
      out.c = *s;
    }
    const bool mad = in.opcode == ptx::Opcode::Mad;
    return select(mode ? keys::key_of(mad ? keys::kMad : keys::kMul, *mode) : mad ? "mad" : "mul",
                  *type, ValueType::None, out);
  }
  case Family::Binary: {
    auto type = one_type();
    if (!type)
      return false;
    if (in.opcode == ptx::Opcode::Shl || in.opcode == ptx::Opcode::Shr) {
      // The shift amount is always .u32.
      if (!operand_count(3))
        return false;
      auto d = destination(ops[0], false);
      auto a = d ? source(ops[1], false, *type) : std::nullopt;
      auto b = a ? source(ops[2], false, ValueType::U32) : std::nullopt;
      if (!b)
        return false;
      out.d = *d, out.a = *a, out.b = *b;
    } else if (!plain(2, *type)) {
      return false;
    }
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Family::Logic: {
    auto type = one_type();
    if (!type || !plain(2, *type))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Family::Unary: {
    auto type = one_type();
    if (!type || !plain(1, *type))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Family::Mov: {
    auto type = one_type();
    if (!type)
      return false;
    return decode_mov(in, *type, out);
  }
  case Family::Selp: {
    auto type = one_type();
    if (!type || !plain(3, *type, true))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Family::Setp: {
    if (float_typed)
      return decode_float_setp(in, m, out);
    // The ordered comparisons (eq ... ge) and the unsigned ones (lo ls hi hs).
    static constexpr std::pair<std::string_view, Compare> kUnsignedCompares[] = {
#define EXEC_UNSIGNED_COMPARE(name, word) {word, Compare::name},
        EXEC_UNSIGNED_COMPARES(EXEC_UNSIGNED_COMPARE)
#undef EXEC_UNSIGNED_COMPARE
    };
    std::optional<std::string> compare;
    Compare which = Compare::Eq;
    bool unsigned_only = false;
    for (auto it = m.words.begin(); it != m.words.end() && !compare; ++it) {
      for (const auto &[word, operation] : kUnsignedCompares)
        if (*it == word)
          compare = *it, which = operation, unsigned_only = true;
      if (auto operation = enumerator_of<Compare>(*it); operation && *operation <= Compare::Ge)
        compare = *it, which = *operation;
      if (compare)
        m.words.erase(it);
    }
    if (!compare) {
      if (m.take_enum<Compare>())
        return invalid("unordered comparisons apply to floating-point types only");
      return invalid("setp needs a comparison");
    }
    auto combine = m.take_enum<Combine>();
    auto type = one_type();
    if (!type)
      return false;
    if (*type == ValueType::Pred || type_bytes(*type) < 2)
      return invalid("setp compares 16-, 32- or 64-bit values, not ." + in.modifiers.back());
    if (unsigned_only && is_signed(*type))
      return invalid("setp." + *compare + " compares unsigned values, not ." +
                     std::string(in.modifiers.back()));
    if (is_bit_type(*type) && which != Compare::Eq && which != Compare::Ne)
      return invalid("setp." + *compare + " orders values, which bit types (." +
                     in.modifiers.back() + ") do not have; only eq and ne apply");
    out.compare = which;
    out.combine = combine.value_or(Combine::None);
    if (!operand_count(combine ? 4 : 3))
      return false;
    auto p = destination(ops[0], true);
    if (!p)
      return false;
    out.d = *p;
    if (!bind_pair(ops[0], out))
      return false;
    auto a = source(ops[1], false, *type), b = a ? source(ops[2], false, *type) : std::nullopt;
    if (!a || !b)
      return false;
    out.a = *a, out.b = *b;
    if (combine) {
      auto c = source(ops[3], true, ValueType::Pred, &out.negate_c);
      if (!c)
        return false;
      out.c = *c;
    }
    // Unsigned comparisons (lo, ls, hi, hs) on b and u types compare as unsigned.
    ValueType key_type = unsigned_only && is_bit_type(*type) ? *type : *type;
    return select("setp", key_type, ValueType::None, out);
  }
  case Family::Set:
    return decode_set(in, m, out);
  case Family::Cvt: {
    if (m.take("tf32")) {
      // tf32 is not a value type: it stays among the words, and the result is a b32 value.
      if (m.types.size() != 1 || m.types[0] != ValueType::F32)
        return invalid("cvt to .tf32 converts an .f32 value");
      auto rounding = m.take_first_of({"rna", "rn", "rz"});
      if (!rounding)
        return invalid("cvt to .tf32 needs .rna, .rn or .rz");
      if (m.take("relu"))
        return unsupported("cvt.relu to .tf32 is not supported yet");
      out.saturate = m.take("satfinite");
      if (!operand_count(2))
        return false;
      auto d = destination(ops[0], false);
      auto a = d ? source(ops[1], false, ValueType::F32) : std::nullopt;
      if (!a)
        return false;
      out.d = *d, out.a = *a;
      return select(*rounding == "rna"  ? "cvt.tf32.rna"
                    : *rounding == "rn" ? "cvt.tf32.rn"
                                        : "cvt.tf32.rz",
                    ValueType::B32, ValueType::F32, out);
    }
    if (m.types.size() == 2 && (is_float(m.types[0]) || is_float(m.types[1])))
      return decode_float_cvt(in, m, out);
    if (m.take_first_of({"rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi", "rna", "rs", "ftz"}))
      return invalid("rounding and .ftz apply to conversions with floating point only");
    out.saturate = m.take("sat");
    if (m.types.size() != 2)
      return invalid("cvt needs a destination and a source type");
    if (!operand_count(2))
      return false;
    auto d = destination(ops[0], false);
    auto a = d ? source(ops[1], false, m.types[1]) : std::nullopt;
    if (!a)
      return false;
    out.d = *d, out.a = *a;
    return select("cvt", m.types[0], m.types[1], out);
  }
  case Family::Cvta: {
    bool to = m.take("to");
    auto space = m.take_first_of({"global", "shared", "local", "const", "param", "shared::cta"});
    if (!space)
      return invalid("cvta needs a state space");
    auto type = one_type();
    if (!type || !plain(1, *type))
      return false;
    for (const keys::CvtaKey &row : keys::kCvta)
      if (row.space == *space)
        return select(to ? row.from_generic : row.to_generic, *type, ValueType::None, out);
    return unsupported_form();
  }
  case Family::Ld:
    return decode_memory(in, m, out, false);
  case Family::St:
    return decode_memory(in, m, out, true);
  case Family::Bra: {
    m.take("uni");
    if (!operand_count(1))
      return false;
    if (ops[0].kind != ptx::Operand::Kind::Symbol)
      return invalid("bra needs a label");
    if (!m.types.empty())
      return invalid("bra takes no type");
    fixups_.push_back({static_cast<uint32_t>(program_.code.size()), &in});
    return select("bra", ValueType::None, ValueType::None, out);
  }
  case Family::Exit:
  case Family::Ret: {
    m.take("uni");
    if (!operand_count(0))
      return false;
    if (!m.types.empty())
      return invalid(mnemonic + " takes no type");
    return select(in.opcode == ptx::Opcode::Ret ? "ret" : "exit", ValueType::None, ValueType::None,
                  out);
  }
  case Family::Call:
    m.take("uni");
    if (!m.types.empty())
      return invalid("call takes no type");
    return decode_call(in, out);
  case Family::Trap:
    if (!operand_count(0))
      return false;
    out.mode = in.opcode == ptx::Opcode::Brkpt; // a breakpoint with no debugger to stop in
    return select("trap", ValueType::None, ValueType::None, out);
  case Family::Isspacep: {
    // isspacep.space p, a: whether generic address a points into the space.
    auto space = m.take_first_of({"global", "shared", "shared::cta", "local", "const", "param"});
    if (!space || !operand_count(2))
      return space ? false : invalid("isspacep needs a state space");
    const Space tested = *space == "const"         ? Space::Global
                         : *space == "shared::cta" ? Space::Shared
                                                   : *enumerator_of<Space>(*space);
    out.mode = static_cast<uint8_t>(tested);
    auto p = destination(ops[0], true);
    auto a = p ? source(ops[1], false, ValueType::U64) : std::nullopt;
    if (!a)
      return false;
    out.d = *p, out.a = *a;
    return select("isspacep", ValueType::None, ValueType::None, out);
  }
  case Family::Barrier: {
    m.take("cta");
    m.take("aligned");
    if (m.take("warp")) {
      if (!m.take("sync"))
        return invalid("bar.warp needs .sync");
      if (!operand_count(1) || !member_mask(0))
        return false;
      return select("bar.warp.sync", ValueType::None, ValueType::None, out);
    }
    std::string_view key;
    if (m.take("sync"))
      key = "bar.sync";
    else if (m.take("arrive"))
      key = "bar.arrive";
    else if (m.take("red")) {
      auto kind = m.take_enum<BarrierRed>();
      if (!kind)
        return invalid(mnemonic + ".red needs .popc, .and or .or");
      key = keys::key_of(keys::kBarRed, *kind);
    } else if (in.opcode == ptx::Opcode::Bar && m.words.empty() && m.types.empty()) {
      key = "bar.sync"; // plain `bar` is bar.sync
    } else {
      return invalid(mnemonic + " needs .sync, .arrive or .red");
    }
    m.take("aligned");
    const bool red = key.starts_with("bar.red");
    ValueType type = ValueType::None;
    if (red) {
      auto t = one_type();
      if (!t)
        return false;
      type = *t;
      if ((key == "bar.red.popc") != (type == ValueType::U32))
        return invalid(std::string(key) + " takes ." + (key == "bar.red.popc" ? "u32" : "pred"));
    } else if (!m.types.empty()) {
      return invalid(std::string(key) + " takes no type");
    }
    // [d,] a [, b] [, {!}c]
    size_t k = 0;
    if (red) {
      if (ops.size() < 3 || ops.size() > 4)
        return invalid(std::string(key) + " takes 3 or 4 operands");
      auto d = destination(ops[k++], type == ValueType::Pred);
      if (!d)
        return false;
      out.d = *d;
    } else if (ops.empty() || ops.size() > 2) {
      return invalid(std::string(key) + " takes 1 or 2 operands");
    }
    auto a = source(ops[k++], false, ValueType::U32);
    if (!a)
      return false;
    out.a = *a;
    const size_t last = red ? ops.size() - 1 : ops.size();
    if (k < last) {
      auto b = source(ops[k++], false, ValueType::U32);
      if (!b)
        return false;
      out.b = *b;
    }
    if (key == "bar.arrive" && out.b == kNoSlot)
      return invalid("bar.arrive needs a thread count");
    if (red) {
      auto c = source(ops[k], true, ValueType::Pred, &out.negate_c);
      if (!c)
        return false;
      out.c = *c;
    }
    program_.uses_barrier = true;
    return select(key, type, ValueType::None, out);
  }
  case Family::Shfl: {
    if (!m.take("sync"))
      return unsupported("shfl without .sync (before sm_70) is not supported");
    auto mode = m.take_enum<Shuffle>();
    if (!mode)
      return invalid("shfl needs .up, .down, .bfly or .idx");
    out.mode = static_cast<uint8_t>(*mode);
    auto type = one_type();
    if (!type)
      return false;
    if (*type != ValueType::B32)
      return invalid("shfl.sync moves .b32 values");
    if (!operand_count(5))
      return false;
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    if (!bind_pair(ops[0], out))
      return false;
    auto a = source(ops[1], false, ValueType::B32);
    auto b = a ? source(ops[2], false, ValueType::B32) : std::nullopt;
    auto c = b ? source(ops[3], false, ValueType::B32) : std::nullopt;
    if (!c || !member_mask(4))
      return false;
    out.a = *a, out.b = *b, out.c = *c;
    return select("shfl.sync", ValueType::B32, ValueType::None, out);
  }
  case Family::Vote: {
    if (!m.take("sync"))
      return unsupported("vote without .sync (before sm_70) is not supported");
    auto mode = m.take_enum<Vote>();
    if (!mode)
      return invalid("vote needs .all, .any, .uni or .ballot");
    out.mode = static_cast<uint8_t>(*mode);
    auto type = one_type();
    if (!type)
      return false;
    const bool ballot = *mode == Vote::Ballot;
    if (ballot != (*type == ValueType::B32) || (!ballot && *type != ValueType::Pred))
      return invalid("vote." + std::string(word_of(*mode)) + " gives ." +
                     (ballot ? "b32" : "pred"));
    if (!operand_count(3))
      return false;
    auto d = destination(ops[0], *type == ValueType::Pred);
    auto a = d ? source(ops[1], true, ValueType::Pred, &out.negate_c) : std::nullopt;
    if (!a || !member_mask(2))
      return false;
    out.d = *d, out.a = *a;
    return select("vote.sync", *type, ValueType::None, out);
  }
  case Family::Activemask: {
    auto type = one_type();
    if (!type || *type != ValueType::B32 || !operand_count(1))
      return type ? invalid("activemask gives one .b32") : false;
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    return select("activemask", ValueType::B32, ValueType::None, out);
  }
  case Family::Match: {
    auto mode = m.take_enum<Match>();
    if (!mode || !m.take("sync"))
      return invalid("match needs .any or .all, and .sync");
    auto type = one_type();
    if (!type || !operand_count(3))
      return false;
    if (*type != ValueType::B32 && *type != ValueType::B64)
      return invalid("match compares .b32 or .b64 values");
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    if (!ops[0].pair->empty() && *mode == Match::Any)
      return invalid("match.any gives no predicate");
    if (!bind_pair(ops[0], out))
      return false;
    auto a = source(ops[1], false, *type);
    if (!a || !member_mask(2))
      return false;
    out.a = *a;
    return select(keys::key_of(keys::kMatch, *mode), *type, ValueType::None, out);
  }
  case Family::Redux: {
    if (!m.take("sync"))
      return invalid("redux needs .sync");
    auto kind = m.take_enum<ReduxKind>();
    if (!kind)
      return invalid("redux.sync needs an operation");
    auto type = one_type();
    if (!type || !operand_count(3))
      return false;
    auto d = destination(ops[0], false);
    auto a = d ? source(ops[1], false, *type) : std::nullopt;
    if (!a || !member_mask(2))
      return false;
    out.d = *d, out.a = *a;
    return select(keys::key_of(keys::kRedux, *kind), *type, ValueType::None, out);
  }
  }
  return unsupported(mnemonic + " is not supported yet");
}

// add.cc addc sub.cc subc mad.cc madc: the carry flag (CC.CF) in and out.
bool Decoder::decode_carry(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  using ptx::Opcode;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  const bool chained =
      in.opcode == Opcode::Addc || in.opcode == Opcode::Subc || in.opcode == Opcode::Madc;
  const bool writes = m.take("cc");
  if (!chained && !writes)
    return invalid(mnemonic + " needs .cc");
  out.mode = static_cast<uint8_t>((chained ? kCarryIn : 0) | (writes ? kCarryOut : 0));
  const bool mad = in.opcode == Opcode::Mad || in.opcode == Opcode::Madc;
  if (mad) {
    auto half = m.take_first_of({"lo", "hi"});
    if (!half)
      return invalid(mnemonic + " needs .lo or .hi");
    if (*half == "hi")
      out.mode |= kHighHalf;
  }
  if (m.types.size() != 1)
    return invalid(mnemonic + " needs exactly one type");
  const ValueType type = m.types[0];
  if (type != ValueType::U32 && type != ValueType::S32 && type != ValueType::U64 &&
      type != ValueType::S64)
    return invalid(mnemonic + " takes .u32, .s32, .u64 or .s64");
  const size_t sources = mad ? 3 : 2;
  if (!bind_value_operands(in, sources, type, out))
    return false;
  const char *key = mad                                                       ? "mad.cc"
                    : (in.opcode == Opcode::Add || in.opcode == Opcode::Addc) ? "add.cc"
                                                                              : "sub.cc";
  return select(key, type, ValueType::None, out);
}

// The bit-manipulation, permute, count, 24-bit multiply and dot-product instructions.
bool Decoder::decode_bits(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  using ptx::Opcode;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  const auto &ops = in.operands;
  ValueType key_a = m.types.empty() ? ValueType::None : m.types[0];
  ValueType key_b = ValueType::None;
  // Which operands are values of the instruction's type, by position after d; the rest are
  // .u32 (positions, lengths, shift amounts) unless noted.
  size_t sources = 2;
  std::vector<ValueType> types;
  auto want_types = [&](size_t count) {
    if (m.types.size() == count)
      return true;
    return invalid(mnemonic + " needs " + std::to_string(count) + " type" +
                   (count == 1 ? "" : "s"));
  };
  switch (in.opcode) {
  case Opcode::Sad:
  case Opcode::Bfe:
  case Opcode::Bfind:
    if (!want_types(1))
      return false;
    if (in.opcode == Opcode::Bfind && m.take("shiftamt"))
      out.mode |= kShiftAmount;
    sources = in.opcode == Opcode::Bfind ? 1 : 3;
    types = in.opcode == Opcode::Bfe ? std::vector<ValueType>{key_a, ValueType::U32, ValueType::U32}
                                     : std::vector<ValueType>(3, key_a);
    break;
  case Opcode::Mul24:
  case Opcode::Mad24: {
    auto half = m.take_first_of({"lo", "hi"});
    if (!half)
      return invalid(mnemonic + " needs .lo or .hi");
    if (*half == "hi")
      out.mode |= kHighHalf;
    out.saturate = m.take("sat");
    if (!want_types(1))
      return false;
    if (out.saturate && (in.opcode != Opcode::Mad24 || *half != "hi" || key_a != ValueType::S32))
      return invalid(".sat applies to mad24.hi.s32 only");
    sources = in.opcode == Opcode::Mad24 ? 3 : 2;
    types = std::vector<ValueType>(3, key_a);
    break;
  }
  case Opcode::Bfi:
    if (!want_types(1))
      return false;
    sources = 4;
    types = {key_a, key_a, ValueType::U32, ValueType::U32};
    break;
  case Opcode::Prmt: {
    // Of several modes named, the last counts.
    while (auto mode = m.take_enum<PrmtMode>())
      out.mode = static_cast<uint8_t>(*mode);
    if (!want_types(1))
      return false;
    sources = 3;
    types = std::vector<ValueType>(3, ValueType::B32);
    break;
  }
  case Opcode::Lop3: {
    if (!want_types(1))
      return false;
    if (ops.size() != 5 || ops[4].kind != ptx::Operand::Kind::IntegerImmediate ||
        ops[4].integer < 0 || ops[4].integer > 255)
      return invalid("lop3 takes d, a, b, c and an immediate lookup table of 0 to 255");
    out.mode = static_cast<uint8_t>(ops[4].integer);
    sources = 3;
    types = std::vector<ValueType>(3, ValueType::B32);
    break;
  }
  case Opcode::Shf: {
    auto direction = m.take_first_of({"l", "r"});
    auto clamp = m.take_first_of({"clamp", "wrap"});
    if (!direction || !clamp)
      return invalid("shf needs .l or .r, and .clamp or .wrap");
    out.mode = static_cast<uint8_t>((*direction == "l" ? kShiftLeft : 0) |
                                    (*clamp == "clamp" ? kClamp : 0));
    if (!want_types(1))
      return false;
    sources = 3;
    types = {ValueType::B32, ValueType::B32, ValueType::U32};
    break;
  }
  case Opcode::Popc:
  case Opcode::Clz:
  case Opcode::Brev:
    if (!want_types(1))
      return false;
    sources = 1;
    types = {key_a};
    break;
  case Opcode::Fns:
    if (!want_types(1))
      return false;
    sources = 3;
    types = {ValueType::B32, ValueType::U32, ValueType::S32};
    break;
  case Opcode::Dp4a:
  case Opcode::Dp2a:
    if (in.opcode == Opcode::Dp2a) {
      auto half = m.take_first_of({"lo", "hi"});
      if (!half)
        return invalid("dp2a needs .lo or .hi");
      if (*half == "hi")
        out.mode |= kHighHalf;
    }
    if (!want_types(2))
      return false;
    key_b = m.types[1];
    sources = 3;
    types = {key_a, key_b,
             key_a == ValueType::S32 || key_b == ValueType::S32 ? ValueType::S32 : ValueType::U32};
    break;
  case Opcode::Bmsk:
  case Opcode::Szext: {
    auto clamp = m.take_first_of({"clamp", "wrap"});
    if (!clamp)
      return invalid(mnemonic + " needs .clamp or .wrap");
    if (*clamp == "clamp")
      out.mode |= kClamp;
    if (!want_types(1))
      return false;
    sources = 2;
    types = {ValueType::B32, ValueType::U32};
    break;
  }
  default:
    return unsupported(mnemonic + " is not supported yet");
  }
  const size_t operands = in.opcode == Opcode::Lop3 ? 5 : sources + 1;
  if (ops.size() != operands)
    return invalid(mnemonic + " takes " + std::to_string(operands) + " operands");
  auto d = destination(ops[0], false);
  if (!d)
    return false;
  out.d = *d;
  uint32_t *slots[] = {&out.a, &out.b, &out.c, &out.e};
  for (size_t k = 0; k < sources; ++k) {
    auto s = source(ops[k + 1], false, types[k]);
    if (!s)
      return false;
    *slots[k] = *s;
  }
  return select(mnemonic, key_a, key_b, out);
}

// mov d, a; with a vector on either side, packing parts into a whole or unpacking them; and
// mov of a variable's or function's address.
bool Decoder::decode_mov(const ptx::Instruction &in, ValueType type, Instr &out) {
  const auto &ops = in.operands;
  if (ops.size() != 2)
    return invalid("mov takes 2 operands");
  const bool unpack = ops[0].kind == ptx::Operand::Kind::Vector;
  const bool pack = ops[1].kind == ptx::Operand::Kind::Vector;
  if (unpack || pack) {
    const auto &parts = (unpack ? ops[0] : ops[1]).elements;
    if (unpack && pack)
      return invalid("mov moves between a vector and a whole register");
    if (parts.size() != 2 && parts.size() != 4)
      return invalid("mov packs 2 or 4 parts");
    const uint32_t whole_bytes = type_bytes(type);
    if (!is_bit_type(type) && type != ValueType::F32 && type != ValueType::F64)
      return invalid("mov with a vector needs a bit type");
    const uint32_t part_bytes = whole_bytes / static_cast<uint32_t>(parts.size());
    const ValueType whole = whole_bytes == 8   ? ValueType::B64
                            : whole_bytes == 4 ? ValueType::B32
                                               : ValueType::B16;
    const ValueType part = part_bytes == 4   ? ValueType::B32
                           : part_bytes == 2 ? ValueType::B16
                           : part_bytes == 1 ? ValueType::B8
                                             : ValueType::None;
    for (size_t k = 0; k < parts.size(); ++k) {
      auto slot = unpack ? destination(parts[k], false) : source(parts[k], false, part);
      if (!slot)
        return false;
      out.v[k] = *slot;
    }
    out.count = static_cast<uint8_t>(parts.size());
    if (unpack) {
      auto a = source(ops[1], false, type);
      if (!a)
        return false;
      out.a = *a;
    } else {
      auto d = destination(ops[0], false);
      if (!d)
        return false;
      out.d = *d;
    }
    return select(unpack ? "mov.unpack" : "mov.pack", whole, part, out);
  }
  // The address of a frame variable is the lane's frame base plus its offset.
  const ptx::Operand &from = ops[1];
  if (from.kind == ptx::Operand::Kind::Register && from.component == 0)
    if (auto timer = timer_of(from.name)) {
      auto d = destination(ops[0], false);
      if (!d)
        return false;
      out.d = *d;
      out.mode = static_cast<uint8_t>(*timer);
      return select("timer", ValueType::None, ValueType::None, out);
    }
  if (from.kind == ptx::Operand::Kind::Symbol || from.kind == ptx::Operand::Kind::Register) {
    if (auto symbol = find_symbol(from.name);
        symbol && symbol->kind == SymbolKind::Frame && !find_register(from.name)) {
      auto d = destination(ops[0], false);
      if (!d)
        return false;
      out.d = *d;
      out.a = kFrameSlot;
      out.b = constant(symbol->offset);
      return select("add", ValueType::U64, ValueType::None, out);
    }
  }
  auto d = destination(ops[0], type == ValueType::Pred);
  auto a = d ? source(from, type == ValueType::Pred, type) : std::nullopt;
  if (!a)
    return false;
  out.d = *d, out.a = *a;
  return select("mov", type, ValueType::None, out);
}

// call{.uni} [(results),] callee, [(arguments)] [, prototype or target list]
bool Decoder::decode_call(const ptx::Instruction &in, Instr &out) {
  const auto &ops = in.operands;
  size_t k = 0;
  const ptx::Operand *results = nullptr, *arguments = nullptr;
  if (k < ops.size() && ops[k].kind == ptx::Operand::Kind::Vector)
    results = &ops[k++];
  if (k >= ops.size())
    return invalid("call needs a callee");
  const ptx::Operand &callee = ops[k++];
  if (k < ops.size() && ops[k].kind == ptx::Operand::Kind::Vector)
    arguments = &ops[k++];
  CallSite site;
  if ((callee.kind == ptx::Operand::Kind::Symbol || callee.kind == ptx::Operand::Kind::Register) &&
      !find_register(callee.name) && !find_symbol(callee.name) &&
      builtin_of(callee.name) != Builtin::None) {
    site.builtin = builtin_of(callee.name);
  } else if (callee.kind == ptx::Operand::Kind::Symbol ||
             (callee.kind == ptx::Operand::Kind::Register && !find_register(callee.name))) {
    auto symbol = find_symbol(callee.name);
    if (!symbol || symbol->kind != SymbolKind::Function) {
      if (status_ != DecodeResult::Status::Ok)
        return false;
      return invalid("call of " + callee.name + ", which is no function with a body here");
    }
    site.callee = static_cast<int32_t>(symbol->offset);
    body_->callees.insert(site.callee);
  } else {
    auto pointer = source(callee, false, ValueType::U64);
    if (!pointer)
      return false;
    out.a = *pointer;
    body_->calls_through_pointer = true;
  }
  auto bind = [&](const ptx::Operand *list, std::vector<uint32_t> &offsets,
                  std::vector<uint32_t> &sizes) {
    if (list == nullptr)
      return true;
    for (const ptx::Operand &element : list->elements) {
      auto symbol =
          element.kind == ptx::Operand::Kind::Symbol || element.kind == ptx::Operand::Kind::Register
              ? find_symbol(element.name)
              : std::nullopt;
      if (!symbol || symbol->kind != SymbolKind::Frame)
        return unsupported("call operand " + ptx::print_operand(element) +
                           " that is not a .param variable");
      offsets.push_back(static_cast<uint32_t>(symbol->offset));
      sizes.push_back(static_cast<uint32_t>(symbol->bytes));
    }
    return true;
  };
  if (!bind(results, site.result_offsets, site.result_sizes) ||
      !bind(arguments, site.argument_offsets, site.argument_sizes))
    return false;
  if (site.builtin != Builtin::None) {
    const BuiltinSignature &signature = kBuiltins[static_cast<size_t>(site.builtin)];
    if (site.argument_offsets.size() != signature.arguments ||
        site.result_offsets.size() > signature.results)
      return invalid("call of " + callee.name + " with the wrong arguments");
  } else if (site.callee >= 0) {
    const Function &function = program_.functions[site.callee];
    if (function.param_offsets.size() != site.argument_offsets.size() ||
        function.return_offsets.size() != site.result_offsets.size())
      return invalid("call of " + function.name + " with " +
                     std::to_string(site.argument_offsets.size()) + " arguments and " +
                     std::to_string(site.result_offsets.size()) + " results, not " +
                     std::to_string(function.param_offsets.size()) + " and " +
                     std::to_string(function.return_offsets.size()));
  }
  out.target = static_cast<uint32_t>(program_.call_sites.size());
  body_->call_sites.push_back(out.target);
  program_.call_sites.push_back(std::move(site));
  return select("call", ValueType::None, ValueType::None, out);
}

} // namespace exec::detail
