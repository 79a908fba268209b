// The decoder's instruction half: each PTX instruction's modifiers, types and operands checked
// against its form and bound to one executable operation.
#include <algorithm>
#include <array>

#include "exec/decode_tables.h"
#include "exec/decoder.h"
#include "ptx/printer.h"

namespace exec::detail {

namespace {

// How the decoder treats each PTX opcode: every opcode of the PTX table has one family, and
// the families (not the opcodes) are what the decoder switches over.
enum class Family {
  // Must stay the first enumerator: kFamilies starts out zero-filled, and zero has to mean
  // Unsupported for opcodes that are given no family.
  Unsupported,
  IntegerArithmetic, // add sub
  Multiply,          // mul mad
  Binary,            // div rem min max shl shr
  Logic,             // and or xor
  Unary,             // abs neg not cnot
  Mov,
  Selp,
  Setp,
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
};

// The length of kFamilies, counted from the opcode list so that the table grows with it. The extra
// one is for Invalid, which has a value but no row.
constexpr size_t kOpcodeCount = [] {
  size_t count = 1; // Invalid
#define PTX_OPCODE(enumerator, mnemonic) ++count;
#include "ptx/opcodes.def"
#undef PTX_OPCODE
  return count;
}();

// Built at compile time and indexed by opcode value. Opcodes not set below keep the zero value,
// Unsupported, so a new opcode is refused by name until it is given a family here and a case in
// decode_operation.
constexpr std::array<Family, kOpcodeCount> kFamilies = [] {
  std::array<Family, kOpcodeCount> table{};
  using ptx::Opcode;
  auto set = [&](Opcode opcode, Family family) { table[static_cast<size_t>(opcode)] = family; };
  set(Opcode::Add, Family::IntegerArithmetic);
  set(Opcode::Sub, Family::IntegerArithmetic);
  set(Opcode::Mul, Family::Multiply);
  set(Opcode::Mad, Family::Multiply);
  for (Opcode opcode : {Opcode::Div, Opcode::Rem, Opcode::Min, Opcode::Max, Opcode::Shl,
                        Opcode::Shr})
    set(opcode, Family::Binary);
  for (Opcode opcode : {Opcode::And, Opcode::Or, Opcode::Xor})
    set(opcode, Family::Logic);
  for (Opcode opcode : {Opcode::Abs, Opcode::Neg, Opcode::Not, Opcode::Cnot})
    set(opcode, Family::Unary);
  set(Opcode::Mov, Family::Mov);
  set(Opcode::Selp, Family::Selp);
  set(Opcode::Setp, Family::Setp);
  set(Opcode::Cvt, Family::Cvt);
  set(Opcode::Cvta, Family::Cvta);
  set(Opcode::Ld, Family::Ld);
  set(Opcode::St, Family::St);
  set(Opcode::Bra, Family::Bra);
  set(Opcode::Exit, Family::Exit);
  set(Opcode::Ret, Family::Ret);
  set(Opcode::Call, Family::Call);
  set(Opcode::Trap, Family::Trap);
  set(Opcode::Bar, Family::Barrier);
  set(Opcode::Barrier, Family::Barrier);
  set(Opcode::Shfl, Family::Shfl);
  set(Opcode::Vote, Family::Vote);
  set(Opcode::Activemask, Family::Activemask);
  set(Opcode::Match, Family::Match);
  set(Opcode::Redux, Family::Redux);
  return table;
}();

// Bit types carry no sign or order. setp uses this to limit them to eq and ne, and decode_mov uses
// it to decide which types may be split into parts.
bool is_bit_type(ValueType type) {
  return type == ValueType::B8 || type == ValueType::B16 || type == ValueType::B32 ||
         type == ValueType::B64;
}

} // namespace

// Each family takes its modifiers from m, binds the operands to slots in out and ends by handing
// select a key, such as add.sat, with the types that pick the operation. On failure the cause is
// reported through invalid or unsupported, and false is passed up. The mnemonic alone is often the
// key, so its spelling matters to select.
bool Decoder::decode_operation(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const auto &ops = in.operands;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  // Reports the error itself, so a caller that gets nullopt only has to return false.
  auto one_type = [&]() -> std::optional<ValueType> {
    if (m.types.size() == 1)
      return m.types[0];
    invalid(mnemonic + " needs exactly one type");
    return std::nullopt;
  };
  // The count includes the destination. Like one_type it has already reported a mismatch when it
  // returns false, and it has to come before ops is indexed.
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
    // Sources fill a, b and c in that order, so `sources` may be at most 3. Slots past it keep
    // what they held, which the mad.wide step below relies on to tell mul from mad.
    uint32_t *slots[] = {&out.a, &out.b, &out.c};
    for (size_t k = 0; k < sources; ++k) {
      // With predicate_last only the third source, k == 2, becomes a predicate. That is selp's
      // selector, while d, a and b keep the instruction's type.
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

  // Every case returns by itself, so none falls through to another except where two labels share
  // one body.
  switch (kFamilies[static_cast<size_t>(in.opcode)]) {
  case Family::Unsupported:
    return unsupported(mnemonic + " is not supported yet");
  case Family::IntegerArithmetic: {
    // Carry is refused before the operands are looked at, so that add.cc is reported as
    // unsupported and not as a malformed instruction.
    if (m.take("cc"))
      return unsupported(mnemonic + ".cc (carry) is not supported yet");
    bool saturate = m.take("sat");
    auto type = one_type();
    if (!type || !plain(2, *type))
      return false;
    // Saturation has its own key, add.sat or sub.sat, and only the .s32 type gets as far as select
    // with it.
    if (saturate && *type != ValueType::S32)
      return invalid(mnemonic + ".sat applies to .s32 only");
    return select(saturate ? mnemonic + ".sat" : mnemonic, *type, ValueType::None, out);
  }
  case Family::Multiply: {
    if (m.take("cc"))
      return unsupported(mnemonic + ".cc (carry) is not supported yet");
    if (m.take("sat"))
      return unsupported(mnemonic + ".sat is not supported yet");
    // The mode becomes part of the key, as in mul.lo or mad.wide. Floating-point types may go
    // without it, in which case the plain mnemonic is the key.
    auto mode = m.take_first_of({"lo", "hi", "wide"});
    auto type = one_type();
    if (!type)
      return false;
    if (!mode && !is_float(*type))
      return invalid(mnemonic + " needs .lo, .hi or .wide");
    if (!plain(in.opcode == ptx::Opcode::Mad ? 3 : 2, *type))
      return false;
    // Only mad fills c, so for mul it is still kNoSlot and ops[3], which mul does not have, is not
    // read. A register addend needs no second look: for mad.wide.u16 with an immediate addend, the
    // first binding used .u16, which is too narrow for a 32-bit sum.
    if (mode && *mode == "wide" && out.c != kNoSlot && is_immediate(out.c)) {
      // mad.wide's addend has the doubled type: rebind an immediate to its full bits.
      auto s = source(ops[3], false, ValueType::B64);
      if (!s)
        return false;
      out.c = *s;
    }
    return select(mode ? mnemonic + "." + *mode : mnemonic, *type, ValueType::None, out);
  }
  case Family::Binary: {
    auto type = one_type();
    if (!type)
      return false;
    // Shifts cannot go through plain, which would give the amount the type of the value: in
    // shl.b64 the value is bound as .b64 and the amount as .u32.
    if (in.opcode == ptx::Opcode::Shl || in.opcode == ptx::Opcode::Shr) {
      // The shift amount is always .u32.
      if (!operand_count(3))
        return false;
      // Each binding is attempted only if the one before it succeeded, so testing the last one
      // covers all three and a failure is not followed by further errors.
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
    // mov goes to a method of its own because its operands may be vectors or the addresses of
    // variables.
    return decode_mov(in, *type, out);
  }
  case Family::Selp: {
    auto type = one_type();
    // The sources are a and b of the instruction's type and then the selecting predicate, four
    // operands with the destination.
    if (!type || !plain(3, *type, true))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Family::Setp: {
    // Maps each word to a comparison and to whether it is restricted to unsigned operands. lo, ls,
    // hi and hs share Lt, Le, Gt and Ge with the ordinary words, so only the flag tells them
    // apart.
    static const std::map<std::string_view, std::pair<Compare, bool>> compares = {
        {"eq", {Compare::Eq, false}}, {"ne", {Compare::Ne, false}}, {"lt", {Compare::Lt, false}},
        {"le", {Compare::Le, false}}, {"gt", {Compare::Gt, false}}, {"ge", {Compare::Ge, false}},
        {"lo", {Compare::Lt, true}},  {"ls", {Compare::Le, true}},  {"hi", {Compare::Gt, true}},
        {"hs", {Compare::Ge, true}}};
    auto compare = m.take_first_of({"eq", "ne", "lt", "le", "gt", "ge", "lo", "ls", "hi", "hs"});
    if (!compare) {
      // These words compare floating-point values and are recognised only to report them as
      // unsupported. Without this step they would be reported as an absent comparison.
      if (m.take_first_of({"equ", "neu", "ltu", "leu", "gtu", "geu", "num", "nan"}))
        return unsupported("floating-point setp is not supported yet");
      return invalid("setp needs a comparison");
    }
    auto [which, unsigned_only] = compares.at(*compare);
    // The boolean operator is optional, and having one means a further predicate operand to
    // combine the comparison with.
    auto combine = m.take_first_of({"and", "or", "xor"});
    auto type = one_type();
    if (!type)
      return false;
    // Excludes predicates and 8-bit types. The size test comes second, so type_bytes is not asked
    // about Pred.
    if (*type == ValueType::Pred || type_bytes(*type) < 2)
      return invalid("setp compares 16-, 32- or 64-bit values, not ." + in.modifiers.back());
    // The unsigned words clash with signed types: setp.lo.s32 is rejected, while setp.lo.u32
    // becomes Lt.
    if (unsigned_only && is_signed(*type))
      return invalid("setp." + *compare + " compares unsigned values, not ." +
                     std::string(in.modifiers.back()));
    // Bit patterns can only be equal or different, so setp.eq.b32 passes and setp.lt.b32 does not.
    // Because lo, ls, hi and hs map to ordering comparisons, they are rejected here for bit types
    // too.
    if (is_bit_type(*type) && which != Compare::Eq && which != Compare::Ne)
      return invalid("setp." + *compare + " orders values, which bit types (." +
                     in.modifiers.back() + ") do not have; only eq and ne apply");
    out.compare = which;
    out.combine = !combine            ? Combine::None
                  : *combine == "and" ? Combine::And
                  : *combine == "or"  ? Combine::Or
                                      : Combine::Xor;
    // Without an operator the operands are p, a and b; with one a predicate c follows, which makes
    // four. This check covers the ops[3] access below.
    if (!operand_count(combine ? 4 : 3))
      return false;
    auto p = destination(ops[0], true);
    if (!p)
      return false;
    out.d = *p;
    // The p|q form writes a second predicate. An underscore discards it by pointing d2 at the sink
    // slot; any other name has to be a predicate register.
    if (!ops[0].pair.empty()) {
      auto q = ops[0].pair == "_" ? std::optional<uint32_t>(kSinkSlot)
                                  : destination_name(ops[0].pair, true);
      if (!q)
        return false;
      out.d2 = *q;
    }
    auto a = source(ops[1], false, *type), b = a ? source(ops[2], false, *type) : std::nullopt;
    if (!a || !b)
      return false;
    out.a = *a, out.b = *b;
    if (combine) {
      // The combining predicate may be written with a leading !, which source reports through
      // negate_c instead of through the slot.
      auto c = source(ops[3], true, ValueType::Pred, &out.negate_c);
      if (!c)
        return false;
      out.c = *c;
    }
    // Unsigned comparisons (lo, ls, hi, hs) on b and u types compare as unsigned.
    ValueType key_type = unsigned_only && is_bit_type(*type) ? *type : *type;
    return select("setp", key_type, ValueType::None, out);
  }
  case Family::Cvt: {
    // Rounding modifiers only apply to conversions involving floating point.
    if (m.take_first_of({"rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi", "rna", "rs"}))
      return unsupported("floating-point cvt is not supported yet");
    if (m.take("ftz"))
      return unsupported("floating-point cvt is not supported yet");
    // Saturation travels as a flag in out, unlike for add and sub, where it is part of the key.
    out.saturate = m.take("sat");
    // The order matters: the destination type is first and the source type second. cvt.u32.u8
    // therefore selects with U32 and U8, and its source operand is bound as .u8.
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
    // The direction becomes part of the key: cvta.to.global turns a generic address into a global
    // one, cvta.global the reverse.
    bool to = m.take("to");
    auto space = m.take_first_of({"global", "shared", "local", "const", "param", "shared::cta"});
    if (!space)
      return invalid("cvta needs a state space");
    // shared::cta is another spelling of shared, so both use the same key.
    if (*space == "shared::cta")
      *space = "shared";
    auto type = one_type();
    if (!type || !plain(1, *type))
      return false;
    return select(std::string("cvta.") + (to ? "to." : "") + *space, *type, ValueType::None, out);
  }
  case Family::Ld:
    return decode_memory(in, m, out, false);
  case Family::St:
    return decode_memory(in, m, out, true);
  case Family::Bra: {
    // Accepted and then ignored: .uni says that all threads go the same way, and the operation
    // chosen is the same with or without it.
    m.take("uni");
    if (!operand_count(1))
      return false;
    if (ops[0].kind != ptx::Operand::Kind::Symbol)
      return invalid("bra needs a label");
    if (!m.types.empty())
      return invalid("bra takes no type");
    // The label may lie further on, where its position is not known yet, so the branch is noted
    // with the current length of program_.code for its target to be filled in later. The note
    // keeps a pointer to the instruction, which has to stay alive until then.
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
    // Both take no operands and no types; only the key separates leaving a function from ending
    // the thread.
    return select(in.opcode == ptx::Opcode::Ret ? "ret" : "exit", ValueType::None,
                  ValueType::None, out);
  }
  case Family::Call:
    m.take("uni");
    if (!m.types.empty())
      return invalid("call takes no type");
    // decode_call reads the operands itself, because the result and argument lists are optional
    // and their number varies.
    return decode_call(in, out);
  case Family::Trap:
    if (!operand_count(0))
      return false;
    return select("trap", ValueType::None, ValueType::None, out);
  case Family::Barrier: {
    m.take("cta");
    m.take("aligned");
    // The warp barrier returns from inside this block: its single operand is a member mask, not a
    // barrier number, and it leaves uses_barrier untouched.
    if (m.take("warp")) {
      if (!m.take("sync"))
        return invalid("bar.warp needs .sync");
      if (!operand_count(1) || !member_mask(0))
        return false;
      return select("bar.warp.sync", ValueType::None, ValueType::None, out);
    }
    // bar and barrier, with or without .cta, end up with the same bar.* keys, so select sees one
    // spelling for both.
    std::string key;
    if (m.take("sync"))
      key = "bar.sync";
    else if (m.take("arrive"))
      key = "bar.arrive";
    else if (m.take("red")) {
      auto kind = m.take_first_of({"popc", "and", "or"});
      if (!kind)
        return invalid(mnemonic + ".red needs .popc, .and or .or");
      key = "bar.red." + *kind;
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
      // The two sides must agree: popc needs .u32 because it counts threads, and the and and or
      // reductions may not have it.
      if ((key == "bar.red.popc") != (type == ValueType::U32))
        return invalid(key + " takes ." + (key == "bar.red.popc" ? "u32" : "pred"));
    } else if (!m.types.empty()) {
      return invalid(key + " takes no type");
    }
    // [d,] a [, b] [, {!}c]
    size_t k = 0;
    // A reduction has a destination in front and a predicate at the end, so it takes two operands
    // more than the other forms do.
    if (red) {
      if (ops.size() < 3 || ops.size() > 4)
        return invalid(key + " takes 3 or 4 operands");
      auto d = destination(ops[k++], type == ValueType::Pred);
      if (!d)
        return false;
      out.d = *d;
    } else if (ops.empty() || ops.size() > 2) {
      return invalid(key + " takes 1 or 2 operands");
    }
    auto a = source(ops[k++], false, ValueType::U32);
    if (!a)
      return false;
    out.a = *a;
    // For a reduction the last operand is the predicate and must not be read as the thread count.
    // With d, a, c, k is 2 and last is 2, so b is skipped; with d, a, b, c, last is 3 and ops[2]
    // becomes b.
    const size_t last = red ? ops.size() - 1 : ops.size();
    if (k < last) {
      auto b = source(ops[k++], false, ValueType::U32);
      if (!b)
        return false;
      out.b = *b;
    }
    // For .sync and .red the thread count is optional and b may stay unset, but an arrive without
    // a count is rejected.
    if (key == "bar.arrive" && out.b == kNoSlot)
      return invalid("bar.arrive needs a thread count");
    if (red) {
      // k now stands at the last operand whether or not a thread count was read, and a leading !
      // is recorded in negate_c.
      auto c = source(ops[k], true, ValueType::Pred, &out.negate_c);
      if (!c)
        return false;
      out.c = *c;
    }
    // Set on the program as a whole once a barrier across the thread block has been decoded.
    program_.uses_barrier = true;
    return select(key, type, ValueType::None, out);
  }
  case Family::Shfl: {
    if (!m.take("sync"))
      return unsupported("shfl without .sync (before sm_70) is not supported");
    auto mode = m.take_first_of({"up", "down", "bfly", "idx"});
    if (!mode)
      return invalid("shfl needs .up, .down, .bfly or .idx");
    // The mode is kept as a number, 0 up, 1 down, 2 bfly and 3 idx, because all four share the key
    // shfl.sync. The code that runs the operation has to use the same numbering.
    out.mode = *mode == "up" ? 0 : *mode == "down" ? 1 : *mode == "bfly" ? 2 : 3;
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
    // The optional d|p form also yields a predicate. It is handled as in setp, with an underscore
    // sent to the sink slot.
    if (!ops[0].pair.empty()) {
      auto p = ops[0].pair == "_" ? std::optional<uint32_t>(kSinkSlot)
                                  : destination_name(ops[0].pair, true);
      if (!p)
        return false;
      out.d2 = *p;
    }
    // a is the value, b the lane or offset and c the packed clamp and mask; the member mask comes
    // last, at index 4, and goes to e.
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
    auto mode = m.take_first_of({"all", "any", "uni", "ballot"});
    if (!mode)
      return invalid("vote needs .all, .any, .uni or .ballot");
    // Numbered 0 all, 1 any, 2 uni and 3 ballot, again with a single key, vote.sync, for all of
    // them.
    out.mode = *mode == "all" ? 0 : *mode == "any" ? 1 : *mode == "uni" ? 2 : 3;
    auto type = one_type();
    if (!type)
      return false;
    // ballot has to give .b32 and the others .pred. For vote.all.b32 the first test compares false
    // with true and rejects it; for vote.all.u32 both sides are false, and the second test catches
    // it.
    if ((*mode == "ballot") != (*type == ValueType::B32) ||
        (*mode != "ballot" && *type != ValueType::Pred))
      return invalid("vote." + *mode + " gives ." + (*mode == "ballot" ? "b32" : "pred"));
    if (!operand_count(3))
      return false;
    auto d = destination(ops[0], *type == ValueType::Pred);
    // The source predicate goes into a, yet its negation is recorded in negate_c, the flag setp
    // and bar.red use for c.
    auto a = d ? source(ops[1], true, ValueType::Pred, &out.negate_c) : std::nullopt;
    if (!a || !member_mask(2))
      return false;
    out.d = *d, out.a = *a;
    return select("vote.sync", *type, ValueType::None, out);
  }
  case Family::Activemask: {
    auto type = one_type();
    // The missing type has already been reported by one_type, so in that case the method just
    // returns false without a second message.
    if (!type || *type != ValueType::B32 || !operand_count(1))
      return type ? invalid("activemask gives one .b32") : false;
    auto d = destination(ops[0], false);
    if (!d)
      return false;
    out.d = *d;
    return select("activemask", ValueType::B32, ValueType::None, out);
  }
  case Family::Match: {
    auto mode = m.take_first_of({"any", "all"});
    // The two modifiers are required together, and the mode then becomes part of the key, as in
    // match.any.sync.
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
    if (!ops[0].pair.empty()) {
      // Only match.all can say whether all members agreed, so a second destination on match.any is
      // an error even when it is an underscore.
      if (*mode == "any")
        return invalid("match.any gives no predicate");
      auto p = ops[0].pair == "_" ? std::optional<uint32_t>(kSinkSlot)
                                  : destination_name(ops[0].pair, true);
      if (!p)
        return false;
      out.d2 = *p;
    }
    auto a = source(ops[1], false, *type);
    if (!a || !member_mask(2))
      return false;
    out.a = *a;
    return select("match." + *mode + ".sync", *type, ValueType::None, out);
  }
  case Family::Redux: {
    if (!m.take("sync"))
      return invalid("redux needs .sync");
    // The reduction goes into the key, for example redux.sync.add, and the type then picks the
    // variant.
    auto kind = m.take_first_of({"add", "min", "max", "and", "or", "xor"});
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
    return select("redux.sync." + *kind, *type, ValueType::None, out);
  }
  }
  // Every case above returns, so this line is reached only with a value that is none of the
  // enumerators, and it gives the function a result on that path.
  return unsupported(mnemonic + " is not supported yet");
}

// mov d, a; with a vector on either side, packing parts into a whole or unpacking them; and
// mov of a variable's or function's address.
bool Decoder::decode_mov(const ptx::Instruction &in, ValueType type, Instr &out) {
  const auto &ops = in.operands;
  if (ops.size() != 2)
    return invalid("mov takes 2 operands");
  // A vector destination means unpacking and a vector source means packing. At most one side may
  // be a vector.
  const bool unpack = ops[0].kind == ptx::Operand::Kind::Vector;
  const bool pack = ops[1].kind == ptx::Operand::Kind::Vector;
  if (unpack || pack) {
    const auto &parts = (unpack ? ops[0] : ops[1]).elements;
    if (unpack && pack)
      return invalid("mov moves between a vector and a whole register");
    if (parts.size() != 2 && parts.size() != 4)
      return invalid("mov packs 2 or 4 parts");
    // The size of a part follows from the whole and the number of parts: .b64 in 2 parts gives 4
    // bytes each, .b32 in 4 parts gives 1.
    const uint32_t whole_bytes = type_bytes(type);
    if (!is_bit_type(type) && type != ValueType::F32 && type != ValueType::F64)
      return invalid("mov with a vector needs a bit type");
    const uint32_t part_bytes = whole_bytes / static_cast<uint32_t>(parts.size());
    // f32 and f64 are mapped to the bit type of the same size, so select sees only bit types for
    // pack and unpack.
    const ValueType whole = whole_bytes == 8 ? ValueType::B64
                            : whole_bytes == 4 ? ValueType::B32
                                               : ValueType::B16;
    // None covers sizes that do not divide into parts of 1, 2 or 4 bytes: .b16 in 4 parts gives 2
    // / 4, which is 0 in integer division.
    const ValueType part = part_bytes == 4   ? ValueType::B32
                           : part_bytes == 2 ? ValueType::B16
                           : part_bytes == 1 ? ValueType::B8
                                             : ValueType::None;
    // The parts share v in both directions, as destinations when unpacking and as sources when
    // packing. Their order in the operand list is kept, so v[0] is the first one written there.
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
  if (from.kind == ptx::Operand::Kind::Symbol || from.kind == ptx::Operand::Kind::Register) {
    // A register of the same name takes precedence, so the lookup of the symbol counts only when
    // find_register finds nothing. Both operand kinds are tried because a variable's name can be
    // parsed as a register.
    if (auto symbol = find_symbol(from.name);
        symbol && symbol->kind == SymbolKind::Frame && !find_register(from.name)) {
      auto d = destination(ops[0], false);
      if (!d)
        return false;
      out.d = *d;
      // The base differs from lane to lane, so the address cannot be a constant. The mov becomes a
      // 64-bit add: for a variable at offset 16 it computes the frame base plus 16, whatever type
      // the mov had.
      out.a = kFrameSlot;
      out.b = constant(symbol->offset);
      return select("add", ValueType::U64, ValueType::None, out);
    }
  }
  // Everything else goes through source, and .pred moves bind both sides as predicates.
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
  // A list in front of the callee holds the results and one after it the arguments. Both are
  // optional, so k moves on only when a list is present.
  if (k < ops.size() && ops[k].kind == ptx::Operand::Kind::Vector)
    results = &ops[k++];
  if (k >= ops.size())
    return invalid("call needs a callee");
  const ptx::Operand &callee = ops[k++];
  if (k < ops.size() && ops[k].kind == ptx::Operand::Kind::Vector)
    arguments = &ops[k++];
  CallSite site;
  // A name parsed as a register but not declared as one is looked up as a function. Only a
  // declared register makes the call indirect.
  if (callee.kind == ptx::Operand::Kind::Symbol ||
      (callee.kind == ptx::Operand::Kind::Register && !find_register(callee.name))) {
    auto symbol = find_symbol(callee.name);
    if (!symbol || symbol->kind != SymbolKind::Function) {
      // If the lookup has already recorded an error, that message is kept and not replaced by this
      // more general one.
      if (status_ != DecodeResult::Status::Ok)
        return false;
      return invalid("call of " + callee.name + ", which is no function with a body here");
    }
    // For a function symbol, offset holds its index in program_.functions, not a byte offset.
    site.callee = static_cast<int32_t>(symbol->offset);
    body_->callees.insert(site.callee);
  } else {
    auto pointer = source(callee, false, ValueType::U64);
    if (!pointer)
      return false;
    // The function's address is read from a 64-bit source at run time. site.callee is not assigned
    // on this path, and the argument check further down applies only when it is zero or more.
    out.a = *pointer;
    body_->calls_through_pointer = true;
  }
  // Turns a list into frame offsets and sizes, which is what the call needs to copy values between
  // frames. An absent list leaves the vectors empty and is no error, so a call without results has
  // zero of them.
  auto bind = [&](const ptx::Operand *list, std::vector<uint32_t> &offsets,
                  std::vector<uint32_t> &sizes) {
    if (list == nullptr)
      return true;
    for (const ptx::Operand &element : list->elements) {
      auto symbol = element.kind == ptx::Operand::Kind::Symbol ||
                            element.kind == ptx::Operand::Kind::Register
                        ? find_symbol(element.name)
                        : std::nullopt;
      // Values are passed through .param variables in the caller's frame, so a plain register or
      // an immediate is refused here.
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
  // The counts can be compared only when the callee is known now. A call with two arguments to a
  // function with one parameter is rejected here; a call through a pointer skips this check.
  if (site.callee >= 0) {
    const Function &function = program_.functions[site.callee];
    if (function.param_offsets.size() != site.argument_offsets.size() ||
        function.return_offsets.size() != site.result_offsets.size())
      return invalid("call of " + function.name + " with " +
                     std::to_string(site.argument_offsets.size()) + " arguments and " +
                     std::to_string(site.result_offsets.size()) + " results, not " +
                     std::to_string(function.param_offsets.size()) + " and " +
                     std::to_string(function.return_offsets.size()));
  }
  // The index has to be taken before the push_back below, while size() is still the position the
  // new site will get. The instruction carries only this index, and the body lists it too, so that
  // its own calls can be found.
  out.target = static_cast<uint32_t>(program_.call_sites.size());
  body_->call_sites.push_back(out.target);
  program_.call_sites.push_back(std::move(site));
  return select("call", ValueType::None, ValueType::None, out);
}

// Loads and stores share this path, because they differ only in the order of the operands and in
// whether the data is bound as sources or destinations. The modifiers are taken first, then the
// data slots and the address, and the key is built last.
bool Decoder::decode_memory(const ptx::Instruction &in, Modifiers &m, Instr &out, bool is_store) {
  const std::string mnemonic = is_store ? "st" : "ld";
  const auto &ops = in.operands;
  // Orderings stronger than weak are refused and not ignored, because dropping them would change
  // what a program may observe. weak and volatile are accepted just below without any effect.
  if (m.take_first_of({"relaxed", "acquire", "release", "mmio"}))
    return unsupported("memory-ordered " + mnemonic + " is not supported yet");
  m.take("weak");
  m.take("volatile");
  // Cache operators and eviction hints change nothing here.
  while (m.take_first_of({"ca", "cg", "cs", "lu", "cv", "wb", "wt", "nc", "L1::evict_normal",
                          "L1::evict_unchanged", "L1::evict_first", "L1::evict_last",
                          "L1::no_allocate", "L2::evict_normal", "L2::evict_first",
                          "L2::evict_last", "L2::64B", "L2::128B", "L2::256B"})) {
  }
  // Unlike the hints above, this one comes with an operand of its own, so it cannot simply be
  // skipped.
  if (m.take("L2::cache_hint"))
    return unsupported(mnemonic + " with a cache policy operand is not supported yet");
  auto space_word = m.take_first_of({"global", "shared", "shared::cta", "local", "param",
                                     "param::entry", "param::func", "const", "shared::cluster"});
  // Without a space word the access stays Generic, and its key gets no suffix: ld for a load and
  // st for a store.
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
    else
      return unsupported(mnemonic + "." + *space_word + " is not supported yet");
  }
  auto vector = m.take_first_of({"v2", "v4", "v8"});
  // The number of elements is 1 without a vector word. Eight is turned away before v is filled, so
  // at most four slots are written below.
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

  // ld has the data first and the address second, and st the other way round.
  const ptx::Operand &data = ops[is_store ? 1 : 0];
  const ptx::Operand &address = ops[is_store ? 0 : 1];
  if (address.kind != ptx::Operand::Kind::Address)
    return invalid(mnemonic + " needs an address in [ ]");
  // A single register is treated as a list of one, so the loop below serves scalars and vectors
  // alike.
  std::vector<const ptx::Operand *> elements;
  if (data.kind == ptx::Operand::Kind::Vector)
    for (const ptx::Operand &element : data.elements)
      elements.push_back(&element);
  else
    elements.push_back(&data);
  // The modifier and the operand must agree, so ld.v2 with four registers fails. The check also
  // keeps the loop from reading past the end of elements.
  if (elements.size() != out.count)
    return invalid(mnemonic + " moves " + std::to_string(out.count) + " elements, not " +
                   std::to_string(elements.size()));
  for (uint32_t k = 0; k < out.count; ++k) {
    auto slot = is_store ? source(*elements[k], false, type) : destination(*elements[k], false);
    if (!slot)
      return false;
    out.v[k] = *slot;
  }
  // The size covers the whole access: v4 with .f32 gives 4 * 4 = 16 bytes. space is passed by
  // reference and may come back changed from Param to Local, which is why the key is built only
  // after this call.
  if (!decode_address(address, space, type_bytes(type) * out.count, out))
    return false;
  // Indexed by the value of Space, so the order here has to follow that enum. The empty entry is
  // for Generic.
  static const char *const names[] = {"", "global", "shared", "local", "param"};
  std::string key = mnemonic;
  if (space != Space::Generic)
    key += std::string(".") + names[static_cast<int>(space)];
  // Writes to a call's .param variables have become Local by now, so what is still Param is the
  // kernel's parameter block, which stores may not touch.
  if (is_store && space == Space::Param)
    return invalid("st.param writes only the .param variables of a call");
  return select(key, type, ValueType::None, out);
}

// [reg], [reg+imm], [symbol+imm] or [imm]: a base (an immediate 0 when there is no register, the
// frame base for frame variables) and a constant offset with the symbol's offset folded in.
// Parameters of functions and of calls live in the lane's frame: their accesses are local.
bool Decoder::decode_address(const ptx::Operand &operand, Space &space, uint32_t access_bytes,
                             Instr &out) {
  // The base starts as an immediate zero and the offset as the written constant. A register or
  // frame variable then replaces the base, while the other symbols only add to the offset, so
  // [imm] needs no further work.
  out.a = constant(0);
  out.offset = operand.integer;
  // Kernels have a negative index here, so inside one .param still means the parameter block. In a
  // function the change comes before the symbol checks, which then expect Local.
  if (space == Space::Param && body_->index >= 0)
    space = Space::Local; // in a function, .param is its frame
  // With no name the address is the constant alone, already in offset. Registers are looked up
  // before symbols, so a register wins when both have the name.
  if (operand.name.empty()) {
  } else if (const Register *reg = find_register(operand.name); reg != nullptr) {
    if (reg->type == ValueType::Pred)
      return invalid("predicate " + operand.name + " used as an address");
    out.a = reg->slot;
    // Set for registers smaller than 8 bytes, whose value does not fill a 64-bit address.
    out.narrow_address = reg->bytes < 8;
  } else if (auto symbol = find_symbol(operand.name)) {
    switch (symbol->kind) {
    case SymbolKind::KernelParam:
      // A kernel parameter can be reached only through .param. A generic access is reported as
      // unsupported, and one that names another space as invalid.
      if (space != Space::Param)
        return space == Space::Generic
                   ? unsupported("generic access to kernel parameter " + operand.name +
                                 " is not supported yet")
                   : invalid("parameter " + operand.name + " is not in the space accessed");
      break;
    case SymbolKind::Frame:
      // In a kernel the .param variables of a call are frame variables too, so they are told apart
      // from kernel parameters by the symbol and not by the modifier.
      if (space == Space::Param)
        space = Space::Local;
      if (space != Space::Local)
        return space == Space::Generic
                   ? unsupported("generic access to variable " + operand.name +
                                 " is not supported yet; convert its address with cvta")
                   : invalid("variable " + operand.name + " is not in the space accessed");
      out.a = kFrameSlot;
      break;
    // The base stays an immediate zero, since a shared variable is addressed by its offset in the
    // shared space alone, and that offset is added below.
    case SymbolKind::Shared:
      if (space != Space::Shared)
        return space == Space::Generic
                   ? unsupported("generic access to variable " + operand.name +
                                 " is not supported yet; convert its address with cvta")
                   : invalid("variable " + operand.name + " is not in the space accessed");
      break;
    case SymbolKind::Function:
      return invalid("function " + operand.name + " used as a data address");
    }
    // Folds the symbol's position into the constant: [x+4] with x at offset 32 gives 36.
    out.offset += static_cast<int64_t>(symbol->offset);
  } else if (operand.name.starts_with("%")) {
    // A leading % marks a register name, so an unknown one is an error in the program and is
    // reported as invalid, not unsupported.
    return invalid("unknown register " + operand.name);
  } else {
    return unsupported("access to " + operand.name +
                       " (module .global and .const variables are not supported yet)");
  }
  // Only an address without a register is known at this point and can be checked. In a 16-byte
  // block 8 bytes at offset 12 would end at 20 and are rejected, while at offset 8 they just fit.
  // The test for a negative offset comes first because the cast to unsigned would turn it into a
  // huge number.
  if (space == Space::Param && is_immediate(out.a) &&
      (out.offset < 0 || uint64_t(out.offset) + access_bytes > kernel_.param_bytes))
    return invalid("access of " + std::to_string(access_bytes) + " bytes at offset " +
                   std::to_string(out.offset) + " lies outside the " +
                   std::to_string(kernel_.param_bytes) + "-byte parameter block");
  return true;
}

} // namespace exec::detail
