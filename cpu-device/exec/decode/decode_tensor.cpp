// The decoder of the warp-wide matrix instructions (wmma, mma, ldmatrix) and the asynchronous
// copies (cp.async): shapes, layouts, fragment registers and addresses checked and bound.
#include <algorithm>

#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "exec/program/matrix.h"

namespace exec::detail {

namespace {

// The multiply's key by the types of D and C ("wmma.mma.f32.f16": f32 D, f16 C); the decoder
// refuses bf16 D and C before it asks.
std::string_view multiply_key(bool wmma, Elem d, Elem c) {
  // Every type but F32 counts as f16 here, so other types must be ruled out by the caller.
  const bool d32 = d == Elem::F32, c32 = c == Elem::F32;
  if (wmma)
    return d32 ? (c32 ? "wmma.mma.f32.f32" : "wmma.mma.f32.f16")
               : (c32 ? "wmma.mma.f16.f32" : "wmma.mma.f16.f16");
  return d32 ? (c32 ? "mma.sync.f32.f32" : "mma.sync.f32.f16")
             : (c32 ? "mma.sync.f16.f32" : "mma.sync.f16.f16");
}

// Maps a value type to a matrix element type, or to nullopt when a matrix cannot hold it. The
// 4-bit, 1-bit and tf32 elements have no value type, so they cannot come out of here;
// decode_tensor recognises them by their words.
std::optional<Elem> elem_of(ValueType type) {
  switch (type) {
  case ValueType::F16:
    return Elem::F16;
  case ValueType::BF16:
    return Elem::BF16;
  case ValueType::F32:
    return Elem::F32;
  case ValueType::S8:
    return Elem::S8;
  case ValueType::U8:
    return Elem::U8;
  case ValueType::S32:
    return Elem::S32;
  case ValueType::F64:
    return Elem::F64;
  default:
    return std::nullopt;
  }
}

// The reverse of elem_of for every element type that elem_of can return.
ValueType value_type_of(Elem elem) {
  switch (elem) {
  case Elem::F16:
    return ValueType::F16;
  case Elem::BF16:
    return ValueType::BF16;
  case Elem::F32:
    return ValueType::F32;
  case Elem::S8:
    return ValueType::S8;
  case Elem::U8:
    return ValueType::U8;
  case Elem::S32:
    return ValueType::S32;
  case Elem::F64:
    return ValueType::F64;
  case Elem::S4:
  case Elem::U4:
  case Elem::B1:
  case Elem::TF32:
    break; // no value type of their own: the fragments are b32 registers
  }
  return ValueType::F32;
}

bool is_byte(Elem elem) { return elem == Elem::S8 || elem == Elem::U8; }

// The integer multiplies: .s32 D and C, .s8 or .u8 A and B.
bool integer_types(std::optional<Elem> d, std::optional<Elem> a, std::optional<Elem> b,
                   std::optional<Elem> c) {
  // An empty optional compares unequal to any element type, so D and C need no separate test; A
  // and B are dereferenced and must be tested first. A and B may differ in sign.
  return d == Elem::S32 && c == Elem::S32 && a && b && is_byte(*a) && is_byte(*b);
}


} // namespace

// Recognises modifiers by taking them out of `m`, checks shapes, types and operand counts, binds
// the operands into `out`, and ends in select(), which is given the key and types of the
// operation. There is one block each for wmma, mma and ldmatrix; any other opcode is treated as
// cp. A false return follows a refusal by invalid() or unsupported(), or by a helper that binds an
// operand.
bool Decoder::decode_tensor(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  const auto &ops = in.operands;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  const uint32_t all_lanes = constant(kAllLanes);

  auto warp_wide = [&](const std::string &what) {
    if (!m.take("sync") || !m.take("aligned"))
      return invalid(what + " needs .sync.aligned");
    out.e = all_lanes; // every lane of the warp takes part
    return true;
  };
  // Without a space word the access stays generic. Both spellings of shared memory give the same
  // space.
  auto state_space = [&](Space &space) {
    space = Space::Generic;
    if (auto word = m.take_first_of({"global", "shared", "shared::cta"}))
      space = *word == "global" ? Space::Global : Space::Shared;
    return true;
  };
  // A fragment: a vector of `count` registers (a lone register when count is 1), appended to
  // Program::fragment_slots. Destinations must be 32-bit registers.
  auto fragment = [&](const ptx::Operand &operand, uint32_t count, bool is_destination,
                      ValueType type, const char *what, uint32_t register_bytes = 4) {
    // The pointers refer to the instruction's own operands, so a vector and a lone register can be
    // handled by one loop without copies.
    std::vector<const ptx::Operand *> elements;
    if (operand.kind == ptx::Operand::Kind::Vector)
      for (const ptx::Operand &element : operand.elements)
        elements.push_back(&element);
    else
      elements.push_back(&operand);
    // The count is checked before anything is bound, so a mismatch appends no slots.
    if (elements.size() != count)
      return invalid(mnemonic + ": the " + what + " fragment takes " + std::to_string(count) +
                     " registers, not " + std::to_string(elements.size()));
    for (const ptx::Operand *element : elements) {
      std::optional<uint32_t> slot;
      if (is_destination) {
        // Only a plain register can be looked up for its width. For anything else `reg` is null,
        // the width test is skipped and destination() decides.
        const Register *reg =
            element->kind == ptx::Operand::Kind::Register ? find_register(element->name) : nullptr;
        // The width is 4 bytes unless the caller asks otherwise; the f64 multiply passes 8 for D.
        if (reg != nullptr && reg->bytes != register_bytes)
          return invalid(mnemonic + ": fragment register " + element->name + " is not " +
                         std::to_string(register_bytes * 8) + " bits wide");
        slot = destination(*element, false);
      } else {
        slot = source(*element, false, type);
      }
      if (!slot)
        return false;
      // Slots are appended in operand order, so the registers of one fragment lie next to each
      // other.
      program_.fragment_slots.push_back(*slot);
    }
    return true;
  };
  auto start_fragments = [&]() {
    // Must run before the first fragment of an instruction: it records where that instruction's
    // slots begin. The fragments carry no index of their own, so their order and sizes locate
    // them. With 8 registers for D, A begins at target + 8.
    out.target = static_cast<uint32_t>(program_.fragment_slots.size());
  };

  if (in.opcode == ptx::Opcode::Wmma) {
    // At most one of the three is true, and once a form is found the later words are not taken.
    const bool load = m.take("load"), store = !load && m.take("store"),
               mma = !load && !store && m.take("mma");
    if (!load && !store && !mma)
      return unsupported("this form of wmma is not supported yet");
    const std::string what = load ? "wmma.load" : store ? "wmma.store" : "wmma.mma";
    // C also stands for D, which has the same extents. A store therefore keeps this value, and the
    // multiplies size their D fragment as C.
    MatrixOperand operand = MatrixOperand::C;
    if (load) {
      auto which = m.take_first_of({"a", "b", "c"});
      if (!which)
        return invalid("wmma.load needs .a, .b or .c");
      operand = *which == "a"   ? MatrixOperand::A
                : *which == "b" ? MatrixOperand::B
                                : MatrixOperand::C;
    } else if (store && !m.take("d")) {
      return invalid("wmma.store needs .d");
    }
    if (!warp_wide(what))
      return false;
    // A load or store has one layout. A multiply has two, and their order carries the meaning: the
    // first is A's, the second B's.
    auto first_layout = m.take_first_of({"row", "col"});
    auto second_layout = mma ? m.take_first_of({"row", "col"}) : std::nullopt;
    if (!first_layout || (mma && !second_layout))
      return invalid(what + (mma ? " needs the layouts of A and B (.row or .col)"
                                 : " needs a layout (.row or .col)"));
    auto shape_word = m.take_first_of({"m16n16k16", "m32n8k16", "m8n32k16", "m16n16k8"});
    if (!shape_word)
      return unsupported(what +
                         " supports the shapes .m16n16k16, .m32n8k16, .m8n32k16 and .m16n16k8");
    // The result is dereferenced unchecked, so each word accepted above must also be a word of
    // MatrixShape.
    const MatrixShape shape = *enumerator_of<MatrixShape>(*shape_word);
    // tf32 is not a value type: it stays among the words. It is m16n16k8's A and B type, the
    // only one this device executes of that shape.
    const bool k8 = shape == MatrixShape::M16N16K8;
    // Counted before the loop below removes them. A multiply needs two, for A and B; a load or
    // store has one at most.
    const int tf32_words = static_cast<int>(std::count(m.words.begin(), m.words.end(), "tf32"));
    while (m.take("tf32")) {
    }
    // The shape is assigned and the flags are then added with |=, so this line must come before
    // any flag is set.
    out.mode = static_cast<uint8_t>(shape);
    if (*first_layout == "col")
      out.mode |= kMatrixColumnMajor;
    if (mma && *second_layout == "col")
      out.mode |= kMatrixBColumnMajor;

    if (tf32_words != 0 && !k8)
      return unsupported(what + " of .tf32 supports the shape .m16n16k8");
    if (mma && k8) {
      // The tf32 words are not in m.types, so .f32.tf32.tf32.f32 leaves just two value types
      // there, D's and C's.
      if (tf32_words != 2 || m.types.size() != 2 || m.types[0] != ValueType::F32 ||
          m.types[1] != ValueType::F32 || m.take("satfinite"))
        return unsupported("wmma.mma.m16n16k8 supports .f32.tf32.tf32.f32");
      if (ops.size() != 4)
        return invalid("wmma.mma takes 4 operands: d, a, b, c");
      start_fragments();
      // The counts follow from sharing a matrix among the 32 lanes of a warp: D and C hold 16 x 16
      // = 256 values, 8 per lane; A and B hold 16 x 8 = 128, 4 per lane.
      if (!fragment(ops[0], 8, true, ValueType::F32, "D") ||
          !fragment(ops[1], 4, false, ValueType::B32, "A") ||
          !fragment(ops[2], 4, false, ValueType::B32, "B") ||
          !fragment(ops[3], 8, false, ValueType::F32, "C"))
        return false;
      return select("wmma.mma.f32.f32", ValueType::B32, ValueType::None, out);
    }
    if (mma) {
      // Taken before the types are examined, because the integer path records it and the
      // floating-point path refuses it.
      const bool satfinite = m.take("satfinite");
      std::optional<Elem> d, a, b, c;
      // The short form names only D and C, and A and B are then f16. The long form lists D, A, B,
      // C in the order of the operands.
      if (m.types.size() == 2) {
        d = elem_of(m.types[0]), a = b = Elem::F16, c = elem_of(m.types[1]);
      } else if (m.types.size() == 4) {
        d = elem_of(m.types[0]), a = elem_of(m.types[1]), b = elem_of(m.types[2]),
        c = elem_of(m.types[3]);
      } else {
        return invalid("wmma.mma needs .dtype.ctype or .dtype.atype.btype.ctype");
      }
      // Integers are settled first, since the type test further down refuses them.
      if (integer_types(d, a, b, c)) {
        if (ops.size() != 4)
          return invalid("wmma.mma takes 4 operands: d, a, b, c");
        out.saturate = satfinite;
        start_fragments();
        if (!fragment(ops[0], wmma_fragment_registers(shape, MatrixOperand::C, Elem::S32), true,
                      ValueType::S32, "D") ||
            !fragment(ops[1], wmma_fragment_registers(shape, MatrixOperand::A, *a), false,
                      ValueType::B32, "A") ||
            !fragment(ops[2], wmma_fragment_registers(shape, MatrixOperand::B, *b), false,
                      ValueType::B32, "B") ||
            !fragment(ops[3], wmma_fragment_registers(shape, MatrixOperand::C, Elem::S32), false,
                      ValueType::S32, "C"))
          return false;
        // Both input types take part in the selection because A and B may differ in sign, as in
        // .s8 with .u8.
        return select("wmma.mma.s32.s32", value_type_of(*a), value_type_of(*b), out);
      }
      if (satfinite)
        return unsupported("wmma.mma.satfinite of floating-point types is not supported yet");
      // The empty optionals are tested first, as the later terms dereference them. A and B must
      // have the same type, and bf16 inputs require f32 for both D and C.
      if (!d || !a || !b || !c || *a != *b || *a == Elem::F32 || *a == Elem::S32 ||
          is_integer(*d) || is_integer(*c) || is_byte(*a) || *d == Elem::BF16 ||
          *c == Elem::BF16 || (*a == Elem::BF16 && (*d != Elem::F32 || *c != Elem::F32)))
        return unsupported("this type combination of wmma.mma is not supported yet");
      if (ops.size() != 4)
        return invalid("wmma.mma takes 4 operands: d, a, b, c");
      start_fragments();
      // The order D, A, B, C is part of the layout of the slots. B is sized with A's type, which
      // the test above has made equal to its own.
      if (!fragment(ops[0], wmma_fragment_registers(shape, MatrixOperand::C, *d), true,
                    value_type_of(*d), "D") ||
          !fragment(ops[1], wmma_fragment_registers(shape, MatrixOperand::A, *a), false,
                    ValueType::B32, "A") ||
          !fragment(ops[2], wmma_fragment_registers(shape, MatrixOperand::B, *a), false,
                    ValueType::B32, "B") ||
          !fragment(ops[3], wmma_fragment_registers(shape, MatrixOperand::C, *c), false,
                    value_type_of(*c), "C"))
        return false;
      // D and C choose the key and the type of A chooses the row under it.
      return select(multiply_key(true, *d, *c), value_type_of(*a), ValueType::None, out);
    }

    Space space;
    state_space(space);
    // True when the fragment belongs to A or B. Every store is false here, as it writes D.
    const bool ab = load && operand != MatrixOperand::C;
    // The one type is either a value type or the tf32 word, so the two counts are added.
    if (m.types.size() + tf32_words != 1)
      return invalid(what + " needs exactly one type");
    // For this shape, tf32 and an A or B fragment must go together: .a with .f32 is refused, and
    // so is .c with .tf32. Other shapes have already refused tf32.
    if (k8 && ab != (tf32_words == 1))
      return unsupported(what + ".m16n16k8 supports .tf32 A and B and .f32 C and D");
    // m.types[0] may be read only without a tf32 word; the count above then guarantees that it
    // exists.
    const ValueType fragment_type = tf32_words == 1 ? ValueType::B32 : m.types[0];
    auto elem = tf32_words == 1 ? std::optional<Elem>(Elem::TF32) : elem_of(m.types[0]);
    // A and B cannot be f32 or s32, while C and D cannot be bf16 or bytes. The optional is tested
    // before it is dereferenced.
    if (!elem || (ab && (*elem == Elem::F32 || *elem == Elem::S32)) ||
        (!ab && (*elem == Elem::BF16 || is_byte(*elem))))
      return unsupported(what + " of this type is not supported yet");
    if (ops.size() != 2 && ops.size() != 3)
      return invalid(what + " takes an address, a fragment and an optional stride");
    // The operand's number shares the mode byte with the shape and the layout flag, so it is
    // shifted and added rather than assigned.
    out.mode |= static_cast<uint8_t>(static_cast<uint8_t>(operand) << kMatrixOperandShift);
    // A load names its fragment first and the address second; a store has them the other way
    // round.
    const ptx::Operand &address = ops[load ? 1 : 0];
    if (address.kind != ptx::Operand::Kind::Address)
      return invalid(what + " needs an address in [ ]");
    const uint32_t registers = wmma_fragment_registers(shape, operand, *elem);
    out.count = static_cast<uint8_t>(registers);
    start_fragments();
    // `load` also says whether the fragment is written: a load's registers are destinations, a
    // store's are sources.
    if (!fragment(ops[load ? 0 : 1], registers, load, fragment_type, load ? "loaded" : "stored"))
      return false;
    if (!decode_address(address, space, element_bytes(*elem), out))
      return false;
    if (space != Space::Generic && space != Space::Global && space != Space::Shared)
      return invalid(what + " reaches global or shared memory only");
    if (ops.size() == 3) {
      auto stride = source(ops[2], false, ValueType::U32);
      if (!stride)
        return false;
      out.b = *stride;
    } else {
      // Without a stride, the rows (or columns) lie next to each other.
      uint32_t rows = 0, cols = 0;
      extent(dims_of(shape), operand, rows, cols);
      // The stride counts elements from one row to the next, or from one column to the next with
      // .col. C of .m32n8k16 has 32 rows and 8 columns, so it defaults to 8 for .row and 32 for
      // .col.
      out.b = constant((out.mode & kMatrixColumnMajor) ? rows : cols);
    }
    // A generic access uses the key without a space suffix, "wmma.load"; shared memory uses
    // "wmma.load.shared".
    return select(keys::key_of(load ? keys::kWmmaLoad : keys::kWmmaStore, space), fragment_type,
                  ValueType::None, out);
  }

  if (in.opcode == ptx::Opcode::Mma) {
    if (!warp_wide("mma"))
      return false;
    auto shape_word = m.take_first_of(
        {"m16n8k16", "m16n8k8", "m16n8k32", "m8n8k16", "m8n8k4", "m8n8k32", "m8n8k128"});
    if (!shape_word)
      return unsupported("mma supports the shapes .m16n8k16 and .m16n8k8 of f16 and bf16, "
                         ".m16n8k16, .m16n8k32 and .m8n8k16 of s8 and u8, .m8n8k32 of s4 and "
                         "u4, .m8n8k128 of b1 and .m8n8k4 of f64");
    const MatrixShape shape = *enumerator_of<MatrixShape>(*shape_word);
    auto a_layout = m.take_first_of({"row", "col"});
    auto b_layout = m.take_first_of({"row", "col"});
    // Only one pair of layouts is accepted, so the mode of an mma needs no layout flags.
    if (!a_layout || !b_layout || *a_layout != "row" || *b_layout != "col")
      return invalid("mma." + *shape_word + " needs the layouts .row.col");
    // Taken here for all the shapes; each branch below records it or refuses it.
    const bool satfinite = m.take("satfinite");
    // These shapes must be handled before the test for four value types, because their A and B
    // types are not in m.types and only two remain.
    if (shape == MatrixShape::M8N8K32 || shape == MatrixShape::M8N8K128) {
      // s4, u4 and b1 are not value types: they stay among the words, A's first.
      auto a_word = m.take_first_of({"s4", "u4", "b1"});
      auto b_word = m.take_first_of({"s4", "u4", "b1"});
      const bool k128 = shape == MatrixShape::M8N8K128;
      // b1 must be used for both A and B with k128 and for neither with k32. The missing words are
      // tested before they are compared.
      if (m.types.size() != 2 || m.types[0] != ValueType::S32 || m.types[1] != ValueType::S32 ||
          !a_word || !b_word || (*a_word == "b1") != k128 || (*b_word == "b1") != k128)
        return unsupported("mma." + *shape_word + " supports .s32." +
                           (k128 ? "b1.b1" : "{s4,u4}.{s4,u4}") + ".s32");
      out.mode = static_cast<uint8_t>(shape);
      if (k128) {
        const bool and_popc = m.take("and"), xor_popc = !and_popc && m.take("xor");
        if ((!and_popc && !xor_popc) || !m.take("popc"))
          return invalid("mma.m8n8k128.b1 needs .xor.popc or .and.popc");
        if (satfinite)
          return invalid("mma of b1 takes no .satfinite");
        // The flag for "and" is the only difference between the two bit operations: without it the
        // mode means xor.
        out.mode |= kMatrixBits | (and_popc ? kMatrixPopcAnd : 0);
      } else {
        // Signedness goes into the mode, one flag for each input, since no value type can express
        // it to select(). A clear flag means u4.
        out.mode |= (*a_word == "s4" ? kMatrixASigned : 0) | (*b_word == "s4" ? kMatrixBSigned : 0);
        out.saturate = satfinite;
      }
      if (ops.size() != 4)
        return invalid("mma takes 4 operands: d, a, b, c");
      start_fragments();
      // D and C hold 8 x 8 = 64 values, 2 per lane. A has 8 x 32 elements of 4 bits or 8 x 128 of
      // 1 bit, 1024 bits either way, which is one 32-bit register per lane.
      if (!fragment(ops[0], 2, true, ValueType::S32, "D") ||
          !fragment(ops[1], 1, false, ValueType::B32, "A") ||
          !fragment(ops[2], 1, false, ValueType::B32, "B") ||
          !fragment(ops[3], 2, false, ValueType::S32, "C"))
        return false;
      // B8 stands for s4, u4 and b1 alike here; the flags in the mode tell them apart.
      return select("mma.sync.s32.s32", ValueType::B8, ValueType::None, out);
    }
    if (m.types.size() != 4)
      return invalid("mma needs .dtype.atype.btype.ctype");
    auto d = elem_of(m.types[0]), a = elem_of(m.types[1]), b = elem_of(m.types[2]),
         c = elem_of(m.types[3]);
    if (shape == MatrixShape::M8N8K4) {
      // A type that has no element type is an empty optional, which is unequal to F64 and so is
      // refused here too.
      if (d != Elem::F64 || a != Elem::F64 || b != Elem::F64 || c != Elem::F64)
        return unsupported("mma.m8n8k4 supports the type .f64");
      if (satfinite)
        return invalid("mma.m8n8k4.f64 takes no .satfinite");
      m.take("rn"); // the rounding it has anyway
      if (ops.size() != 4)
        return invalid("mma takes 4 operands: d, a, b, c");
      out.mode = static_cast<uint8_t>(shape);
      start_fragments();
      // D's registers must be 64 bits wide, hence the 8. Its 8 x 8 values give 2 per lane, and the
      // 8 x 4 values of A give 1.
      if (!fragment(ops[0], 2, true, ValueType::F64, "D", 8) ||
          !fragment(ops[1], 1, false, ValueType::F64, "A") ||
          !fragment(ops[2], 1, false, ValueType::F64, "B") ||
          !fragment(ops[3], 2, false, ValueType::F64, "C"))
        return false;
      return select("mma.sync.f64.f64", ValueType::F64, ValueType::None, out);
    }
    // .m16n8k16 is in both lists, so its types decide between the integer and the floating-point
    // path. .m16n8k8 is floating-point only.
    const bool integer_shape = shape == MatrixShape::M16N8K16 ||
                               shape == MatrixShape::M16N8K32 || shape == MatrixShape::M8N8K16;
    const bool float_shape = shape == MatrixShape::M16N8K16 || shape == MatrixShape::M16N8K8;
    if (integer_types(d, a, b, c) && integer_shape) {
      if (ops.size() != 4)
        return invalid("mma takes 4 operands: d, a, b, c");
      // No flags are added to the shape: the signs of A and B reach the operation through the
      // types given to select().
      out.mode = static_cast<uint8_t>(shape);
      out.saturate = satfinite;
      start_fragments();
      if (!fragment(ops[0], mma_fragment_registers(shape, MatrixOperand::C, Elem::S32), true,
                    ValueType::S32, "D") ||
          !fragment(ops[1], mma_fragment_registers(shape, MatrixOperand::A, *a), false,
                    ValueType::B32, "A") ||
          !fragment(ops[2], mma_fragment_registers(shape, MatrixOperand::B, *b), false,
                    ValueType::B32, "B") ||
          !fragment(ops[3], mma_fragment_registers(shape, MatrixOperand::C, Elem::S32), false,
                    ValueType::S32, "C"))
        return false;
      return select("mma.sync.s32.s32", value_type_of(*a), value_type_of(*b), out);
    }
    if (satfinite)
      return unsupported("mma.satfinite of floating-point types is not supported yet");
    // The shape test also refuses floating-point types on the integer-only shapes, such as f16
    // with .m16n8k32. The empty optionals must be tested before the terms that dereference them.
    if (!float_shape || !d || !a || !b || !c || *a != *b || *a == Elem::F32 ||
        *a == Elem::S32 || is_integer(*d) || is_integer(*c) || is_byte(*a) || *d == Elem::BF16 ||
        *c == Elem::BF16 || (*a == Elem::BF16 && (*d != Elem::F32 || *c != Elem::F32)))
      return unsupported("this type combination of mma is not supported yet");
    if (ops.size() != 4)
      return invalid("mma takes 4 operands: d, a, b, c");
    out.mode = static_cast<uint8_t>(shape);
    start_fragments();
    if (!fragment(ops[0], mma_fragment_registers(shape, MatrixOperand::C, *d), true,
                  value_type_of(*d), "D") ||
        !fragment(ops[1], mma_fragment_registers(shape, MatrixOperand::A, *a), false,
                  ValueType::B32, "A") ||
        !fragment(ops[2], mma_fragment_registers(shape, MatrixOperand::B, *a), false,
                  ValueType::B32, "B") ||
        !fragment(ops[3], mma_fragment_registers(shape, MatrixOperand::C, *c), false,
                  value_type_of(*c), "C"))
      return false;
    // `false` asks for the "mma.sync" keys; the wmma block passes true for its own.
    return select(multiply_key(false, *d, *c), value_type_of(*a), ValueType::None, out);
  }

  if (in.opcode == ptx::Opcode::Ldmatrix) {
    if (!warp_wide("ldmatrix"))
      return false;
    if (!m.take("m8n8"))
      return unsupported("ldmatrix supports the shape .m8n8");
    auto number = m.take_first_of({"x1", "x2", "x4"});
    if (!number)
      return invalid("ldmatrix needs .x1, .x2 or .x4");
    // The digit after the x is the number of matrices: "x4" gives '4' - '0' = 4.
    out.count = static_cast<uint8_t>((*number)[1] - '0');
    if (m.take("trans"))
      out.mode |= kMatrixTranspose;
    Space space;
    state_space(space);
    // A generic address is accepted. Global must be refused before the key is built, as the table
    // is not required to have a row for it.
    if (space == Space::Global)
      return invalid("ldmatrix reads shared memory");
    if (m.types.size() != 1 || m.types[0] != ValueType::B16)
      return unsupported("ldmatrix supports the type .b16");
    if (ops.size() != 2 || ops[1].kind != ptx::Operand::Kind::Address)
      return invalid("ldmatrix takes a destination vector and an address in [ ]");
    // The slots are only borrowed: fragment() is reused for its checks and binding, and this size
    // marks where its output begins.
    const size_t before = program_.fragment_slots.size();
    // One register per matrix: 8 x 8 values of 2 bytes are 128 bytes, which is 4 bytes for each of
    // the 32 lanes.
    if (!fragment(ops[0], out.count, true, ValueType::B32, "destination"))
      return false;
    // The destinations move into the instruction itself, which has to happen before the resize
    // below drops them from the program's list.
    for (uint32_t k = 0; k < out.count; ++k)
      out.v[k] = program_.fragment_slots[before + k];
    program_.fragment_slots.resize(before);
    if (!decode_address(ops[1], space, 16, out))
      return false;
    return select(keys::key_of(keys::kLdmatrix, space), ValueType::B16, ValueType::None, out);
  }

  // cp.async
  if (!m.take("async"))
    return unsupported("cp without .async is not supported");
  if (m.take("commit_group")) {
    if (!ops.empty())
      return invalid("cp.async.commit_group takes no operands");
    return select("cp.async.commit_group", ValueType::None, ValueType::None, out);
  }
  if (m.take("wait_all")) {
    if (!ops.empty())
      return invalid("cp.async.wait_all takes no operands");
    return select("cp.async.wait_all", ValueType::None, ValueType::None, out);
  }
  if (m.take("wait_group")) {
    // The operand count is tested before the first operand is read, and its kind before its
    // integer value.
    if (ops.size() != 1 || ops[0].kind != ptx::Operand::Kind::IntegerImmediate ||
        ops[0].integer < 0)
      return invalid("cp.async.wait_group takes one non-negative integer constant");
    return select("cp.async.wait_group", ValueType::None, ValueType::None, out);
  }
  // The level decides only which copy sizes are accepted below; it is not stored in the
  // instruction.
  auto level = m.take_first_of({"ca", "cg"});
  if (!level)
    return unsupported("this form of cp.async is not supported yet");
  if (!m.take_first_of({"shared", "shared::cta"}) || !m.take("global"))
    return invalid("cp.async copies from .global to .shared");
  m.take_first_of({"L2::64B", "L2::128B", "L2::256B"}); // prefetch sizes: hints only
  // Noted now because the policy adds a last operand, which must be told apart from an optional
  // source size.
  const bool has_policy = m.take("L2::cache_hint");
  if (ops.size() < 3 || ops[0].kind != ptx::Operand::Kind::Address ||
      ops[1].kind != ptx::Operand::Kind::Address)
    return invalid("cp.async takes [dst], [src], a size and optionally a source size");
  if (ops[2].kind != ptx::Operand::Kind::IntegerImmediate)
    return invalid("cp.async's copy size must be a constant");
  const int64_t size = ops[2].integer;
  // .cg accepts only 16 bytes, .ca also 4 and 8. The values therefore fit the narrow count field
  // below.
  if (*level == "cg" ? size != 16 : (size != 4 && size != 8 && size != 16))
    return invalid("cp.async." + *level + " copies " + (*level == "cg" ? "16" : "4, 8 or 16") +
                   " bytes, not " + std::to_string(size));
  out.count = static_cast<uint8_t>(size);
  // One past the last operand that belongs to the copy itself. With a policy, [dst], [src], 16,
  // policy goes from 4 to 3 and has no source size, while a fifth operand would leave ops[3] as
  // the source size.
  size_t operand_end = ops.size();
  if (has_policy) {
    // The cache policy is a hint only; it must still be a 64-bit value.
    if (operand_end < 4 || !source(ops[operand_end - 1], false, ValueType::B64))
      return invalid("cp.async.L2::cache_hint needs a cache policy operand");
    --operand_end;
  }
  if (operand_end > 4)
    return invalid("cp.async takes at most 4 operands besides the cache policy");
  if (operand_end == 4) {
    // The fourth operand has two meanings, told apart by its register type: a predicate says
    // whether to ignore the source, anything else is the source size in bytes.
    const Register *reg =
        ops[3].kind == ptx::Operand::Kind::Register ? find_register(ops[3].name) : nullptr;
    const bool ignore_source = reg != nullptr && reg->type == ValueType::Pred;
    auto s = source(ops[3], ignore_source, ignore_source ? ValueType::Pred : ValueType::U32);
    if (!s)
      return false;
    // The same field holds either meaning, so the flag set below is what tells the operation how
    // to read it.
    out.e = *s;
    if (ignore_source)
      out.mode |= kCopyIgnoreSource;
  }
  Space dst_space = Space::Shared, src_space = Space::Global;
  // decode_address fills in the address fields of the instruction it is given. The destination
  // uses those of `out`, so the source is decoded into a temporary one and moved over afterwards.
  Instr src;
  if (!decode_address(ops[1], src_space, static_cast<uint32_t>(size), src) ||
      !decode_address(ops[0], dst_space, static_cast<uint32_t>(size), out))
    return false;
  out.b = src.a;
  // The offset travels as a 64-bit constant. A negative one keeps its two's complement bits, so
  // -16 still moves back by 16 when added in 64 bits.
  out.c = constant(static_cast<uint64_t>(src.offset));
  // The narrow_address of `out` describes the destination, so the source's needs a mode flag of
  // its own.
  if (src.narrow_address)
    out.mode |= kCopySourceNarrow;
  return select("cp.async", ValueType::None, ValueType::None, out);
}

} // namespace exec::detail
