// The forms of ops.def as a table: each operation's form, found when the library is compiled,
// and the defs and uses of an instruction from its form's operand format.
#include "exec/program/forms.h"

#include <algorithm>
#include <array>

#include "exec/program/matrix.h"
#include "exec/program/texture.h"

namespace exec {

namespace {

constexpr uint32_t type_bit(ValueType type) { return 1u << static_cast<uint32_t>(type); }

// The sets of types an EXEC_FORM row names.
namespace types {
constexpr uint32_t Untyped = type_bit(ValueType::None);
constexpr uint32_t Ints = type_bit(ValueType::Pred) | type_bit(ValueType::B8) |
                          type_bit(ValueType::B16) | type_bit(ValueType::B32) |
                          type_bit(ValueType::B64) | type_bit(ValueType::U8) |
                          type_bit(ValueType::U16) | type_bit(ValueType::U32) |
                          type_bit(ValueType::U64) | type_bit(ValueType::S8) |
                          type_bit(ValueType::S16) | type_bit(ValueType::S32) |
                          type_bit(ValueType::S64);
constexpr uint32_t Floats = type_bit(ValueType::F32) | type_bit(ValueType::F64);
constexpr uint32_t HalfScalars = type_bit(ValueType::F16) | type_bit(ValueType::BF16);
constexpr uint32_t Pairs = type_bit(ValueType::F16X2) | type_bit(ValueType::BF16X2);
constexpr uint32_t Halves = HalfScalars | Pairs;
constexpr uint32_t Any = Ints | Floats | Halves;
} // namespace types

struct FormRow {
  Form form;
  uint32_t types_a, types_b;
};

constexpr FormRow kForms[] = {
#define EXEC_FORM(key, types_a, types_b, family, operands, modifiers, mode)                        \
  {{key, OpFamily::family, [] {                                                                    \
      using namespace operand;                                                                     \
      return uint32_t operands;                                                                    \
    }(),                                                                                           \
    [] {                                                                                           \
      using namespace modifier;                                                                    \
      return uint16_t modifiers;                                                                   \
    }(),                                                                                           \
    ModeKind::mode},                                                                               \
   [] {                                                                                            \
     using namespace types;                                                                        \
     return uint32_t(types_a);                                                                     \
   }(),                                                                                            \
   [] {                                                                                            \
     using namespace types;                                                                        \
     return uint32_t(types_b);                                                                     \
   }()},
#include "exec/program/ops.def"
#undef EXEC_FORM
};

struct OpRow {
  std::string_view key;
  ValueType a, b;
};

constexpr OpRow kOps[] = {
#define EXEC_OP(name, key, type_a, type_b, handler) {key, ValueType::type_a, ValueType::type_b},
#include "exec/program/ops.def"
#undef EXEC_OP
};
constexpr size_t kOpCount = std::size(kOps);
constexpr uint16_t kNoForm = UINT16_MAX;

// Whether a form's key covers an operation's: the same, or its beginning up to a dot.
constexpr bool covers(std::string_view form, std::string_view key) {
  return key.starts_with(form) && (key.size() == form.size() || key[form.size()] == '.');
}

// Each operation's form: of the rows that cover its key and types, the one with the longest
// key; kNoForm when there is none or two.
constexpr std::array<uint16_t, kOpCount> kFormOf = [] {
  std::array<uint16_t, kOpCount> out{};
  for (size_t op = 0; op < kOpCount; ++op) {
    uint16_t best = kNoForm;
    size_t best_length = 0;
    bool tied = false;
    for (size_t k = 0; k < std::size(kForms); ++k) {
      const FormRow &row = kForms[k];
      if (!covers(row.form.key, kOps[op].key) || (row.types_a & type_bit(kOps[op].a)) == 0 ||
          (row.types_b & type_bit(kOps[op].b)) == 0)
        continue;
      if (best == kNoForm || row.form.key.size() > best_length) {
        best = static_cast<uint16_t>(k), best_length = row.form.key.size(), tied = false;
      } else if (row.form.key.size() == best_length) {
        tied = true;
      }
    }
    out[op] = tied ? kNoForm : best;
  }
  return out;
}();

static_assert(std::none_of(kFormOf.begin(), kFormOf.end(),
                           [](uint16_t form) { return form == kNoForm; }),
              "every operation of ops.def has exactly one form");
static_assert(
    [] {
      for (size_t k = 0; k < std::size(kForms); ++k)
        if (std::find(kFormOf.begin(), kFormOf.end(), k) == kFormOf.end())
          return false;
      return true;
    }(),
    "every form of ops.def is the form of an operation");

std::optional<Elem> elem_of(std::string_view word) {
  if (word == "f16")
    return Elem::F16;
  if (word == "bf16")
    return Elem::BF16;
  if (word == "f32")
    return Elem::F32;
  if (word == "s32")
    return Elem::S32;
  if (word == "f64")
    return Elem::F64;
  return std::nullopt;
}

} // namespace

const Form &form_of(Op op) { return kForms[kFormOf[static_cast<size_t>(op)]].form; }
std::string_view key_of(Op op) { return kOps[static_cast<size_t>(op)].key; }
ValueType type_a_of(Op op) { return kOps[static_cast<size_t>(op)].a; }
ValueType type_b_of(Op op) { return kOps[static_cast<size_t>(op)].b; }

uint16_t modifiers_set(const Instr &i) {
  using namespace modifier;
  uint16_t bits = 0;
  bits |= i.round != Round::None ? Rnd : 0;
  bits |= i.saturate ? Sat : 0;
  bits |= i.ftz ? Ftz : 0;
  bits |= i.compare != Compare::Eq ? Cmp : 0;
  bits |= i.combine != Combine::None ? Comb : 0;
  bits |= i.negate_c ? NegC : 0;
  bits |= i.count != 1 ? Vec : 0;
  bits |= i.narrow_address ? Narrow : 0;
  return bits;
}

void collect_operands(const Program &program, const Instr &i, std::vector<uint32_t> &defs,
                      std::vector<uint32_t> &uses) {
  const Form &form = form_of(i.op);
  const uint32_t f = form.operands;
  auto is_slot = [](uint32_t s) { return s != kSinkSlot && s != kNoSlot && !is_immediate(s); };
  auto def = [&](uint32_t s) {
    if (is_slot(s))
      defs.push_back(s);
  };
  auto use = [&](uint32_t s) {
    if (is_slot(s))
      uses.push_back(s);
  };
  // The fragments from Instr::target: `count` slots from `first` (of the fragments' own).
  auto fragments = [&](uint32_t first, uint32_t count, bool defined) {
    const size_t begin = std::min<size_t>(i.target + first, program.fragment_slots.size());
    const size_t end = std::min<size_t>(begin + count, program.fragment_slots.size());
    for (size_t k = begin; k < end; ++k) {
      if (defined)
        def(program.fragment_slots[k]);
      else
        use(program.fragment_slots[k]);
    }
  };
  // A multiply's fragments, D then A, B and C, as many registers as its shape and types take.
  uint32_t counts[4] = {};
  if (f & operand::FragMma) {
    const std::string_view key = key_of(i.op);
    const size_t dot = key.rfind('.');
    const size_t before = key.rfind('.', dot - 1);
    const ValueType type_a = type_a_of(i.op);
    const Elem a = type_a == ValueType::BF16 ? Elem::BF16
                   : type_a == ValueType::S8 ? Elem::S8
                   : type_a == ValueType::U8 ? Elem::U8
                   : type_a == ValueType::F64 ? Elem::F64
                   : type_a == ValueType::B8  ? sub_byte_a(i.mode)
                   : type_a == ValueType::B32 ? Elem::TF32
                                              : Elem::F16;
    const Elem d = elem_of(key.substr(before + 1, dot - before - 1)).value_or(Elem::F32);
    const Elem c = elem_of(key.substr(dot + 1)).value_or(Elem::F32);
    const bool wmma = key.starts_with("wmma");
    const MatrixShape shape = shape_of(i);
    auto registers = [&](MatrixOperand which, Elem elem) {
      return wmma ? wmma_fragment_registers(shape, which, elem)
                  : mma_fragment_registers(shape, which, elem);
    };
    counts[0] = registers(MatrixOperand::C, d);
    counts[1] = registers(MatrixOperand::A, a);
    counts[2] = registers(MatrixOperand::B, a);
    counts[3] = registers(MatrixOperand::C, c);
  }

  if (f & operand::D)
    def(i.d);
  if (f & operand::D2)
    def(i.d2);
  if (f & operand::VDef)
    for (uint32_t k = 0; k < i.count && k < 4; ++k)
      def(i.v[k]);
  if (f & operand::FragD)
    fragments(0, i.count, true);
  if (f & operand::FragMma)
    fragments(0, counts[0], true);
  if ((f & operand::Carry) && (i.mode & kCarryOut))
    defs.push_back(kCarrySlot);

  if (i.guard != kNoSlot)
    use(i.guard);
  if (f & (operand::A | operand::Addr))
    use(i.a);
  if (f & operand::B)
    use(i.b);
  if (f & operand::C)
    use(i.c);
  if (f & operand::E)
    use(i.e);
  if (f & operand::VUse)
    for (uint32_t k = 0; k < i.count && k < 4; ++k)
      use(i.v[k]);
  if (f & operand::FragU)
    fragments(0, i.count, false);
  if (f & operand::FragMma)
    fragments(counts[0], counts[1] + counts[2] + counts[3], false);
  if (f & operand::TexArgs)
    fragments(0, kTexArgCount, false);
  if ((f & operand::Carry) && (i.mode & kCarryIn))
    uses.push_back(kCarrySlot);
  if (f & operand::Frame)
    uses.push_back(kFrameSlot);
}

} // namespace exec
