// The decoded, executable form of a kernel: instructions over register slots, with labels,
// types, modifiers, immediates, special registers and parameter names all resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exec {

// The threads of a warp, which the warp-wide instructions work across.
constexpr uint32_t kWarpSize = 32;
constexpr uint32_t kAllLanes = 0xffffffffu; // a member mask naming every lane

// One executable operation per row of ops.def.
enum class Op : uint16_t {
#define EXEC_OP(name, key, type_a, type_b, handler) name,
#include "exec/program/ops.def"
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
  BF16,
  F16X2,
  BF16X2,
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
  SmId, // the worker that runs the block
  NSmId,
  NWarpId,
  GridId,
  DynamicSmemSize,
  TotalSmemSize,
  EnvReg1, // with EnvReg2, the grid-wide barrier's workspace of a cooperative launch
  EnvReg2,
  EnvRegOther, // the other %envreg registers: 0
};

// Instr::mode of the timer reads (an operation of their own, as their value moves).
enum class Timer : uint8_t { Clock, ClockHi, Clock64, GlobalTimer, GlobalTimerLo, GlobalTimerHi };

// Register slots. Every lane of a warp has its own copy of each slot. Slot 0 takes whatever is
// written to the sink `_`; slot 1 holds a lane's frame base: the offset of its current call
// frame in its local memory (0 in the kernel itself); slot 2 is the carry flag (CC.CF) of the
// carry chain. Slots from kFirstRegisterSlot on are the registers the PTX declares, the special
// registers it reads, and those of called functions.
constexpr uint32_t kSinkSlot = 0;
constexpr uint32_t kFrameSlot = 1;
constexpr uint32_t kCarrySlot = 2;
constexpr uint32_t kFirstRegisterSlot = 3;
constexpr uint32_t kNoSlot = UINT32_MAX;
// A source operand with this bit set is not a slot but an immediate: the rest of it indexes
// Program::constants. Immediates keep their value in the decoded form, typed as the
// instruction's type.
constexpr uint32_t kImmediateBit = 0x80000000u;
inline bool is_immediate(uint32_t operand) {
  return operand != kNoSlot && (operand & kImmediateBit);
}

// Floating-point rounding modifiers (.rn .rz .rm .rp) and their integer forms (.rni ...).
enum class Round : uint8_t { Nearest, Zero, Down, Up, None };

// Instr::mode of floating-point min and max.
constexpr uint8_t kMinMaxNaN = 1;     // .NaN
constexpr uint8_t kMinMaxXorsign = 2; // .xorsign.abs

// Instr::mode bits of the carry chain and the other integer operations that have options.
constexpr uint8_t kCarryIn = 1;      // addc, subc, madc: the carry flag takes part
constexpr uint8_t kCarryOut = 2;     // .cc: the carry flag is written
constexpr uint8_t kHighHalf = 4;     // mad.hi.cc, madc.hi; also mul24.hi, dp2a.hi
constexpr uint8_t kClamp = 8;        // shf.clamp, bmsk.clamp, szext.clamp
constexpr uint8_t kShiftLeft = 16;   // shf.l
constexpr uint8_t kShiftAmount = 32; // bfind.shiftamt

// Instr::mode of atom and red: the operation, as intops::AtomicOp (Add 0, And, Or, Xor,
// Exch, Min, Max, Inc, Dec 8), or one of these.
constexpr uint8_t kAtomicCas = 16;
constexpr uint8_t kAtomicFloatAdd = 17;
constexpr uint8_t kAtomicHalfAdd = 18;  // add.noftz.f16x2 / f16
constexpr uint8_t kAtomicBHalfAdd = 19; // add.noftz.bf16x2 / bf16

struct Instr {
  Op op = Op::Exit;
  uint8_t count = 1; // elements of a vector load or store
  Compare compare = Compare::Eq;
  Combine combine = Combine::None;
  Round round = Round::None;   // rounding modifier of floating-point operations and cvt
  bool saturate = false;       // .sat (cvt, float arithmetic), .satfinite
  bool ftz = false;            // .ftz: subnormal f32 inputs and results flush to zero
  bool guard_negated = false;  // @!%p
  bool negate_c = false;       // setp's `!c`
  bool narrow_address = false; // the address register is 32 bits wide: use its low half
  uint8_t mode = 0;            // an operation-specific selector (shfl mode, vote mode, ...)
  uint32_t guard = kNoSlot;    // predicate slot of `@%p`, kNoSlot when unguarded
  uint32_t d = kSinkSlot;      // destination
  uint32_t d2 = kSinkSlot;     // second destination (setp's p|q, shfl's predicate)
  uint32_t a = kNoSlot, b = kNoSlot, c = kNoSlot, e = kNoSlot;  // sources; `a` is an address's base
  uint32_t v[4] = {kSinkSlot, kSinkSlot, kSinkSlot, kSinkSlot}; // load/store data elements
  int64_t offset = 0;                                           // an address's constant part
  uint32_t target = 0; // branch target (instruction index); for call and ret, a call site
};

// A function the kernel may call, laid out in the same code array.
struct Function {
  std::string name;
  uint32_t entry = 0;                                 // first instruction
  uint32_t frame_bytes = 0;                           // its frame: parameters, results and locals
  std::vector<uint32_t> param_offsets, param_sizes;   // frame offsets of its .param arguments
  std::vector<uint32_t> return_offsets, return_sizes; // and of its results
  // A function that may be active more than once on a lane's stack (it is part of a cycle of
  // calls, or is called through a pointer) has its registers saved across its activation, as a
  // GPU's compiler spills them. They are kept beside the stack, not counted against its limit.
  uint32_t saved_first_slot = 0, saved_slot_count = 0;
};

// Functions the device itself provides, which a module declares without a body.
enum class Builtin : uint8_t { None, Printf, Malloc, Free, AssertFail, SetConditional };

// One call instruction's bindings: which caller frame bytes become the callee's arguments, and
// where its results go.
struct CallSite {
  int32_t callee = -1;             // index into Program::functions; -1: through the pointer in `a`
  Builtin builtin = Builtin::None; // vprintf, malloc, free, __assertfail, cudaGraphSetConditional
  uint32_t caller_frame_bytes = 0; // the new frame starts after the caller's
  std::vector<uint32_t> argument_offsets, argument_sizes; // in the caller's frame
  std::vector<uint32_t> result_offsets, result_sizes;     // in the caller's frame
};

// Function pointers are these values plus the function's position in its module: never a
// valid data address, and the same in every kernel of the module.
constexpr uint64_t kFunctionAddressBase = 0xf00d000000000000ull;

struct Program {
  std::vector<Instr> code;
  std::vector<std::string> text;   // per instruction: its PTX text, for fault reports
  std::vector<int> line;           // per instruction: its source line
  std::vector<uint64_t> constants; // immediate values, indexed by operands with kImmediateBit
  uint32_t slot_count = kFirstRegisterSlot; // register slots of one lane
  struct SpecialSlot {
    Special which;
    uint32_t slot;
  };
  std::vector<SpecialSlot> specials;
  std::vector<Function> functions; // called functions (the kernel itself is not among them)
  // For a function pointer's position in the module (see kFunctionAddressBase), the index of
  // the function in `functions`, or -1 when this kernel cannot reach it.
  std::vector<int32_t> function_by_module_index;
  std::vector<CallSite> call_sites;
  // The registers of the matrix instructions' fragments, from each one's Instr::target on.
  std::vector<uint32_t> fragment_slots;
  uint32_t local_bytes = 0;        // the kernel's own frame of .local space
  uint32_t static_stack_bytes = 0; // the deepest chain of calls' frames, recursion aside
  bool uses_barrier = false;
  bool has_calls = false;
};

// "MadLoS32" for Op::MadLoS32.
const char *op_name(Op op);
// The decoded form as text, one instruction a line ("  5: MadLoS32 d=%4 a=%2 b=%3 c=%1"),
// for debugging the decoder.
std::string print_program(const Program &program);

} // namespace exec
