// The decoded, executable form of a kernel: instructions over register slots, with labels,
// types, modifiers, immediates, special registers and parameter names all resolved.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/program/source_lines.h"
#include "exec/semantics/modes.h"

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

// State spaces an address can point into (also isspacep's Instr::mode).
#define EXEC_SPACES(X)                                                                             \
  X(Generic, "") X(Global, "global") X(Shared, "shared") X(Local, "local") X(Param, "param")
EXEC_MODIFIER_ENUM(Space, EXEC_SPACES)

// setp's comparison (Instr::compare) is a Compare of modes.h, for every type; whether an
// integer one is signed comes from the operation's type.
// setp's optional combination with a third predicate.
#define EXEC_COMBINES(X) X(None, "") X(And, "and") X(Or, "or") X(Xor, "xor")
EXEC_MODIFIER_ENUM(Combine, EXEC_COMBINES)

// Instr::mode of the operations that have one of a few variants.
#define EXEC_SHUFFLES(X) X(Up, "up") X(Down, "down") X(Bfly, "bfly") X(Idx, "idx")
EXEC_MODIFIER_ENUM(Shuffle, EXEC_SHUFFLES) // shfl.sync
#define EXEC_VOTES(X) X(All, "all") X(Any, "any") X(Uni, "uni") X(Ballot, "ballot")
EXEC_MODIFIER_ENUM(Vote, EXEC_VOTES) // vote.sync
// Which operation an operation's row is, where the variants have rows of their own.
#define EXEC_BARRIER_REDUCTIONS(X) X(Popc, "popc") X(And, "and") X(Or, "or")
EXEC_MODIFIER_ENUM(BarrierRed, EXEC_BARRIER_REDUCTIONS) // bar.red
#define EXEC_MATCHES(X) X(Any, "any") X(All, "all")
EXEC_MODIFIER_ENUM(Match, EXEC_MATCHES) // match.sync
#define EXEC_REDUX_KINDS(X)                                                                        \
  X(Add, "add") X(Min, "min") X(Max, "max") X(And, "and") X(Or, "or") X(Xor, "xor")
EXEC_MODIFIER_ENUM(ReduxKind, EXEC_REDUX_KINDS) // redux.sync
#define EXEC_MULTIPLY_HALVES(X) X(Lo, "lo") X(Hi, "hi") X(Wide, "wide")
EXEC_MODIFIER_ENUM(MultiplyHalf, EXEC_MULTIPLY_HALVES) // mul and mad on integers

// Special registers a thread reads; each used one gets a slot filled in when the thread starts.
// SmId is the worker that runs the block; EnvReg1 and EnvReg2 hold the grid-wide barrier's
// workspace of a cooperative launch; EnvRegOther is each other %envreg register (0).
#define EXEC_SPECIALS(X)                                                                           \
  X(TidX, "%tid.x") X(TidY, "%tid.y") X(TidZ, "%tid.z") X(NtidX, "%ntid.x") X(NtidY, "%ntid.y")    \
  X(NtidZ, "%ntid.z") X(CtaidX, "%ctaid.x") X(CtaidY, "%ctaid.y") X(CtaidZ, "%ctaid.z")           \
  X(NctaidX, "%nctaid.x") X(NctaidY, "%nctaid.y") X(NctaidZ, "%nctaid.z") X(LaneId, "%laneid")   \
  X(WarpId, "%warpid") X(LanemaskEq, "%lanemask_eq") X(LanemaskLe, "%lanemask_le")                \
  X(LanemaskLt, "%lanemask_lt") X(LanemaskGe, "%lanemask_ge") X(LanemaskGt, "%lanemask_gt")       \
  X(SmId, "%smid") X(NSmId, "%nsmid") X(NWarpId, "%nwarpid") X(GridId, "%gridid")                 \
  X(DynamicSmemSize, "%dynamic_smem_size") X(TotalSmemSize, "%total_smem_size")                  \
  X(EnvReg1, "%envreg1") X(EnvReg2, "%envreg2") X(EnvRegOther, "")
EXEC_MODIFIER_ENUM(Special, EXEC_SPECIALS)

// Instr::mode of the timer reads (an operation of their own, as their value moves), by the
// special register read.
#define EXEC_TIMERS(X)                                                                             \
  X(Clock, "%clock") X(ClockHi, "%clock_hi") X(Clock64, "%clock64") X(GlobalTimer, "%globaltimer") \
  X(GlobalTimerLo, "%globaltimer_lo") X(GlobalTimerHi, "%globaltimer_hi")
EXEC_MODIFIER_ENUM(Timer, EXEC_TIMERS)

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

// Floating-point rounding modifiers (.rn .rz .rm .rp) and their integer forms (.rni ...: the
// word and an `i`).
#define EXEC_ROUNDINGS(X) X(Nearest, "rn") X(Zero, "rz") X(Down, "rm") X(Up, "rp") X(None, "")
EXEC_MODIFIER_ENUM(Round, EXEC_ROUNDINGS)

// Instr::mode of ld and st with an ordering (.volatile, .relaxed, .acquire, .release).
constexpr uint8_t kOrderRelaxed = 1;        // .relaxed and .volatile
constexpr uint8_t kOrderAcquireRelease = 2; // .acquire loads and .release stores

// Instr::mode bits of cvt with a floating-point side, and of cvt to a pair of halves.
constexpr uint8_t kCvtIntegral = 1;  // .rni and the like, float to the same float type
constexpr uint8_t kCvtRelu = 2;      // .relu
constexpr uint8_t kCvtSatfinite = 4; // .satfinite
constexpr uint8_t kPairRelu = 1;
constexpr uint8_t kPairSatfinite = 2;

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

// Instr::mode of atom and red: the integer operations of AtomicOp, in its order, then cas and
// the floating-point additions (which the decoder picks by type).
#define EXEC_ATOMICS(X)                                                                            \
  EXEC_ATOMIC_OPS(X) X(Cas, "cas") X(FloatAdd, "") X(HalfAdd, "") /* add.noftz.f16x2 / f16 */     \
  X(BHalfAdd, "")                                                 /* add.noftz.bf16x2 / bf16 */
EXEC_MODIFIER_ENUM(Atomic, EXEC_ATOMICS)
// The integer operation of an Atomic before Cas: the same enumerator, as both come from one list.
constexpr AtomicOp integer_atomic(Atomic atomic) { return static_cast<AtomicOp>(atomic); }
static_assert(static_cast<size_t>(Atomic::Cas) == enumerator_count<AtomicOp>());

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
  uint8_t mode = 0;            // an operation-specific selector (Shuffle, Vote, Atomic, ...)
  uint32_t guard = kNoSlot;    // predicate slot of `@%p`, kNoSlot when unguarded
  uint32_t d = kSinkSlot;      // destination
  uint32_t d2 = kSinkSlot;     // second destination (setp's p|q, shfl's predicate)
  uint32_t a = kNoSlot, b = kNoSlot, c = kNoSlot, e = kNoSlot;  // sources; `a` is an address's base
  uint32_t v[4] = {kSinkSlot, kSinkSlot, kSinkSlot, kSinkSlot}; // load/store data elements
  int64_t offset = 0;                                           // an address's constant part
  uint32_t target = 0; // branch target (instruction index); for call and ret, a call site
};

// A basic block: instructions entered only at the first (the leader: a body's entry, a branch
// target, or the instruction after a branch, exit, ret or trap) and left only after the last.
// Calls do not end blocks: they return to the next instruction.
struct Block {
  uint32_t first = 0, length = 0;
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
  uint32_t first_block = 0, block_count = 0; // its blocks in Program::blocks
};

// Functions the device itself provides, which a module declares without a body: each row is
// X(Enumerator, "name", arguments, at most this many results).
#define EXEC_BUILTINS(X)                                                                           \
  X(None, "", 0, 0) X(Printf, "vprintf", 2, 1) X(Malloc, "malloc", 1, 1) X(Free, "free", 1, 0)     \
  X(AssertFail, "__assertfail", 5, 0) X(SetConditional, "cudaGraphSetConditional", 2, 0)           \
  EXEC_DEVICE_RUNTIME_BUILTINS(X)
// The device runtime's calls (dynamic parallelism), by their documented names; the toolkit's
// headers call them __cudaCDP2<name without cuda>, and _ptsz variants take the same arguments.
#define EXEC_DEVICE_RUNTIME_BUILTINS(X)                                                            \
  X(GetParameterBuffer, "cudaGetParameterBuffer", 2, 1)                                            \
  X(GetParameterBufferV2, "cudaGetParameterBufferV2", 4, 1)                                        \
  X(LaunchDevice, "cudaLaunchDevice", 6, 1) X(LaunchDeviceV2, "cudaLaunchDeviceV2", 2, 1)          \
  X(StreamCreateWithFlags, "cudaStreamCreateWithFlags", 2, 1)                                      \
  X(StreamDestroy, "cudaStreamDestroy", 1, 1) X(StreamWaitEvent, "cudaStreamWaitEvent", 3, 1)      \
  X(EventCreateWithFlags, "cudaEventCreateWithFlags", 2, 1)                                        \
  X(EventRecord, "cudaEventRecord", 2, 1)                                                          \
  X(EventRecordWithFlags, "cudaEventRecordWithFlags", 3, 1)                                        \
  X(EventDestroy, "cudaEventDestroy", 1, 1) X(GetLastError, "cudaGetLastError", 0, 1)              \
  X(PeekAtLastError, "cudaPeekAtLastError", 0, 1)                                                  \
  X(DeviceGetAttribute, "cudaDeviceGetAttribute", 3, 1)                                            \
  X(DeviceGetLimit, "cudaDeviceGetLimit", 2, 1) X(GetDevice, "cudaGetDevice", 1, 1)                \
  X(GetDeviceCount, "cudaGetDeviceCount", 1, 1) X(DeviceMalloc, "cudaMalloc", 2, 1)                \
  X(DeviceFree, "cudaFree", 1, 1) X(MemcpyAsync, "cudaMemcpyAsync", 5, 1)                          \
  X(MemsetAsync, "cudaMemsetAsync", 4, 1)                                                          \
  X(Occupancy, "cudaOccupancyMaxActiveBlocksPerMultiprocessor", 4, 1)                              \
  X(OccupancyWithFlags, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", 5, 1)           \
  X(DeviceGetCacheConfig, "cudaDeviceGetCacheConfig", 1, 1)                                        \
  X(DeviceGetSharedMemConfig, "cudaDeviceGetSharedMemConfig", 1, 1)
enum class Builtin : uint8_t {
#define EXEC_BUILTIN_ENUMERATOR(name, text, arguments, results) name,
  EXEC_BUILTINS(EXEC_BUILTIN_ENUMERATOR)
#undef EXEC_BUILTIN_ENUMERATOR
};
struct BuiltinSignature {
  std::string_view name;
  uint8_t arguments, results;
};
// By Builtin.
inline constexpr BuiltinSignature kBuiltins[] = {
#define EXEC_BUILTIN_SIGNATURE(name, text, arguments, results) {text, arguments, results},
    EXEC_BUILTINS(EXEC_BUILTIN_SIGNATURE)
#undef EXEC_BUILTIN_SIGNATURE
};

// The device runtime's calls come after the device's own; they win over the bodies the device
// runtime library's PTX gives them.
constexpr bool is_device_runtime(Builtin builtin) {
  return builtin >= Builtin::GetParameterBuffer;
}

// One call instruction's bindings: which caller frame bytes become the callee's arguments, and
// where its results go.
struct CallSite {
  int32_t callee = -1;             // index into Program::functions; -1: through the pointer in `a`
  Builtin builtin = Builtin::None; // vprintf, malloc, ..., the device runtime's calls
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
  std::vector<int> line;           // per instruction: its PTX line
  SourceLines source_lines;        // per instruction: the program's source line, for reports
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
  // The code holds the address of a module's .global or .const variable, which differs from one
  // run (and one loaded module) to the next.
  bool uses_module_variables = false;

  // What an engine that compiles reads (the interpreter does not).
  // Per slot, the PTX type of the register it holds: None for the sink, U64 for the frame base,
  // Pred for the carry flag, the declared type for the registers and the special registers'.
  std::vector<ValueType> slot_types;
  // The basic blocks in code order: the kernel's (the first kernel_block_count), then each
  // function's (Function::first_block).
  std::vector<Block> blocks;
  uint32_t kernel_block_count = 0;
  // Per instruction, the slots it defines and uses (forms.h: collect_operands), which
  // operand_slots holds from `first` on: `defs` of them, then `uses`.
  struct OperandRange {
    uint32_t first = 0;
    uint16_t defs = 0, uses = 0;
  };
  std::vector<OperandRange> operand_ranges;
  std::vector<uint32_t> operand_slots;
  std::span<const uint32_t> defs(uint32_t pc) const {
    const OperandRange &r = operand_ranges[pc];
    return {operand_slots.data() + r.first, r.defs};
  }
  std::span<const uint32_t> uses(uint32_t pc) const {
    const OperandRange &r = operand_ranges[pc];
    return {operand_slots.data() + r.first + r.defs, r.uses};
  }
};

// "MadLoS32" for Op::MadLoS32.
const char *op_name(Op op);
// The decoded form as text: every field of the program, its slots' types, its blocks, and one
// instruction a line with its operands, modifiers, defs and uses; for debugging the decoder
// and for engines' tests.
std::string print_program(const Program &program);

} // namespace exec
