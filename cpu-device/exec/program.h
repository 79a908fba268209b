// The decoded, executable form of a kernel: instructions over register slots, with labels,
// types, modifiers, immediates, special registers and parameter names all resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exec {

// One executable operation per row of ops.def.
enum class Op : uint16_t {
#define EXEC_OP(name, key, type_a, type_b, handler) name,
#include "exec/ops.def"
#undef EXEC_OP
};

// The PTX fundamental types an operation can be selected by.
enum class ValueType : uint8_t {
  None,
  Pred,
  B8,
  B16,
  B32,
  B64,
  U8,
  U16,
  U32,
  U64,
  S8,
  S16,
  S32,
  S64,
  F16,
  F32,
  F64,
};

// State spaces an address can point into.
enum class Space : uint8_t { Generic, Global, Shared, Local, Param };

// setp's comparison; whether it is signed comes from the operation's type.
enum class Compare : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
// setp's optional combination with a third predicate.
enum class Combine : uint8_t { None, And, Or, Xor };

// Special registers a thread reads; each used one gets a slot filled in when the thread starts.
enum class Special : uint8_t {
  TidX,
  TidY,
  TidZ,
  NtidX,
  NtidY,
  NtidZ,
  CtaidX,
  CtaidY,
  CtaidZ,
  NctaidX,
  NctaidY,
  NctaidZ,
  LaneId,
  WarpId,
  LanemaskEq,
  LanemaskLe,
  LanemaskLt,
  LanemaskGe,
  LanemaskGt,
};

// Slot 0 takes whatever is written to the sink `_`; slot 1 always holds 0 (the base of an
// address that has no register).
constexpr uint32_t kSinkSlot = 0;
constexpr uint32_t kZeroSlot = 1;
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Instr {
  Op op = Op::Exit;
  uint8_t count = 1; // elements of a vector load or store
  Compare compare = Compare::Eq;
  Combine combine = Combine::None;
  bool saturate = false;       // cvt .sat
  bool guard_negated = false;  // @!%p
  bool negate_c = false;       // setp's `!c`
  bool narrow_address = false; // the address register is 32 bits wide: use its low half
  uint32_t guard = kNoSlot;    // predicate slot of `@%p`, kNoSlot when unguarded
  uint32_t d = kSinkSlot;      // destination
  uint32_t d2 = kSinkSlot;     // setp's second destination (p|q)
  uint32_t a = kZeroSlot, b = kZeroSlot, c = kZeroSlot;         // sources; `a` is an address's base
  uint32_t v[4] = {kSinkSlot, kSinkSlot, kSinkSlot, kSinkSlot}; // load/store data elements
  int64_t offset = 0;                                           // an address's constant part
  uint32_t target = 0;                                          // branch target (instruction index)
};

struct Program {
  std::vector<Instr> code;
  std::vector<std::string> text;       // per instruction: its PTX text, for fault reports
  std::vector<int> line;               // per instruction: its source line
  std::vector<uint64_t> initial_slots; // a thread's register file at start: constants set, rest 0
  struct SpecialSlot {
    Special which;
    uint32_t slot;
  };
  std::vector<SpecialSlot> specials;
  uint32_t local_bytes = 0; // .local space a thread needs
  bool uses_barrier = false;
};

// "MadLoS32" for Op::MadLoS32.
const char *op_name(Op op);
// The decoded form as text, one instruction a line ("  5: MadLoS32 d=%4 a=%2 b=%3 c=%1"),
// for debugging the decoder.
std::string print_program(const Program &program);

} // namespace exec
