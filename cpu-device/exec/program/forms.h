// What the operation table says of each operation beyond its handler (the EXEC_FORM rows of
// ops.def): its family, its operand format (which Instr fields it defines and uses, implicit
// operands included) and the modifiers it allows; and each instruction's defs and uses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "exec/program/program.h"

namespace exec {

// The kinds of operation, for an engine to choose how it translates one.
#define EXEC_OP_FAMILIES(X)                                                                        \
  X(Integer, "integer") X(Bits, "bits") X(Compare, "compare") X(Move, "move")                      \
  X(Convert, "convert") X(Float, "float") X(Memory, "memory") X(Atomic, "atomic")                  \
  X(Fence, "fence") X(Control, "control") X(Barrier, "barrier") X(Warp, "warp")                    \
  X(Matrix, "matrix") X(Misc, "misc")
EXEC_MODIFIER_ENUM(OpFamily, EXEC_OP_FAMILIES)

// What Instr::mode holds for an operation: nothing, bits of the constants of program.h and
// matrix.h, lop3's lookup table, a memory ordering, or an enumerator of the enum named.
#define EXEC_MODE_KINDS(X)                                                                         \
  X(None, "") X(Bits, "") X(Lut, "") X(Order, "") X(Matrix, "") X(Property, "") X(Prmt, "")        \
  X(Atomic, "") X(Shuffle, "") X(Vote, "") X(Space, "") X(Timer, "")
EXEC_MODIFIER_ENUM(ModeKind, EXEC_MODE_KINDS)

// The operand format: bits of the Instr fields an operation defines or uses (see ops.def).
namespace operand {
constexpr uint32_t D = 1u << 0, D2 = 1u << 1, A = 1u << 2, B = 1u << 3, C = 1u << 4,
                   E = 1u << 5, VDef = 1u << 6, VUse = 1u << 7, Addr = 1u << 8, Carry = 1u << 9,
                   FragD = 1u << 10, FragU = 1u << 11, FragMma = 1u << 12, Frame = 1u << 13,
                   Branch = 1u << 14, Site = 1u << 15, TexArgs = 1u << 16;
} // namespace operand

// The modifiers an operation allows: bits of the Instr modifier fields.
namespace modifier {
constexpr uint16_t Rnd = 1u << 0,  // round
    Sat = 1u << 1,                 // saturate
    Ftz = 1u << 2,                 // ftz
    Cmp = 1u << 3,                 // compare
    Comb = 1u << 4,                // combine
    NegC = 1u << 5,                // negate_c
    Vec = 1u << 6,                 // count
    Narrow = 1u << 7;              // narrow_address
} // namespace modifier

struct Form {
  std::string_view key; // the form's key: "ld" for every ld.* operation
  OpFamily family;
  uint32_t operands; // operand:: bits
  uint16_t modifiers; // modifier:: bits
  ModeKind mode;
};

// The form of `op`, and the key and types of its own row.
const Form &form_of(Op op);
std::string_view key_of(Op op);
ValueType type_a_of(Op op);
ValueType type_b_of(Op op);

// The modifier:: bits of the fields of `instr` that hold other than their default.
uint16_t modifiers_set(const Instr &instr);

// The register slots instruction `instr` of `program` defines and uses, in the order of its
// form's operand format (the guard first among the uses). Immediates, absent operands and
// writes to the sink are none. Appends to `defs` and `uses`.
void collect_operands(const Program &program, const Instr &instr, std::vector<uint32_t> &defs,
                      std::vector<uint32_t> &uses);

} // namespace exec
