// The compiler: translates a decoded kernel to native code through LLVM's ORC JIT and runs it
// as an engine.
//
// Shape. The generated function runs one warp, as the interpreter does: the lanes that share a
// program counter form the running group, and each instruction works on all 32 lanes at once as
// vectors under the group's mask (the guard narrows it). Code is cut into blocks at branch
// targets and after branches, exits and barriers, so that lanes only ever wait at the start of
// a block. Each instruction writes its result to the warp's register rows at once, and later
// instructions of the block use the value as it is (a 32-bit value as 32-bit lanes), without
// reading the row again; a result that no later block reads (by the threads' own paths) is
// written only where a call-out may read it. A uniform branch jumps straight to its target's
// block; a divergent one, an exit and a barrier hand the group back to the calls of
// warp_runtime.cpp, which choose the next group by the interpreter's rules, so that both
// engines part, meet and yield a warp's lanes alike. Blocks count against the step budget, so
// the scheduler can put a block aside as it does for the interpreter.
//
// Memory. A load or store first checks the executing lanes' addresses together (aligned, and
// from the lowest to the highest inside one live allocation, or inside shared memory), and then
// moves them as one vector, one element for all, or a gather or scatter; otherwise it calls
// out, and every lane is checked and reported as the interpreter reports it. What an address
// register's lanes show (lowest, highest, their shape) is found once per block, and an access
// by the same lanes at the same offset as one that passed its checks needs no other. In a whole
// warp's version of a block, a register known to be the same in every lane is read as one
// number, and an address whose lanes step by the element size from lane to lane (with %tid.x:
// see find_shapes) is checked at its first and last lanes only.
//
// Floating point is bit for bit the interpreter's: no contraction, no fast-math flags, NaN
// results made canonical as float_math.h says; what needs more than a native operation is not
// compiled yet.
#include "exec/compiler/compiler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <llvm/Config/llvm-config.h>
#include <llvm/Analysis/VectorUtils.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Host.h>

#include "exec/compiler/kernel_cache.h"
#include "exec/compiler/warp_runtime.h"
#include "exec/program/forms.h"
#include "exec/semantics/float_math.h"

namespace exec::compiled {
namespace {

// Each operation's key and types, from the one table.
struct OpRow {
  std::string_view key;
  ValueType type, type_b;
};
constexpr OpRow kOpRows[] = {
#define EXEC_OP(name, key, type_a, type_b, handler) {key, ValueType::type_a, ValueType::type_b},
#include "exec/program/ops.def"
#undef EXEC_OP
};
const OpRow &row_of(Op op) { return kOpRows[static_cast<size_t>(op)]; }

uint32_t width_of(ValueType type) {
  switch (type) {
  case ValueType::Pred:
    return 1;
  case ValueType::B8:
  case ValueType::U8:
  case ValueType::S8:
    return 8;
  case ValueType::B16:
  case ValueType::U16:
  case ValueType::S16:
  case ValueType::F16:
  case ValueType::BF16:
    return 16;
  case ValueType::B32:
  case ValueType::U32:
  case ValueType::S32:
  case ValueType::F32:
  case ValueType::F16X2:
  case ValueType::BF16X2:
    return 32;
  case ValueType::B64:
  case ValueType::U64:
  case ValueType::S64:
  case ValueType::F64:
    return 64;
  case ValueType::None:
    break;
  }
  return 0;
}
bool is_signed(ValueType type) {
  return type == ValueType::S8 || type == ValueType::S16 || type == ValueType::S32 ||
         type == ValueType::S64;
}
bool is_integer(ValueType type) {
  return type == ValueType::B8 || type == ValueType::B16 || type == ValueType::B32 ||
         type == ValueType::B64 || type == ValueType::U8 || type == ValueType::U16 ||
         type == ValueType::U32 || type == ValueType::U64 || is_signed(type);
}
bool is_float(ValueType type) { return type == ValueType::F32 || type == ValueType::F64; }
// The type twice as wide, with the same signedness.
ValueType wider(ValueType type) {
  switch (type) {
  case ValueType::U16:
    return ValueType::U32;
  case ValueType::U32:
    return ValueType::U64;
  case ValueType::S16:
    return ValueType::S32;
  case ValueType::S32:
    return ValueType::S64;
  default:
    return ValueType::None;
  }
}

// The mnemonic of the instruction's PTX text: "shfl.sync.bfly.b32" of "shfl.sync.bfly.b32 ...".
std::string mnemonic_of(const Program &program, uint32_t pc) {
  std::string text = pc < program.text.size() ? program.text[pc] : std::string();
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos)
    return op_name(program.code[pc].op);
  if (text[start] == '@')
    start = text.find_first_not_of(" \t", text.find_first_of(" \t", start));
  const size_t end = text.find_first_of(" \t;", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

enum class Family {
  CallOut, // the interpreter's handler (cpu_device_rt_step)
  IntAdd,
  IntSub,
  IntAddSat,
  IntSubSat,
  IntMulLo,
  IntMulHi,
  IntMulWide,
  IntMadLo,
  IntMadHi,
  IntMadWide,
  IntDiv,
  IntRem,
  IntMin,
  IntMax,
  IntAbs,
  IntNeg,
  And,
  Or,
  Xor,
  Not,
  Cnot,
  Popc,
  Clz,
  Brev,
  Shl,
  Shr,
  Setp,
  Selp,
  Mov,
  Cvt,
  CvtIntToFloat,
  CvtFloatToInt,
  CvtaNone,
  CvtaToGeneric,
  CvtaFromGeneric,
  FAdd,
  FSub,
  FMul,
  FFma,
  FDiv,
  FNeg,
  FAbs,
  FMin,
  FMax,
  FSetp,
  Load,
  Store,
  Bra,
  Exit,
  BarSync,
  Fence,
  Nop,
};

// The compiler's own translation of an instruction of ops.def's `family` with this key and
// type; CallOut when it has none.
Family translation_of(OpFamily family, std::string_view key, ValueType t, ValueType type_b,
                      const Instr &i, bool has_calls) {
  const bool integer = is_integer(t);
  switch (family) {
  case OpFamily::Integer:
    if (!integer)
      return Family::CallOut;
    if (key == "add")
      return Family::IntAdd;
    if (key == "sub")
      return Family::IntSub;
    if (key == "add.sat")
      return Family::IntAddSat;
    if (key == "sub.sat")
      return Family::IntSubSat;
    if (key == "mul.lo")
      return Family::IntMulLo;
    if (key == "mul.hi")
      return Family::IntMulHi;
    if (key == "mul.wide")
      return Family::IntMulWide;
    if (key == "mad.lo")
      return Family::IntMadLo;
    if (key == "mad.hi")
      return Family::IntMadHi;
    if (key == "mad.wide")
      return Family::IntMadWide;
    if (key == "div")
      return Family::IntDiv;
    if (key == "rem")
      return Family::IntRem;
    if (key == "min")
      return Family::IntMin;
    if (key == "max")
      return Family::IntMax;
    if (key == "abs")
      return Family::IntAbs;
    if (key == "neg")
      return Family::IntNeg;
    return Family::CallOut;
  case OpFamily::Bits:
    if (integer || t == ValueType::Pred) {
      if (key == "and")
        return Family::And;
      if (key == "or")
        return Family::Or;
      if (key == "xor")
        return Family::Xor;
      if (key == "not")
        return Family::Not;
    }
    if (!integer)
      return Family::CallOut;
    if (key == "cnot")
      return Family::Cnot;
    if (key == "popc")
      return Family::Popc;
    if (key == "clz")
      return Family::Clz;
    if (key == "brev")
      return Family::Brev;
    if (key == "shl")
      return Family::Shl;
    if (key == "shr")
      return Family::Shr;
    return Family::CallOut;
  case OpFamily::Compare:
    if (key != "setp")
      return Family::CallOut;
    return integer ? Family::Setp : is_float(t) ? Family::FSetp : Family::CallOut;
  case OpFamily::Move:
    if (key == "selp" && (integer || is_float(t)))
      return Family::Selp;
    if (key == "mov" && t != ValueType::None)
      return Family::Mov;
    if (key == "cvta.global" || key == "cvta.to.global" || key == "cvta.const" ||
        key == "cvta.to.const")
      return Family::CvtaNone;
    if (key == "cvta.shared" || key == "cvta.local")
      return Family::CvtaToGeneric;
    if (key == "cvta.to.shared" || key == "cvta.to.local")
      return Family::CvtaFromGeneric;
    return Family::CallOut;
  case OpFamily::Convert:
    if (key != "cvt")
      return Family::CallOut;
    if (integer && is_integer(type_b))
      return Family::Cvt;
    // An integer to the nearest float, and a float to an integer towards zero.
    if (is_float(t) && is_integer(type_b) && i.round == Round::Nearest)
      return Family::CvtIntToFloat;
    if (integer && is_float(type_b) && i.round == Round::Zero)
      return Family::CvtFloatToInt;
    return Family::CallOut;
  case OpFamily::Float:
    if (!is_float(t))
      return Family::CallOut;
    if (key == "neg")
      return Family::FNeg;
    if (key == "abs")
      return Family::FAbs;
    if (key == "min" || key == "max") // f64's NaN results are the handler's
      return t != ValueType::F32 ? Family::CallOut : key == "min" ? Family::FMin : Family::FMax;
    if (i.round != Round::Nearest && i.round != Round::None)
      return Family::CallOut;
    if (key == "add")
      return Family::FAdd;
    if (key == "sub")
      return Family::FSub;
    if (key == "mul")
      return Family::FMul;
    if (key == "fma" || key == "mad")
      return Family::FFma;
    if (key == "div")
      return Family::FDiv;
    return Family::CallOut;
  case OpFamily::Memory: {
    // A vector of 8 or 16 bytes moves in one access, as the interpreter moves it: those of 8
    // here, those of 16 and ordered ones through the interpreter's handler.
    const uint32_t bytes = width_of(t) / 8 * i.count;
    if (i.count > 4 || (i.count > 1 && (bytes == 16 || i.mode != 0)))
      return Family::CallOut;
    if (key == "ld.param" || key == "ld.global" || key == "ld.shared" || key == "ld.local" ||
        key == "ld")
      return Family::Load;
    if (key == "st.global" || key == "st.shared" || key == "st.local" || key == "st")
      return Family::Store;
    return Family::CallOut;
  }
  case OpFamily::Fence:
    return key == "fence" ? Family::Fence : Family::CallOut;
  case OpFamily::Control:
    if (key == "bra")
      return Family::Bra;
    // ret leaves a called function through the interpreter's frames.
    if (key == "exit" || (key == "ret" && !has_calls))
      return Family::Exit;
    return Family::CallOut;
  case OpFamily::Barrier:
    return key == "bar.sync" || key == "bar.arrive" ? Family::BarSync : Family::CallOut;
  case OpFamily::Misc:
    return key == "nop" ? Family::Nop : Family::CallOut;
  case OpFamily::Atomic:
  case OpFamily::Warp:
  case OpFamily::Matrix:
    return Family::CallOut;
  }
  return Family::CallOut;
}

// The modifiers (modifier:: bits) and Instr::mode values each translation handles; an
// instruction with any other goes to the interpreter's handler, so that a modifier or mode
// added to an operation is never silently ignored.
uint16_t modifiers_handled(Family family) {
  using namespace modifier;
  switch (family) {
  case Family::Setp:
    return Cmp | Comb | NegC;
  case Family::FSetp:
    return Cmp | Comb | NegC | Ftz;
  case Family::Cvt:
    return Sat;
  case Family::CvtIntToFloat:
  case Family::CvtFloatToInt:
    return Rnd;
  case Family::FAdd:
  case Family::FSub:
  case Family::FMul:
  case Family::FFma:
    return Rnd | Ftz | Sat;
  case Family::FDiv:
    return Rnd | Ftz;
  case Family::FNeg:
  case Family::FAbs:
  case Family::FMin:
  case Family::FMax:
    return Ftz;
  case Family::Load:
  case Family::Store:
    return Vec | Narrow;
  default:
    return 0;
  }
}
bool mode_handled(Family family, const Instr &i) {
  return i.mode == 0 || family == Family::Load || family == Family::Store ||
         family == Family::CallOut;
}

// What the compiler makes of an instruction.
Family family_of(const Program &program, const Instr &i) {
  const Form &form = exec::form_of(i.op);
  const Family family = translation_of(form.family, key_of(i.op), type_a_of(i.op),
                                       type_b_of(i.op), i, program.has_calls);
  if ((modifiers_set(i) & ~modifiers_handled(family)) != 0 || !mode_handled(family, i))
    return Family::CallOut;
  return family;
}

// A call-out that may move the group (a control transfer, a barrier, a warp-wide operation):
// it ends its block, and lanes may wait at it and start there again.
bool moves_group(const Instr &i) {
  switch (exec::form_of(i.op).family) {
  case OpFamily::Control:
  case OpFamily::Barrier:
  case OpFamily::Warp:
  case OpFamily::Matrix:
    return true;
  case OpFamily::Integer:
  case OpFamily::Bits:
  case OpFamily::Compare:
  case OpFamily::Move:
  case OpFamily::Convert:
  case OpFamily::Float:
  case OpFamily::Memory:
  case OpFamily::Atomic:
  case OpFamily::Fence:
  case OpFamily::Misc:
    return false;
  }
  return true;
}

bool ends_block(Family family, const Instr &i) {
  return family == Family::Bra || family == Family::Exit || family == Family::BarSync ||
         (family == Family::CallOut && moves_group(i));
}

Space space_of(std::string_view key) {
  if (key.ends_with(".param"))
    return Space::Param;
  if (key.ends_with(".global"))
    return Space::Global;
  if (key.ends_with(".shared"))
    return Space::Shared;
  if (key.ends_with(".local"))
    return Space::Local;
  return Space::Generic;
}

// --- code generation ------------------------------------------------------------------------

using llvm::BasicBlock;
using llvm::Value;

class Translator {
public:
  Translator(llvm::LLVMContext &context, llvm::Module &module, const Program &program,
             const std::vector<Access> &access)
      : c_(context), m_(module), b_(context), p_(program), access_(access) {
    i1_ = b_.getInt1Ty();
    i32_ = b_.getInt32Ty();
    i64_ = b_.getInt64Ty();
    ptr_ = b_.getPtrTy();
    row_type_ = llvm::FixedVectorType::get(i64_, kWarpSize);
    mask_type_ = llvm::FixedVectorType::get(i1_, kWarpSize);
  }

  llvm::Function *translate(const std::string &name) {
    auto *type = llvm::FunctionType::get(i32_, {ptr_}, false);
    fn_ = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, m_);
    fn_->addFnAttr(llvm::Attribute::NoUnwind);
    rc_ = fn_->getArg(0);
    declare_calls();
    find_blocks();
    find_live_rows();
    find_shapes();
    BasicBlock *entry = BasicBlock::Create(c_, "entry", fn_);
    dispatch_ = BasicBlock::Create(c_, "dispatch", fn_);
    end_ = BasicBlock::Create(c_, "end", fn_);
    for (uint32_t leader : leaders_)
      entries_[leader] = BasicBlock::Create(c_, "b" + std::to_string(leader), fn_);
    b_.SetInsertPoint(entry);
    regs_ = load_field(kRegs, ptr_);
    b_.CreateBr(dispatch_);

    // The dispatcher: choose a group if there is none, then go to its block.
    b_.SetInsertPoint(dispatch_);
    BasicBlock *choose = BasicBlock::Create(c_, "choose", fn_);
    BasicBlock *run = BasicBlock::Create(c_, "run", fn_);
    BasicBlock *stop = BasicBlock::Create(c_, "stop", fn_);
    b_.CreateCondBr(b_.CreateICmpNE(b_.CreateLoad(i32_, warp_field(kGroup)), b_.getInt32(0)), run,
                    choose);
    b_.SetInsertPoint(choose);
    Value *chosen = b_.CreateCall(choose_, {rc_});
    b_.CreateCondBr(b_.CreateICmpEQ(chosen, b_.getInt32(0)), run, stop);
    b_.SetInsertPoint(stop);
    b_.CreateRet(b_.CreateSub(chosen, b_.getInt32(1)));
    b_.SetInsertPoint(run);
    Value *pc = b_.CreateLoad(i32_, warp_field(kGroupPc));
    BasicBlock *elsewhere = BasicBlock::Create(c_, "elsewhere", fn_);
    llvm::SwitchInst *to_block =
        b_.CreateSwitch(pc, elsewhere, static_cast<unsigned>(leaders_.size()));
    for (uint32_t leader : leaders_)
      to_block->addCase(b_.getInt32(leader), entries_[leader]);
    // Past the body, or (never, if the blocks are right) inside a block.
    b_.SetInsertPoint(elsewhere);
    BasicBlock *lost = BasicBlock::Create(c_, "lost", fn_);
    b_.CreateCondBr(b_.CreateICmpUGE(pc, b_.getInt32(static_cast<uint32_t>(p_.code.size()))), end_,
                    lost);
    b_.SetInsertPoint(lost);
    b_.CreateCall(lost_, {rc_, pc});
    b_.CreateRet(b_.getInt32(static_cast<uint32_t>(WarpStop::Faulted)));

    // Running off the end of the body returns from the kernel.
    b_.SetInsertPoint(end_);
    const uint32_t size = static_cast<uint32_t>(p_.code.size());
    b_.CreateCall(exit_, {rc_, b_.getInt32(size), b_.CreateLoad(i32_, warp_field(kGroup))});
    b_.CreateBr(dispatch_);

    for (auto it = leaders_.begin(); it != leaders_.end(); ++it) {
      auto next = std::next(it);
      translate_block(*it, next == leaders_.end() ? size : *next);
    }
    return fn_;
  }

private:
  // -- the context and the calls --
  Value *field_pointer(uint32_t field) { return b_.CreateConstInBoundsGEP1_64(i64_, rc_, field); }
  // The warp's own fields, which the context points to.
  Value *warp_field(uint32_t field) { return load_field(field, ptr_); }
  Value *load_field(uint32_t field, llvm::Type *type) {
    return b_.CreateLoad(type, field_pointer(field));
  }
  void declare_calls() {
    auto declare = [&](const char *name, llvm::Type *result, std::vector<llvm::Type *> params) {
      auto *f = llvm::Function::Create(llvm::FunctionType::get(result, params, false),
                                       llvm::Function::ExternalLinkage, name, m_);
      f->addFnAttr(llvm::Attribute::NoUnwind);
      return f;
    };
    settle_ = declare("cpu_device_rt_settle", i32_, {ptr_, i32_, i32_});
    choose_ = declare("cpu_device_rt_choose", i32_, {ptr_});
    diverge_ = declare("cpu_device_rt_diverge", b_.getVoidTy(), {ptr_, i32_, i32_, i32_});
    exit_ = declare("cpu_device_rt_exit", i32_, {ptr_, i32_, i32_});
    barrier_ = declare("cpu_device_rt_barrier", i32_, {ptr_, i32_, i32_});
    access_call_ = declare("cpu_device_rt_access", i32_, {ptr_, i32_, i32_});
    contains_ = declare("cpu_device_rt_contains", i1_, {ptr_, i64_, i64_});
    fault_ = declare("cpu_device_rt_fault", b_.getVoidTy(), {ptr_, i32_});
    lost_ = declare("cpu_device_rt_lost", b_.getVoidTy(), {ptr_, i32_});
    step_ = declare("cpu_device_rt_step", i32_, {ptr_, i32_, i32_});
  }

  // -- blocks: leaders are the entry, functions' entries, branch targets, what follows a
  // block's end, and the call-outs where lanes may wait --
  void find_blocks() {
    const uint32_t size = static_cast<uint32_t>(p_.code.size());
    leaders_.insert(0);
    for (const Function &function : p_.functions)
      if (function.entry < size)
        leaders_.insert(function.entry);
    for (uint32_t pc = 0; pc < size; ++pc) {
      const Instr &i = p_.code[pc];
      const Family family = family_of(p_, i);
      if ((exec::form_of(i.op).operands & operand::Branch) && i.target < size)
        leaders_.insert(i.target);
      if (family == Family::CallOut && moves_group(i))
        leaders_.insert(pc);
      if (ends_block(family, i) && pc + 1 < size)
        leaders_.insert(pc + 1);
    }
  }

  // -- which rows a block leaves for later ones: a thread's registers that some path from the
  // block's end reads before it writes them. A call-out may read any row, and after one that
  // moves the group any code may follow; a guarded write leaves the old value for some lanes.
  using Slots = std::vector<bool>;
  void find_live_rows() {
    const uint32_t size = static_cast<uint32_t>(p_.code.size());
    const Slots none(p_.slot_count, false), every(p_.slot_count, true);
    std::vector<uint32_t> firsts(leaders_.begin(), leaders_.end());
    std::map<uint32_t, Slots> live_in;
    for (uint32_t first : firsts) {
      live_in[first] = none;
      live_out_of_[first] = none;
    }
    auto block_end = [&](size_t k) { return k + 1 < firsts.size() ? firsts[k + 1] : size; };
    // Through a block backwards from what is live at its end.
    auto through = [&](uint32_t first, uint32_t end, Slots live) {
      for (uint32_t pc = end; pc-- > first;) {
        const Instr &i = p_.code[pc];
        if (family_of(p_, i) == Family::CallOut) {
          live = every;
          continue;
        }
        if (i.guard == kNoSlot)
          for (uint32_t slot : p_.defs(pc))
            if (slot < live.size())
              live[slot] = false;
        for (uint32_t slot : p_.uses(pc))
          if (slot < live.size())
            live[slot] = true;
      }
      return live;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = firsts.size(); k-- > 0;) {
        const uint32_t first = firsts[k], end = block_end(k);
        Slots out = none;
        auto from = [&](uint32_t next) {
          if (next >= size)
            return;
          const Slots &in = live_in.at(next);
          for (uint32_t slot = 0; slot < out.size(); ++slot)
            if (in[slot])
              out[slot] = true;
        };
        const uint32_t last = end - 1;
        const Instr &i = p_.code[last];
        const Family family = family_of(p_, i);
        if (family == Family::CallOut && moves_group(i)) {
          out = every;
        } else if (family == Family::Bra) {
          from(i.target);
          if (i.guard != kNoSlot)
            from(end);
        } else if (family == Family::Exit) {
          if (i.guard != kNoSlot)
            from(end);
        } else {
          from(end);
        }
        Slots in = through(first, end, out);
        if (out != live_out_of_[first] || in != live_in[first]) {
          live_out_of_[first] = std::move(out);
          live_in[first] = std::move(in);
          changed = true;
        }
      }
    }
  }

  // -- what a register holds across the warp's lanes, from the blocks that define it to the
  // ones they dominate: the same value in every lane (uniform), or lane 0's plus a constant
  // step per lane of %tid.x (stepped; lane l's is lane 0's + step * l when the warp's %tid.x
  // are consecutive). A register qualifies when one unguarded instruction, of operands that
  // qualify, is the only one that writes it: every thread that reaches a block the writer's
  // block dominates has run the writer, and all of them wrote the same value of the same
  // inputs, whatever lanes ran together. Kernels with calls, or with jumps the compiler
  // does not follow, have none.
  enum class Shape : uint8_t { Unknown, Uniform, Stepped };
  struct SlotShape {
    Shape shape = Shape::Unknown;
    int64_t step = 0;             // for Stepped: per lane, in the low `width` bits
    uint32_t width = 64;
    uint32_t def_pc = kNoSlot;    // the writer; kNoSlot for a special register
    std::optional<uint64_t> constant; // a uniform value known here
  };
  uint32_t block_index(uint32_t pc) const {
    return static_cast<uint32_t>(
        std::distance(firsts_.begin(), std::upper_bound(firsts_.begin(), firsts_.end(), pc)) - 1);
  }
  void find_shapes() {
    shapes_.assign(p_.slot_count, SlotShape{});
    const uint32_t size = static_cast<uint32_t>(p_.code.size());
    firsts_.assign(leaders_.begin(), leaders_.end());
    if (p_.has_calls || size == 0)
      return;
    const size_t count = firsts_.size();
    std::vector<std::vector<uint32_t>> preds(count);
    for (size_t k = 0; k < count; ++k) {
      const uint32_t end = k + 1 < count ? firsts_[k + 1] : size;
      const Instr &i = p_.code[end - 1];
      const Family family = family_of(p_, i);
      auto edge = [&](uint32_t to) {
        if (to < size)
          preds[block_index(to)].push_back(static_cast<uint32_t>(k));
      };
      if (family == Family::CallOut && exec::form_of(i.op).family == OpFamily::Control)
        return; // a call-out jump: its targets are the handler's
      if (family == Family::Bra) {
        edge(i.target);
        if (i.guard != kNoSlot)
          edge(end);
      } else if (family != Family::Exit || i.guard != kNoSlot) {
        edge(end);
      }
    }
    // Dominators: every block's starting from all, the entry's from itself.
    dominators_.assign(count, std::vector<bool>(count, true));
    dominators_[0].assign(count, false);
    dominators_[0][0] = true;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = 1; k < count; ++k) {
        std::vector<bool> d(count, true);
        for (uint32_t p : preds[k])
          for (size_t j = 0; j < count; ++j)
            d[j] = d[j] && dominators_[p][j];
        if (preds[k].empty())
          continue; // unreachable
        d[k] = true;
        if (d != dominators_[k]) {
          dominators_[k] = std::move(d);
          changed = true;
        }
      }
    }
    std::vector<uint32_t> writers(p_.slot_count, 0), writer(p_.slot_count, kNoSlot);
    for (uint32_t pc = 0; pc < size; ++pc)
      for (uint32_t slot : p_.defs(pc))
        if (slot < p_.slot_count) {
          ++writers[slot];
          writer[slot] = pc;
        }
    for (const Program::SpecialSlot &s : p_.specials) {
      if (s.slot >= p_.slot_count || writers[s.slot] != 0)
        continue;
      switch (s.which) {
      case Special::TidX:
        shapes_[s.slot] = {Shape::Stepped, 1, 32, kNoSlot, std::nullopt};
        tid_slot_ = s.slot;
        break;
      case Special::NtidX:
      case Special::NtidY:
      case Special::NtidZ:
      case Special::CtaidX:
      case Special::CtaidY:
      case Special::CtaidZ:
      case Special::NctaidX:
      case Special::NctaidY:
      case Special::NctaidZ:
        shapes_[s.slot] = {Shape::Uniform, 0, 64, kNoSlot, std::nullopt};
        break;
      default:
        break;
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t slot = kFirstRegisterSlot; slot < p_.slot_count; ++slot) {
        if (writers[slot] != 1 || shapes_[slot].shape != Shape::Unknown)
          continue;
        SlotShape found = shape_of_result(writer[slot]);
        if (found.shape == Shape::Stepped && p_.code[writer[slot]].d != slot)
          continue; // a second result (a carry, setp's q) is not the stepped one
        if (found.shape != Shape::Unknown) {
          found.def_pc = writer[slot];
          shapes_[slot] = found;
          changed = true;
        }
      }
    }
  }
  // Whether the shape of `slot` holds where `pc` reads it.
  bool shape_holds(uint32_t slot, uint32_t pc) const {
    if (slot >= shapes_.size() || shapes_[slot].shape == Shape::Unknown)
      return false;
    const uint32_t def = shapes_[slot].def_pc;
    if (def == kNoSlot)
      return true;
    const uint32_t from = block_index(def), at = block_index(pc);
    return from == at ? def < pc : dominators_[at][from];
  }
  SlotShape operand_shape(uint32_t operand, uint32_t pc, uint32_t width) const {
    if (is_immediate(operand)) {
      uint64_t value = p_.constants[operand & ~kImmediateBit];
      if (width < 64)
        value &= (uint64_t(1) << width) - 1;
      return {Shape::Uniform, 0, 64, kNoSlot, value};
    }
    if (!shape_holds(operand, pc))
      return {};
    const SlotShape &shape = shapes_[operand];
    if (shape.shape == Shape::Stepped && shape.width < width)
      return {}; // its steps hold in its own width only
    return shape;
  }
  // The shape of what the instruction at `pc` writes, from its operands'.
  SlotShape shape_of_result(uint32_t pc) const {
    const Instr &i = p_.code[pc];
    if (i.guard != kNoSlot)
      return {};
    const Family family = family_of(p_, i);
    const ValueType t = row_of(i.op).type;
    const uint32_t w = width_of(t);
    const SlotShape a = operand_shape(i.a, pc, w);
    const SlotShape bs = operand_shape(i.b, pc, w);
    const SlotShape cs = operand_shape(i.c, pc, w);
    auto uniform = [] { return SlotShape{Shape::Uniform, 0, 64, kNoSlot, std::nullopt}; };
    auto stepped = [&](int64_t step) {
      if (step < 0 || step > (int64_t(1) << 24) || (w != 32 && w != 64))
        return SlotShape{};
      return step == 0 ? uniform() : SlotShape{Shape::Stepped, step, w, kNoSlot, std::nullopt};
    };
    auto known = [](const SlotShape &s) { return s.shape != Shape::Unknown; };
    auto all_uniform = [&]() {
      for (uint32_t slot : p_.uses(pc))
        if (slot < p_.slot_count && !(shape_holds(slot, pc) && shapes_[slot].shape == Shape::Uniform))
          return false;
      return true;
    };
    auto product = [&](const SlotShape &x, const SlotShape &y) {
      if (x.shape == Shape::Uniform && y.shape == Shape::Uniform)
        return uniform();
      if (x.shape == Shape::Stepped && y.constant)
        return stepped(x.step * static_cast<int64_t>(*y.constant));
      if (y.shape == Shape::Stepped && x.constant)
        return stepped(y.step * static_cast<int64_t>(*x.constant));
      return SlotShape{};
    };
    switch (family) {
    case Family::Mov:
    case Family::CvtaNone:
    case Family::CvtaToGeneric:
    case Family::CvtaFromGeneric:
      return known(a) ? (a.shape == Shape::Uniform ? uniform() : stepped(a.step)) : SlotShape{};
    case Family::IntAdd:
      return known(a) && known(bs) ? stepped(a.step + bs.step) : SlotShape{};
    case Family::IntSub:
      return known(a) && known(bs) ? stepped(a.step - bs.step) : SlotShape{};
    case Family::IntMulLo:
      return product(a, bs);
    case Family::IntMadLo: {
      const SlotShape ab = product(a, bs);
      return known(ab) && known(cs) ? stepped(ab.step + cs.step) : SlotShape{};
    }
    case Family::Shl:
      if (known(a) && bs.constant && *bs.constant < 24)
        return stepped(a.step << *bs.constant);
      return all_uniform() ? uniform() : SlotShape{};
    case Family::Load:
      // A kernel's parameter at a fixed place: the same for every thread.
      if (access_[pc].space == Space::Param && is_immediate(i.a))
        return uniform();
      return {};
    case Family::CallOut:
    case Family::Store:
    case Family::Bra:
    case Family::Exit:
    case Family::BarSync:
    case Family::Fence:
    case Family::Nop:
      return {};
    default:
      return all_uniform() ? uniform() : SlotShape{};
    }
  }

  // -- register rows, kept in vector registers within a block --
  struct Row {
    Value *value;
    bool dirty;
    // The value's low bits as `low`'s own lanes (a 32-bit result before it is widened), so that
    // readers of no more bits need not keep the 64-bit lanes; or null.
    Value *low = nullptr;
  };
  Value *row_pointer(uint32_t slot) {
    return b_.CreateConstInBoundsGEP1_64(i64_, regs_, uint64_t(slot) * kWarpSize);
  }
  Value *row(uint32_t slot) {
    auto found = rows_.find(slot);
    if (found != rows_.end())
      return found->second.value;
    if (whole_ && shape_holds(slot, block_first_)) {
      const SlotShape &shape = shapes_[slot];
      if (shape.shape == Shape::Uniform) {
        // Every lane holds lane 0's value: one load, and LLVM keeps what follows scalar.
        Value *value = splat(b_.CreateAlignedLoad(i64_, row_pointer(slot), llvm::Align(8)));
        rows_[slot] = {value, false};
        return value;
      }
      if (shape.shape == Shape::Stepped && tid_consecutive_ != nullptr) {
        Value *value = b_.CreateAlignedLoad(row_type_, row_pointer(slot), llvm::Align(8));
        Value *low = shape.width < 64 ? b_.CreateTrunc(value, vec(int_type(shape.width))) : value;
        note(low, shape.step, tid_consecutive_);
        rows_[slot] = {value, false, shape.width < 64 ? low : nullptr};
        return value;
      }
    }
    Value *value = b_.CreateAlignedLoad(row_type_, row_pointer(slot), llvm::Align(8));
    rows_[slot] = {value, false};
    return value;
  }
  void set_row(uint32_t slot, Value *value) { rows_[slot] = {value, true}; }
  void store_row(uint32_t slot, Value *value) {
    b_.CreateAlignedStore(value, row_pointer(slot), llvm::Align(8));
  }
  // Writes the changed rows that a later block may read back (the rows stay known); the others
  // stay in registers, written only if a call-out may read them.
  void flush() {
    for (auto &[slot, r] : rows_)
      if (r.dirty && live_out(slot)) {
        store_row(slot, r.value);
        r.dirty = false;
      }
  }
  // Writes every changed row back, for a call-out that may read any.
  void flush_all() {
    for (auto &[slot, r] : rows_)
      if (r.dirty)
        store_row(slot, r.value);
  }
  void flush_clean() {
    flush_all();
    for (auto &[slot, r] : rows_)
      r.dirty = false;
  }
  bool live_out(uint32_t slot) const { return slot >= live_out_->size() || (*live_out_)[slot]; }

  llvm::Type *int_type(uint32_t width) { return b_.getIntNTy(width); }
  llvm::Type *vec(llvm::Type *element) { return llvm::FixedVectorType::get(element, kWarpSize); }
  llvm::Type *value_type(ValueType type) {
    if (type == ValueType::F32)
      return vec(b_.getFloatTy());
    if (type == ValueType::F64)
      return vec(b_.getDoubleTy());
    return vec(int_type(width_of(type)));
  }
  Value *splat(Value *scalar) { return b_.CreateVectorSplat(kWarpSize, scalar); }

  // A source operand as 32 lanes of `type`: a register's low bits, or the immediate.
  Value *source(uint32_t operand, ValueType type) {
    const uint32_t width = width_of(type);
    Value *bits;
    if (is_immediate(operand)) {
      const uint64_t value = p_.constants[operand & ~kImmediateBit];
      bits = splat(llvm::ConstantInt::get(
          int_type(width), width == 64 ? value : value & ((uint64_t(1) << width) - 1)));
    } else if (Value *low = low_bits(operand, width)) {
      bits = low;
    } else {
      bits = row(operand);
      if (Value *low = width < 64 ? low_bits(operand, width) : nullptr)
        bits = low; // as a stepped row's first read leaves it
      else if (width < 64)
        bits = narrowed(bits, vec(int_type(width)));
    }
    if (is_float(type))
      bits = b_.CreateBitCast(bits, value_type(type));
    return bits;
  }
  // The low `width` bits of a known row from its narrow value; null when there is none.
  Value *low_bits(uint32_t slot, uint32_t width) {
    auto found = rows_.find(slot);
    if (found == rows_.end() || found->second.low == nullptr)
      return nullptr;
    Value *low = found->second.low;
    const uint32_t low_width = low->getType()->getScalarSizeInBits();
    if (width > low_width)
      return nullptr;
    return width == low_width ? low : narrowed(low, vec(int_type(width)));
  }
  // A predicate operand as a lane mask.
  Value *predicate(uint32_t operand) { return source(operand, ValueType::Pred); }

  // Writes `value` (32 lanes of `type`) to `slot` for the executing lanes, widened to 64 bits:
  // sign-extended for signed types, zero-extended for the others.
  void write(uint32_t slot, Value *value, ValueType type, Value *mask) {
    if (is_float(type))
      value = b_.CreateBitCast(value, vec(int_type(width_of(type))));
    Value *low = width_of(type) < 64 && is_whole(mask) ? value : nullptr;
    if (width_of(type) < 64)
      value = extended(value, row_type_, is_signed(type));
    set_row(slot, is_whole(mask) ? value : b_.CreateSelect(mask, value, row(slot)));
    rows_[slot].low = low;
  }

  // -- in the whole-warp version of a block, values whose lanes step by a constant: lane l's
  // is lane 0's + step * l (in the value's width) when `holds` (an i1) is true. A uniform
  // value steps by 0 and always holds. --
  struct Step {
    int64_t step;
    Value *holds;
  };
  std::optional<Step> step_of(Value *v) {
    if (!whole_)
      return std::nullopt;
    if (auto found = steps_.find(v); found != steps_.end())
      return found->second;
    if (llvm::getSplatValue(v) != nullptr)
      return Step{0, b_.getTrue()};
    return std::nullopt;
  }
  static constexpr int64_t kLargestStep = int64_t(1) << 24;
  void note(Value *v, int64_t step, Value *holds) {
    if (whole_ && step >= 0 && step <= kLargestStep && !llvm::isa<llvm::Constant>(v))
      steps_[v] = {step, holds};
  }
  // A splat constant as a signed number, if `v` is one.
  static std::optional<int64_t> constant_of(Value *v) {
    if (auto *c = llvm::dyn_cast<llvm::Constant>(v))
      if (auto *k = llvm::dyn_cast_or_null<llvm::ConstantInt>(c->getSplatValue()))
        if (k->getBitWidth() <= 64)
          return k->getSExtValue();
    return std::nullopt;
  }
  Value *sum(Value *a, Value *bv, bool subtract) {
    Value *r = subtract ? b_.CreateSub(a, bv) : b_.CreateAdd(a, bv);
    auto sa = step_of(a), sb = step_of(bv);
    if (sa && sb)
      note(r, subtract ? sa->step - sb->step : sa->step + sb->step,
           b_.CreateAnd(sa->holds, sb->holds));
    return r;
  }
  Value *product(Value *a, Value *bv) {
    Value *r = b_.CreateMul(a, bv);
    auto sa = step_of(a), sb = step_of(bv);
    if (!sa || !sb)
      return r;
    if (sa->step == 0 && sb->step == 0) {
      note(r, 0, b_.getTrue());
      return r;
    }
    // A step times a constant.
    auto ka = constant_of(a), kb = constant_of(bv);
    if (kb && *kb >= 0 && *kb <= kLargestStep)
      note(r, sa->step * *kb, sa->holds);
    else if (ka && *ka >= 0 && *ka <= kLargestStep)
      note(r, sb->step * *ka, sb->holds);
    return r;
  }
  Value *narrowed(Value *v, llvm::Type *type) {
    Value *r = b_.CreateTrunc(v, type);
    if (auto s = step_of(v))
      note(r, s->step, s->holds); // steps hold in fewer bits too
    return r;
  }
  // Widened: the steps hold as long as no lane's value passes the narrow type's largest.
  Value *extended(Value *v, llvm::Type *type, bool sign) {
    Value *r = sign ? b_.CreateSExt(v, type) : b_.CreateZExt(v, type);
    auto s = step_of(v);
    if (!s)
      return r;
    if (s->step == 0) {
      note(r, 0, s->holds);
      return r;
    }
    const uint32_t w = v->getType()->getScalarSizeInBits();
    const uint64_t span = uint64_t(s->step) * (kWarpSize - 1);
    if (w < 32 || w > 64 || span >= (uint64_t(1) << (w - 2)))
      return r;
    Value *first = b_.CreateExtractElement(v, uint64_t(0));
    const llvm::APInt limit =
        (sign ? llvm::APInt::getSignedMaxValue(w) : llvm::APInt::getMaxValue(w)) - span;
    Value *fits = sign ? b_.CreateICmpSLE(first, b_.getInt(limit))
                       : b_.CreateICmpULE(first, b_.getInt(limit));
    note(r, s->step, b_.CreateAnd(s->holds, fits));
    return r;
  }

  // -- one block --
  void translate_block(uint32_t first, uint32_t end) {
    rows_.clear();
    live_out_ = &live_out_of_.at(first);
    b_.SetInsertPoint(entries_[first]);
    const uint32_t length = end - first;
    // The step budget: a block that would start past it leaves the group here.
    Value *executed = load_field(kExecuted, i64_);
    Value *budget = load_field(kBudget, i64_);
    BasicBlock *go = BasicBlock::Create(c_, "go", fn_);
    BasicBlock *yield = BasicBlock::Create(c_, "yield", fn_);
    b_.CreateStore(b_.getInt32(first), warp_field(kGroupPc));
    b_.CreateCondBr(b_.CreateICmpUGE(executed, budget), yield, go);
    b_.SetInsertPoint(yield);
    b_.CreateRet(b_.getInt32(static_cast<uint32_t>(WarpStop::Yield)));
    b_.SetInsertPoint(go);
    b_.CreateStore(b_.CreateAdd(executed, b_.getInt64(length)), field_pointer(kExecuted));
    // Other ready lanes: meet them, yield to them, or give way.
    Value *group = b_.CreateLoad(i32_, warp_field(kGroup));
    Value *live = b_.CreateLoad(i32_, warp_field(kLive));
    BasicBlock *settle = BasicBlock::Create(c_, "settle", fn_);
    BasicBlock *body = BasicBlock::Create(c_, "body", fn_);
    b_.CreateCondBr(b_.CreateICmpEQ(group, live), body, settle);
    b_.SetInsertPoint(settle);
    Value *again = b_.CreateCall(settle_, {rc_, b_.getInt32(first), b_.getInt32(length)});
    b_.CreateCondBr(b_.CreateICmpEQ(again, b_.getInt32(0)), body, dispatch_);
    b_.SetInsertPoint(body);
    // Two versions of the body: one for a whole warp running together, where the group's mask
    // is a constant and every select and masked access folds away, and one for any group.
    group = b_.CreateLoad(i32_, warp_field(kGroup));
    BasicBlock *whole = new_block("whole"), *part = new_block("part");
    b_.CreateCondBr(b_.CreateICmpEQ(group, b_.getInt32(kAllLanes)), whole, part);
    b_.SetInsertPoint(whole);
    translate_body(first, end, b_.getInt32(kAllLanes));
    b_.SetInsertPoint(part);
    translate_body(first, end, group);
  }

  // The loads and stores of a block at offsets from one address register that nothing
  // changes in between, by the first of them: the offsets of the others, which its checks
  // cover too.
  void find_accesses_together(uint32_t first, uint32_t end) {
    together_.clear();
    using Key = std::tuple<uint32_t, bool, Space, uint32_t>; // register, narrow, space, bytes
    std::map<Key, uint32_t> open;                            // the first access of each
    for (uint32_t pc = first; pc < end; ++pc) {
      const Instr &i = p_.code[pc];
      const Family family = family_of(p_, i);
      if (family == Family::CallOut) {
        open.clear();
        continue;
      }
      if (family == Family::Load || family == Family::Store) {
        const Access &access = access_[pc];
        const uint32_t bytes = access.bytes * i.count;
        if (i.guard == kNoSlot && !is_immediate(i.a) && !access.ordered &&
            access.space != Space::Local && access.space != Space::Param &&
            (static_cast<uint64_t>(i.offset) & (bytes - 1)) == 0) {
          const Key key{i.a, i.narrow_address, access.space, bytes};
          if (auto found = open.find(key); found != open.end())
            together_[found->second].push_back(i.offset);
          else
            open[key] = pc;
        }
      }
      for (uint32_t slot : p_.defs(pc))
        std::erase_if(open, [&](const auto &entry) { return std::get<0>(entry.first) == slot; });
    }
  }

  void translate_body(uint32_t first, uint32_t end, Value *group) {
    rows_.clear();
    lanes_.clear();
    proven_.clear();
    steps_.clear();
    find_accesses_together(first, end);
    group_ = group;
    group_mask_ = b_.CreateBitCast(group_, mask_type_);
    whole_ = is_whole(group_mask_);
    block_first_ = first;
    tid_consecutive_ = nullptr;
    bool reads_stepped = false;
    for (uint32_t pc = first; pc < end && whole_; ++pc)
      for (uint32_t slot : p_.uses(pc))
        reads_stepped = reads_stepped ||
                        (shape_holds(slot, pc) && shapes_[slot].shape == Shape::Stepped);
    if (reads_stepped && tid_slot_ != kNoSlot) {
      // Whether lane l's %tid.x is lane 0's + l, as in a block at least a warp wide.
      Value *tid = b_.CreateTrunc(
          b_.CreateAlignedLoad(row_type_, row_pointer(tid_slot_), llvm::Align(8)), vec(i32_));
      std::vector<llvm::Constant *> lanes;
      for (uint32_t l = 0; l < kWarpSize; ++l)
        lanes.push_back(b_.getInt32(l));
      tid_consecutive_ = b_.CreateUnaryIntrinsic(
          llvm::Intrinsic::vector_reduce_and,
          b_.CreateICmpEQ(tid, b_.CreateAdd(splat(b_.CreateExtractElement(tid, uint64_t(0))),
                                            llvm::ConstantVector::get(lanes))));
    }
    for (uint32_t pc = first; pc < end; ++pc) {
      const Instr &i = p_.code[pc];
      Value *mask = group_mask_;
      if (i.guard != kNoSlot) {
        Value *guard = predicate(i.guard);
        if (i.guard_negated)
          guard = b_.CreateNot(guard);
        mask = b_.CreateAnd(mask, guard);
      }
      if (!translate_instruction(pc, i, mask))
        return; // the instruction ended the block
      // Rows a later block reads go back at once: keeping them in registers to the block's end
      // spills more than it saves.
      flush();
    }
    flush();
    b_.CreateBr(end < p_.code.size() ? entries_[end] : end_);
  }

  Value *mask_bits(Value *mask) { return b_.CreateBitCast(mask, i32_); }
  BasicBlock *next_block(uint32_t pc) { return pc + 1 < p_.code.size() ? entries_[pc + 1] : end_; }
  BasicBlock *new_block(const char *name) { return BasicBlock::Create(c_, name, fn_); }

  // A fault at `pc` that a call has recorded: rows written back, the group parked.
  BasicBlock *fault_exit(uint32_t pc) {
    BasicBlock *here = b_.GetInsertBlock();
    BasicBlock *fault = new_block("fault");
    b_.SetInsertPoint(fault);
    flush_all();
    b_.CreateCall(fault_, {rc_, b_.getInt32(pc)});
    b_.CreateRet(b_.getInt32(static_cast<uint32_t>(WarpStop::Faulted)));
    b_.SetInsertPoint(here);
    return fault;
  }

  llvm::Function *intrinsic(llvm::Intrinsic::ID id, std::vector<llvm::Type *> types) {
    return llvm::Intrinsic::getDeclaration(&m_, id, types);
  }

  // Returns false when the instruction ended the block.
  bool translate_instruction(uint32_t pc, const Instr &i, Value *mask) {
    const OpRow &op = row_of(i.op);
    const ValueType t = op.type;
    const bool s = is_signed(t);
    const Family family = family_of(p_, i);
    switch (family) {
    case Family::CallOut: {
      // Registers go to memory for the handler, which reads and writes them there.
      flush_clean();
      rows_.clear();
      proven_.clear(); // the handler may free memory
      Value *outcome = b_.CreateCall(step_, {rc_, b_.getInt32(pc), mask_bits(mask)});
      BasicBlock *fault = fault_exit(pc);
      const bool moves = moves_group(i);
      BasicBlock *next = moves ? next_block(pc) : new_block("next");
      llvm::SwitchInst *to = b_.CreateSwitch(outcome, fault, 2);
      to->addCase(b_.getInt32(0), next);
      to->addCase(b_.getInt32(1), dispatch_);
      if (moves)
        return false;
      b_.SetInsertPoint(next);
      return true;
    }
    case Family::IntAdd:
      write(i.d, sum(source(i.a, t), source(i.b, t), false), t, mask);
      return true;
    case Family::IntSub:
      write(i.d, sum(source(i.a, t), source(i.b, t), true), t, mask);
      return true;
    case Family::IntAddSat:
    case Family::IntSubSat: {
      const bool add = family == Family::IntAddSat;
      Value *a = source(i.a, t), *bv = source(i.b, t);
      auto *f =
          intrinsic(add ? llvm::Intrinsic::sadd_sat : llvm::Intrinsic::ssub_sat, {a->getType()});
      write(i.d, b_.CreateCall(f, {a, bv}), t, mask);
      return true;
    }
    case Family::IntMulLo:
      write(i.d, product(source(i.a, t), source(i.b, t)), t, mask);
      return true;
    case Family::IntMulHi:
    case Family::IntMadHi: {
      const uint32_t w = width_of(t);
      llvm::Type *wide = vec(int_type(2 * w));
      Value *a = s ? b_.CreateSExt(source(i.a, t), wide) : b_.CreateZExt(source(i.a, t), wide);
      Value *bv = s ? b_.CreateSExt(source(i.b, t), wide) : b_.CreateZExt(source(i.b, t), wide);
      Value *high = b_.CreateTrunc(b_.CreateLShr(b_.CreateMul(a, bv), 2 * w - w), vec(int_type(w)));
      if (family == Family::IntMadHi)
        high = b_.CreateAdd(high, source(i.c, t));
      write(i.d, high, t, mask);
      return true;
    }
    case Family::IntMulWide:
    case Family::IntMadWide: {
      const ValueType wt = wider(t);
      llvm::Type *wide = value_type(wt);
      Value *a = extended(source(i.a, t), wide, s);
      Value *bv = extended(source(i.b, t), wide, s);
      Value *result = product(a, bv);
      if (family == Family::IntMadWide)
        result = sum(result, source(i.c, wt), false);
      write(i.d, result, wt, mask);
      return true;
    }
    case Family::IntMadLo:
      write(i.d, sum(product(source(i.a, t), source(i.b, t)), source(i.c, t), false), t, mask);
      return true;
    case Family::IntDiv:
    case Family::IntRem: {
      // Division by zero: every bit set, remainder the dividend; the most negative value over
      // -1: itself, remainder 0 (as the interpreter does).
      const uint32_t w = width_of(t);
      llvm::Type *type = value_type(t);
      Value *a = source(i.a, t), *bv = source(i.b, t);
      Value *zero = llvm::Constant::getNullValue(type);
      Value *ones = llvm::Constant::getAllOnesValue(type);
      Value *by_zero = b_.CreateICmpEQ(bv, zero);
      Value *by_minus_one = s ? b_.CreateICmpEQ(bv, ones) : llvm::ConstantInt::getFalse(mask_type_);
      Value *overflow =
          s ? b_.CreateAnd(by_minus_one,
                           b_.CreateICmpEQ(a, splat(b_.getInt(llvm::APInt::getSignedMinValue(w)))))
            : llvm::ConstantInt::getFalse(mask_type_);
      Value *safe = b_.CreateSelect(b_.CreateOr(by_zero, overflow),
                                    splat(llvm::ConstantInt::get(int_type(w), 1)), bv);
      Value *result;
      if (family == Family::IntDiv) {
        result = s ? b_.CreateSDiv(a, safe) : b_.CreateUDiv(a, safe);
        result = b_.CreateSelect(by_zero, ones, result);
      } else {
        result = s ? b_.CreateSRem(a, safe) : b_.CreateURem(a, safe);
        result = b_.CreateSelect(by_minus_one, zero, result);
        result = b_.CreateSelect(by_zero, a, result);
      }
      write(i.d, result, t, mask);
      return true;
    }
    case Family::IntMin:
    case Family::IntMax: {
      const bool min = family == Family::IntMin;
      Value *a = source(i.a, t), *bv = source(i.b, t);
      auto id = min ? (s ? llvm::Intrinsic::smin : llvm::Intrinsic::umin)
                    : (s ? llvm::Intrinsic::smax : llvm::Intrinsic::umax);
      write(i.d, b_.CreateCall(intrinsic(id, {a->getType()}), {a, bv}), t, mask);
      return true;
    }
    case Family::IntAbs: {
      Value *a = source(i.a, t);
      write(i.d, b_.CreateCall(intrinsic(llvm::Intrinsic::abs, {a->getType()}), {a, b_.getFalse()}),
            t, mask);
      return true;
    }
    case Family::IntNeg:
      write(i.d, b_.CreateNeg(source(i.a, t)), t, mask);
      return true;
    case Family::And:
      write(i.d, b_.CreateAnd(source(i.a, t), source(i.b, t)), t, mask);
      return true;
    case Family::Or:
      write(i.d, b_.CreateOr(source(i.a, t), source(i.b, t)), t, mask);
      return true;
    case Family::Xor:
      write(i.d, b_.CreateXor(source(i.a, t), source(i.b, t)), t, mask);
      return true;
    case Family::Not:
      write(i.d, b_.CreateNot(source(i.a, t)), t, mask);
      return true;
    case Family::Cnot: {
      Value *a = source(i.a, t);
      write(i.d,
            b_.CreateZExt(b_.CreateICmpEQ(a, llvm::Constant::getNullValue(a->getType())),
                          a->getType()),
            t, mask);
      return true;
    }
    case Family::Popc:
    case Family::Clz: {
      // The count, a u32, whatever the operand's width.
      Value *a = source(i.a, t);
      Value *count = family == Family::Popc
                         ? b_.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, a)
                         : b_.CreateBinaryIntrinsic(llvm::Intrinsic::ctlz, a, b_.getFalse());
      write(i.d, b_.CreateZExtOrTrunc(count, vec(i32_)), ValueType::U32, mask);
      return true;
    }
    case Family::Brev:
      write(i.d, b_.CreateUnaryIntrinsic(llvm::Intrinsic::bitreverse, source(i.a, t)), t, mask);
      return true;
    case Family::Shl:
    case Family::Shr: {
      // Amounts are unsigned 32-bit values; past the width a shift gives 0, or the sign.
      const uint32_t w = width_of(t);
      Value *a = source(i.a, t);
      Value *amount = source(i.b, ValueType::U32);
      if (auto k = constant_of(amount); family == Family::Shl && k && *k >= 0 && *k < w) {
        Value *result = b_.CreateShl(a, uint64_t(*k));
        if (auto sa = step_of(a); sa && *k < 24)
          note(result, sa->step << *k, sa->holds);
        write(i.d, result, t, mask);
        return true;
      }
      Value *past = b_.CreateICmpUGE(amount, splat(b_.getInt32(w)));
      Value *clamped = b_.CreateSelect(past, splat(b_.getInt32(w - 1)), amount);
      clamped = b_.CreateZExtOrTrunc(clamped, a->getType());
      Value *result;
      if (family == Family::Shl)
        result = b_.CreateSelect(past, llvm::Constant::getNullValue(a->getType()),
                                 b_.CreateShl(a, clamped));
      else if (s)
        result = b_.CreateAShr(a, clamped);
      else
        result = b_.CreateSelect(past, llvm::Constant::getNullValue(a->getType()),
                                 b_.CreateLShr(a, clamped));
      write(i.d, result, t, mask);
      return true;
    }
    case Family::Setp:
    case Family::FSetp: {
      Value *a = source(i.a, t), *bv = source(i.b, t);
      Value *result;
      if (family == Family::Setp) {
        result = b_.CreateICmp(int_predicate(i.compare, s), a, bv);
      } else {
        if (t == ValueType::F32 && i.ftz) {
          a = flush32(a);
          bv = flush32(bv);
        }
        result = b_.CreateFCmp(float_predicate(i.compare), a, bv);
      }
      write_setp(i, result, mask);
      return true;
    }
    case Family::Selp:
      write(i.d, b_.CreateSelect(predicate(i.c), source(i.a, t), source(i.b, t)), t, mask);
      return true;
    case Family::Mov:
      write(i.d, source(i.a, t), t, mask);
      return true;
    case Family::Cvt:
      translate_cvt(i, mask);
      return true;
    case Family::CvtIntToFloat: {
      // Rounded to nearest even, as LLVM's conversions are.
      const ValueType from = op.type_b;
      Value *a = source(i.a, from);
      write(i.d,
            is_signed(from) ? b_.CreateSIToFP(a, value_type(t)) : b_.CreateUIToFP(a, value_type(t)),
            t, mask);
      return true;
    }
    case Family::CvtFloatToInt: {
      // Towards zero, saturated to the destination's range, NaN to 0: LLVM's saturating
      // conversions.
      Value *a = source(i.a, op.type_b);
      llvm::Type *type = value_type(t);
      auto id = s ? llvm::Intrinsic::fptosi_sat : llvm::Intrinsic::fptoui_sat;
      write(i.d, b_.CreateCall(intrinsic(id, {type, a->getType()}), {a}), t, mask);
      return true;
    }
    case Family::CvtaNone:
      write(i.d, source(i.a, ValueType::U64), ValueType::U64, mask);
      return true;
    case Family::CvtaToGeneric:
    case Family::CvtaFromGeneric: {
      Value *window =
          load_field(space_of(op.key) == Space::Shared ? kSharedWindow : kLocalWindow, i64_);
      Value *a = source(i.a, ValueType::U64);
      write(i.d, sum(a, splat(window), family == Family::CvtaFromGeneric), ValueType::U64, mask);
      return true;
    }
    case Family::FAdd:
    case Family::FSub:
    case Family::FMul:
    case Family::FFma:
    case Family::FDiv:
      translate_float(i, family, mask);
      return true;
    case Family::FNeg:
    case Family::FAbs: {
      const uint32_t w = width_of(t);
      llvm::Type *bits_type = vec(int_type(w));
      Value *a = source(i.a, t);
      if (t == ValueType::F32 && i.ftz)
        a = flush32(a);
      Value *bits = b_.CreateBitCast(a, bits_type);
      Value *sign = splat(b_.getInt(llvm::APInt::getSignMask(w)));
      Value *result;
      if (family == Family::FNeg) {
        result = b_.CreateXor(bits, sign);
      } else {
        result = b_.CreateAnd(bits, b_.CreateNot(sign));
        if (t == ValueType::F64) // abs.f64 leaves a NaN as it is
          result = b_.CreateSelect(b_.CreateFCmpUNO(a, a), bits, result);
      }
      write(i.d, result, w == 32 ? ValueType::B32 : ValueType::B64, mask);
      return true;
    }
    case Family::FMin:
    case Family::FMax: {
      // As float_math.h's min and max: -0 below +0, a NaN operand gives the other one, two give
      // the canonical NaN.
      Value *a = source(i.a, t), *bv = source(i.b, t);
      if (i.ftz) {
        a = flush32(a);
        bv = flush32(bv);
      }
      Value *x = family == Family::FMin ? a : bv, *y = family == Family::FMin ? bv : a;
      llvm::Type *bits_type = vec(i32_);
      Value *zero = llvm::ConstantFP::get(a->getType(), 0.0);
      Value *both_zero = b_.CreateAnd(b_.CreateFCmpOEQ(x, zero), b_.CreateFCmpOEQ(y, zero));
      Value *x_negative = b_.CreateICmpSLT(b_.CreateBitCast(x, bits_type),
                                           llvm::Constant::getNullValue(bits_type));
      Value *y_negative = b_.CreateICmpSLT(b_.CreateBitCast(y, bits_type),
                                           llvm::Constant::getNullValue(bits_type));
      Value *below = b_.CreateSelect(both_zero, b_.CreateAnd(x_negative, b_.CreateNot(y_negative)),
                                     b_.CreateFCmpOLT(x, y));
      Value *d = b_.CreateSelect(below, a, bv);
      d = b_.CreateSelect(b_.CreateFCmpUNO(bv, bv), a, d);
      Value *canonical = b_.CreateBitCast(splat(b_.getInt32(fp::kCanonicalNanF32)), d->getType());
      d = b_.CreateSelect(b_.CreateAnd(b_.CreateFCmpUNO(a, a), b_.CreateFCmpUNO(bv, bv)),
                          canonical, d);
      write(i.d, d, t, mask);
      return true;
    }
    case Family::Load:
    case Family::Store:
      translate_access(pc, i, mask);
      return true;
    case Family::Fence:
      b_.CreateFence(llvm::AtomicOrdering::SequentiallyConsistent);
      return true;
    case Family::Nop:
      return true;
    case Family::Bra:
      translate_branch(pc, i, mask);
      return false;
    case Family::Exit: {
      flush();
      Value *exiting = mask_bits(mask);
      BasicBlock *call = new_block("exit");
      b_.CreateCondBr(b_.CreateICmpEQ(exiting, b_.getInt32(0)), next_block(pc), call);
      b_.SetInsertPoint(call);
      Value *left = b_.CreateCall(exit_, {rc_, b_.getInt32(pc), exiting});
      b_.CreateCondBr(b_.CreateICmpEQ(left, b_.getInt32(0)), dispatch_, next_block(pc));
      return false;
    }
    case Family::BarSync: {
      flush();
      Value *arriving = mask_bits(mask);
      BasicBlock *call = new_block("barrier");
      b_.CreateCondBr(b_.CreateICmpEQ(arriving, b_.getInt32(0)), next_block(pc), call);
      b_.SetInsertPoint(call);
      BasicBlock *fault = fault_exit(pc);
      Value *outcome = b_.CreateCall(barrier_, {rc_, b_.getInt32(pc), arriving});
      llvm::SwitchInst *next = b_.CreateSwitch(outcome, fault, 2);
      next->addCase(b_.getInt32(0), next_block(pc));
      next->addCase(b_.getInt32(1), dispatch_);
      return false;
    }
    }
    return true;
  }

  static llvm::CmpInst::Predicate int_predicate(Compare compare, bool s) {
    switch (compare) {
    case Compare::Eq:
      return llvm::CmpInst::ICMP_EQ;
    case Compare::Ne:
      return llvm::CmpInst::ICMP_NE;
    case Compare::Lt:
      return s ? llvm::CmpInst::ICMP_SLT : llvm::CmpInst::ICMP_ULT;
    case Compare::Le:
      return s ? llvm::CmpInst::ICMP_SLE : llvm::CmpInst::ICMP_ULE;
    case Compare::Gt:
      return s ? llvm::CmpInst::ICMP_SGT : llvm::CmpInst::ICMP_UGT;
    case Compare::Ge:
      return s ? llvm::CmpInst::ICMP_SGE : llvm::CmpInst::ICMP_UGE;
    case Compare::Equ:
    case Compare::Neu:
    case Compare::Ltu:
    case Compare::Leu:
    case Compare::Gtu:
    case Compare::Geu:
    case Compare::Num:
    case Compare::Nan:
      break; // floating-point comparisons only: the decoder refuses them on integers
    }
    return llvm::CmpInst::ICMP_EQ;
  }
  static llvm::CmpInst::Predicate float_predicate(fp::Compare compare) {
    switch (compare) {
    case fp::Compare::Eq:
      return llvm::CmpInst::FCMP_OEQ;
    case fp::Compare::Ne:
      return llvm::CmpInst::FCMP_ONE;
    case fp::Compare::Lt:
      return llvm::CmpInst::FCMP_OLT;
    case fp::Compare::Le:
      return llvm::CmpInst::FCMP_OLE;
    case fp::Compare::Gt:
      return llvm::CmpInst::FCMP_OGT;
    case fp::Compare::Ge:
      return llvm::CmpInst::FCMP_OGE;
    case fp::Compare::Equ:
      return llvm::CmpInst::FCMP_UEQ;
    case fp::Compare::Neu:
      return llvm::CmpInst::FCMP_UNE;
    case fp::Compare::Ltu:
      return llvm::CmpInst::FCMP_ULT;
    case fp::Compare::Leu:
      return llvm::CmpInst::FCMP_ULE;
    case fp::Compare::Gtu:
      return llvm::CmpInst::FCMP_UGT;
    case fp::Compare::Geu:
      return llvm::CmpInst::FCMP_UGE;
    case fp::Compare::Num:
      return llvm::CmpInst::FCMP_ORD;
    case fp::Compare::Nan:
      return llvm::CmpInst::FCMP_UNO;
    }
    return llvm::CmpInst::FCMP_FALSE;
  }

  // setp's p and q, with the optional combination with c.
  void write_setp(const Instr &i, Value *result, Value *mask) {
    Value *p = result, *q = b_.CreateNot(result);
    if (i.combine != Combine::None) {
      Value *cv = predicate(i.c);
      if (i.negate_c)
        cv = b_.CreateNot(cv);
      switch (i.combine) {
      case Combine::And:
        p = b_.CreateAnd(p, cv), q = b_.CreateAnd(q, cv);
        break;
      case Combine::Or:
        p = b_.CreateOr(p, cv), q = b_.CreateOr(q, cv);
        break;
      case Combine::Xor:
      case Combine::None:
        p = b_.CreateXor(p, cv), q = b_.CreateXor(q, cv);
        break;
      }
    }
    write(i.d, p, ValueType::Pred, mask);
    if (i.d2 != kSinkSlot)
      write(i.d2, q, ValueType::Pred, mask);
  }

  // Integer conversion: extension by the source's signedness, narrowing keeps the low bits, and
  // .sat clamps to the destination's range.
  void translate_cvt(const Instr &i, Value *mask) {
    const OpRow &op = row_of(i.op);
    const ValueType d = op.type, s = op.type_b;
    Value *a = source(i.a, s);
    const uint32_t dw = width_of(d);
    if (i.saturate) {
      llvm::Type *wide = vec(int_type(128));
      Value *x = is_signed(s) ? b_.CreateSExt(a, wide) : b_.CreateZExt(a, wide);
      const llvm::APInt low =
          is_signed(d) ? llvm::APInt::getSignedMinValue(dw).sext(128) : llvm::APInt::getZero(128);
      const llvm::APInt high = is_signed(d) ? llvm::APInt::getSignedMaxValue(dw).sext(128)
                                            : llvm::APInt::getMaxValue(dw).zext(128);
      x = b_.CreateSelect(b_.CreateICmpSLT(x, splat(b_.getInt(low))), splat(b_.getInt(low)), x);
      x = b_.CreateSelect(b_.CreateICmpSGT(x, splat(b_.getInt(high))), splat(b_.getInt(high)), x);
      write(i.d, b_.CreateTrunc(x, vec(int_type(dw))), d, mask);
      return;
    }
    llvm::Type *type = vec(int_type(dw));
    Value *x = dw > width_of(s) ? extended(a, type, is_signed(s))
                                : dw < width_of(s) ? narrowed(a, type) : a;
    write(i.d, x, d, mask);
  }

  // .ftz on f32: subnormals become zeros of their sign.
  Value *flush32(Value *x) {
    llvm::Type *bits_type = vec(i32_);
    Value *bits = b_.CreateBitCast(x, bits_type);
    Value *subnormal = b_.CreateICmpEQ(b_.CreateAnd(bits, splat(b_.getInt32(0x7f800000u))),
                                       llvm::Constant::getNullValue(bits_type));
    Value *flushed = b_.CreateAnd(bits, splat(b_.getInt32(0x80000000u)));
    return b_.CreateBitCast(b_.CreateSelect(subnormal, flushed, bits), x->getType());
  }

  // f32 and f64 add, sub, mul, fma and div rounded to nearest, as float_math.h computes them.
  void translate_float(const Instr &i, Family family, Value *mask) {
    const ValueType t = row_of(i.op).type;
    const bool f32 = t == ValueType::F32;
    Value *a = source(i.a, t), *bv = source(i.b, t);
    Value *cv = family == Family::FFma ? source(i.c, t) : nullptr;
    if (f32 && i.ftz) {
      a = flush32(a);
      bv = flush32(bv);
      if (cv)
        cv = flush32(cv);
    }
    Value *d = nullptr;
    switch (family) {
    case Family::FAdd:
      d = b_.CreateFAdd(a, bv);
      break;
    case Family::FSub:
      d = b_.CreateFSub(a, bv);
      break;
    case Family::FMul:
      d = b_.CreateFMul(a, bv);
      break;
    case Family::FDiv:
      d = b_.CreateFDiv(a, bv);
      break;
    default:
      d = b_.CreateCall(intrinsic(llvm::Intrinsic::fma, {a->getType()}), {a, bv, cv});
      break;
    }
    if (f32) {
      if (i.ftz)
        d = flush32(d);
      if (i.saturate && family != Family::FDiv) {
        // saturate: NaN and anything not above 0 give 0, anything above 1 gives 1.
        llvm::Type *type = d->getType();
        Value *zero = llvm::ConstantFP::get(type, 0.0), *one = llvm::ConstantFP::get(type, 1.0);
        d = b_.CreateSelect(b_.CreateFCmpOGT(d, zero), d, zero);
        d = b_.CreateSelect(b_.CreateFCmpOGT(d, one), one, d);
      } else {
        Value *canonical = b_.CreateBitCast(splat(b_.getInt32(fp::kCanonicalNanF32)), d->getType());
        d = b_.CreateSelect(b_.CreateFCmpUNO(d, d), canonical, d);
      }
    } else {
      // The first NaN operand, quieted, else the canonical NaN; fma looks at c after a and b.
      llvm::Type *bits_type = vec(i64_);
      auto quiet = [&](Value *x) {
        return b_.CreateBitCast(
            b_.CreateOr(b_.CreateBitCast(x, bits_type), splat(b_.getInt64(1ull << 51))),
            x->getType());
      };
      Value *nan = b_.CreateBitCast(splat(b_.getInt64(fp::kCanonicalNanF64)), d->getType());
      if (cv)
        nan = b_.CreateSelect(b_.CreateFCmpUNO(cv, cv), quiet(cv), nan);
      nan = b_.CreateSelect(b_.CreateFCmpUNO(bv, bv), quiet(bv), nan);
      nan = b_.CreateSelect(b_.CreateFCmpUNO(a, a), quiet(a), nan);
      d = b_.CreateSelect(b_.CreateFCmpUNO(d, d), nan, d);
    }
    write(i.d, d, t, mask);
  }

  void translate_branch(uint32_t pc, const Instr &i, Value *mask) {
    flush();
    const uint32_t size = static_cast<uint32_t>(p_.code.size());
    BasicBlock *target = i.target < size ? entries_[i.target] : end_;
    Value *taken = mask_bits(mask);
    if (i.target <= pc) {
      // A backward branch taken while other lanes of the warp wait counts as a spin.
      Value *counts = b_.CreateAnd(b_.CreateICmpNE(taken, b_.getInt32(0)),
                                   b_.CreateICmpNE(group_, b_.CreateLoad(i32_, warp_field(kLive))));
      Value *spins = b_.CreateLoad(i32_, warp_field(kSpins));
      b_.CreateStore(b_.CreateAdd(spins, b_.CreateZExt(counts, i32_)), warp_field(kSpins));
    }
    if (i.guard == kNoSlot) {
      b_.CreateStore(b_.getInt32(i.target), warp_field(kGroupPc));
      b_.CreateBr(target);
      return;
    }
    BasicBlock *not_all = new_block("not_all");
    BasicBlock *split = new_block("split");
    b_.CreateCondBr(b_.CreateICmpEQ(taken, group_), target, not_all);
    b_.SetInsertPoint(not_all);
    b_.CreateCondBr(b_.CreateICmpEQ(taken, b_.getInt32(0)), next_block(pc), split);
    b_.SetInsertPoint(split);
    b_.CreateCall(diverge_, {rc_, b_.getInt32(pc), taken, b_.getInt32(i.target)});
    b_.CreateBr(dispatch_);
  }

  // What the executing lanes' addresses in one register show, found once for every access of
  // the block that uses the register as it is.
  struct Lanes {
    uint32_t id;
    Value *raw = nullptr;   // <32 x i64>: every lane's address (the low half of a narrow one)
    Value *at = nullptr;    // the same with the lanes that do not execute at the first one's
    Value *low = nullptr, *high = nullptr; // i64: the lowest and highest executing address
    Value *bits = nullptr;  // i64: every executing lane's address or-ed together
    Value *start = nullptr; // i64: lane 0's address
    Value *narrow_raw = nullptr; // <32 x i32> for a narrow address, else null
    std::map<uint32_t, Value *> contiguous; // by element bytes: lane l at start + l * bytes
    std::map<uint32_t, std::array<Value *, 6>> halves; // by element bytes: see halves_of
  };
  // See halves_of.
  using HalvesShape = std::array<Value *, 6>;
  using LanesKey = std::tuple<Value *, Value *, bool>;
  using ProvenKey = std::tuple<uint32_t, int64_t, uint32_t, Space>;

  // Computed where the access starts, before it branches, so that every later instruction of
  // the body (a chain of paths that meet again) may use it.
  const Lanes &lanes_of(uint32_t operand, Value *mask, bool narrow) {
    Value *value = is_immediate(operand) ? source(operand, ValueType::U64) : row(operand);
    const LanesKey key{value, mask, narrow};
    if (auto found = lanes_.find(key); found != lanes_.end())
      return found->second;
    Lanes lanes;
    lanes.id = static_cast<uint32_t>(lanes_.size());
    if (std::optional<Lanes> stepping =
            is_whole(mask) ? stepped_lanes(operand, value, narrow) : std::nullopt) {
      stepping->id = lanes.id;
      return lanes_.emplace(key, *stepping).first->second;
    }
    Value *bits = mask_bits(mask);
    // The first executing lane (lane 0 when none execute: the access then takes the slow way).
    Value *first_lane = b_.CreateAnd(
        b_.CreateCall(intrinsic(llvm::Intrinsic::cttz, {i32_}), {bits, b_.getFalse()}),
        b_.getInt32(kWarpSize - 1));
    if (narrow) {
      // 32-bit addresses, checked as 32-bit lanes: half the work.
      Value *raw = b_.CreateTrunc(value, vec(i32_));
      Value *at = b_.CreateSelect(mask, raw, splat(b_.CreateExtractElement(raw, first_lane)));
      auto reduce = [&](llvm::Intrinsic::ID id) {
        return b_.CreateZExt(b_.CreateUnaryIntrinsic(id, at), i64_);
      };
      lanes.low = reduce(llvm::Intrinsic::vector_reduce_umin);
      lanes.high = reduce(llvm::Intrinsic::vector_reduce_umax);
      lanes.bits = reduce(llvm::Intrinsic::vector_reduce_or);
      lanes.narrow_raw = raw;
      lanes.raw = b_.CreateZExt(raw, row_type_);
      lanes.at = b_.CreateZExt(at, row_type_);
      lanes.start = b_.CreateZExt(b_.CreateExtractElement(raw, uint64_t(0)), i64_);
    } else {
      Value *at = b_.CreateSelect(mask, value, splat(b_.CreateExtractElement(value, first_lane)));
      lanes.low = b_.CreateUnaryIntrinsic(llvm::Intrinsic::vector_reduce_umin, at);
      lanes.high = b_.CreateUnaryIntrinsic(llvm::Intrinsic::vector_reduce_umax, at);
      lanes.bits = b_.CreateUnaryIntrinsic(llvm::Intrinsic::vector_reduce_or, at);
      lanes.raw = value;
      lanes.at = at;
      lanes.start = b_.CreateExtractElement(value, uint64_t(0));
    }
    return lanes_.emplace(key, lanes).first->second;
  }
  // The lanes of a whole warp's address that steps (step_of): when the step holds and no
  // lane's address wraps, the lowest is lane 0's and the highest lane 31's, found without
  // looking at the others; otherwise as lanes_of finds them.
  std::optional<Lanes> stepped_lanes(uint32_t operand, Value *value, bool narrow) {
    Value *raw = narrow && !is_immediate(operand) ? low_bits(operand, 32) : nullptr;
    if (narrow && raw == nullptr)
      raw = narrowed(value, vec(i32_));
    const std::optional<Step> step = step_of(narrow ? raw : value);
    if (!step || !whole_)
      return std::nullopt;
    Lanes lanes;
    const uint64_t span = uint64_t(step->step) * (kWarpSize - 1);
    Value *start = narrow ? b_.CreateZExt(b_.CreateExtractElement(raw, uint64_t(0)), i64_)
                          : b_.CreateExtractElement(value, uint64_t(0));
    const uint64_t largest = narrow ? 0xffffffffull : ~uint64_t(0);
    Value *known = b_.CreateAnd(step->holds, b_.CreateICmpULE(start, b_.getInt64(largest - span)));
    BasicBlock *quick = new_block("stepped"), *full = new_block("unstepped"),
               *found = new_block("lanes");
    b_.CreateCondBr(known, quick, full);
    b_.SetInsertPoint(quick);
    Value *quick_high = b_.CreateAdd(start, b_.getInt64(span));
    Value *quick_bits = b_.CreateOr(start, b_.getInt64(uint64_t(step->step)));
    b_.CreateBr(found);
    b_.SetInsertPoint(full);
    Value *at = narrow ? raw : value;
    auto reduce = [&](llvm::Intrinsic::ID id) {
      Value *r = b_.CreateUnaryIntrinsic(id, at);
      return narrow ? b_.CreateZExt(r, i64_) : r;
    };
    Value *full_low = reduce(llvm::Intrinsic::vector_reduce_umin);
    Value *full_high = reduce(llvm::Intrinsic::vector_reduce_umax);
    Value *full_bits = reduce(llvm::Intrinsic::vector_reduce_or);
    b_.CreateBr(found);
    b_.SetInsertPoint(found);
    auto merge = [&](Value *when_quick, Value *when_full) {
      llvm::PHINode *phi = b_.CreatePHI(i64_, 2);
      phi->addIncoming(when_quick, quick);
      phi->addIncoming(when_full, full);
      return phi;
    };
    lanes.low = merge(start, full_low);
    lanes.high = merge(quick_high, full_high);
    lanes.bits = merge(quick_bits, full_bits);
    lanes.start = start;
    if (narrow) {
      lanes.narrow_raw = raw;
      lanes.raw = b_.CreateZExt(raw, row_type_);
    } else {
      lanes.raw = value;
    }
    lanes.at = lanes.raw;
    if (step->step > 0)
      lanes.contiguous[static_cast<uint32_t>(step->step)] = known;
    return lanes;
  }
  // Whether lane l's address is lane 0's + l * bytes, for every lane.
  Value *contiguous_of(const Lanes &lanes, uint32_t bytes) {
    Lanes &known = const_cast<Lanes &>(lanes);
    if (auto found = known.contiguous.find(bytes); found != known.contiguous.end())
      return found->second;
    Value *result;
    if (lanes.narrow_raw) {
      // In 32 bits, with lane 0 low enough that no lane's address wraps.
      std::vector<llvm::Constant *> steps;
      for (uint32_t l = 0; l < kWarpSize; ++l)
        steps.push_back(b_.getInt32(l * bytes));
      Value *raw = lanes.narrow_raw;
      Value *start = b_.CreateExtractElement(raw, uint64_t(0));
      Value *lined = b_.CreateUnaryIntrinsic(
          llvm::Intrinsic::vector_reduce_and,
          b_.CreateICmpEQ(raw, b_.CreateAdd(splat(start), llvm::ConstantVector::get(steps))));
      result = b_.CreateAnd(lined, b_.CreateICmpULE(start, b_.getInt32(~0u - kWarpSize * bytes)));
    } else {
      std::vector<llvm::Constant *> steps;
      for (uint32_t l = 0; l < kWarpSize; ++l)
        steps.push_back(b_.getInt64(uint64_t(l) * bytes));
      result = b_.CreateUnaryIntrinsic(
          llvm::Intrinsic::vector_reduce_and,
          b_.CreateICmpEQ(lanes.raw,
                          b_.CreateAdd(splat(lanes.start), llvm::ConstantVector::get(steps))));
    }
    known.contiguous[bytes] = result;
    return result;
  }

  // For each half of the warp (lanes 0-15, 16-31): whether its lanes' addresses follow each
  // other (as contiguous_of says), and whether they are one address, then whether both halves
  // are each so; as {line 0, line 1, one 0, one 1, both lines, both one}. Blocks 16 threads across, as 16 x 16 tiles are, give warps whose halves are so.
  const HalvesShape &halves_of(const Lanes &lanes, uint32_t bytes) {
    Lanes &known = const_cast<Lanes &>(lanes);
    if (auto found = known.halves.find(bytes); found != known.halves.end())
      return found->second;
    const bool narrow = lanes.narrow_raw != nullptr;
    Value *raw = narrow ? lanes.narrow_raw : lanes.raw;
    llvm::Type *type = narrow ? i32_ : i64_;
    constexpr uint32_t kHalf = kWarpSize / 2;
    HalvesShape shape{};
    // Only a warp whose lanes are not contiguous needs its halves' shapes.
    BasicBlock *lined_up = new_block("contiguous"), *look = new_block("halves"),
               *shaped = new_block("shaped");
    b_.CreateCondBr(contiguous_of(lanes, bytes), lined_up, look);
    b_.SetInsertPoint(look);
    for (uint32_t k = 0; k < 2; ++k) {
      std::vector<int> picked;
      std::vector<llvm::Constant *> steps;
      for (uint32_t l = 0; l < kHalf; ++l) {
        picked.push_back(static_cast<int>(k * kHalf + l));
        steps.push_back(llvm::ConstantInt::get(type, uint64_t(l) * bytes));
      }
      Value *part = b_.CreateShuffleVector(raw, picked);
      Value *start = b_.CreateExtractElement(raw, uint64_t(k * kHalf));
      Value *first = b_.CreateVectorSplat(kHalf, start);
      Value *lined = b_.CreateUnaryIntrinsic(
          llvm::Intrinsic::vector_reduce_and,
          b_.CreateICmpEQ(part, b_.CreateAdd(first, llvm::ConstantVector::get(steps))));
      if (narrow) // no lane's address wraps
        lined = b_.CreateAnd(lined, b_.CreateICmpULE(start, b_.getInt32(~0u - kHalf * bytes)));
      shape[k] = lined;
      shape[2 + k] =
          b_.CreateUnaryIntrinsic(llvm::Intrinsic::vector_reduce_and, b_.CreateICmpEQ(part, first));
    }
    BasicBlock *looked = b_.GetInsertBlock();
    b_.CreateBr(shaped);
    b_.SetInsertPoint(lined_up);
    b_.CreateBr(shaped);
    b_.SetInsertPoint(shaped);
    for (uint32_t k = 0; k < 4; ++k) {
      llvm::PHINode *phi = b_.CreatePHI(i1_, 2);
      phi->addIncoming(shape[k], looked);
      phi->addIncoming(k < 2 ? b_.getTrue() : b_.getFalse(), lined_up);
      shape[k] = phi;
    }
    shape[4] = b_.CreateAnd(shape[0], shape[1]);
    shape[5] = b_.CreateAnd(shape[2], shape[3]);
    known.halves[bytes] = shape;
    return known.halves[bytes];
  }
  // A whole warp's load of one element a lane, half by half as halves_of finds them: a vector
  // load from the half's first lane's pointer (`firsts`), one element for all 16, or a gather
  // from every lane's (made by `pointers` where needed).
  Value *load_by_halves(const HalvesShape &shape, const std::array<Value *, 2> &firsts,
                        const std::function<Value *()> &pointers, uint32_t element) {
    constexpr uint32_t kHalf = kWarpSize / 2;
    llvm::Type *scalar = int_type(8 * element);
    llvm::Type *half_type = llvm::FixedVectorType::get(scalar, kHalf);
    std::vector<int> all;
    for (uint32_t l = 0; l < kWarpSize; ++l)
      all.push_back(static_cast<int>(l));
    // Both halves alike, as in most warps of such blocks, take one branch; a mixed warp looks
    // at each half.
    BasicBlock *lined = new_block("lined"), *unlined = new_block("unlined"),
               *ones = new_block("ones"), *mixed = new_block("mixed"), *loaded = new_block("loaded");
    b_.CreateCondBr(shape[4], lined, unlined);
    b_.SetInsertPoint(lined);
    Value *both_lined =
        b_.CreateShuffleVector(b_.CreateAlignedLoad(half_type, firsts[0], llvm::Align(element)),
                               b_.CreateAlignedLoad(half_type, firsts[1], llvm::Align(element)), all);
    b_.CreateBr(loaded);
    b_.SetInsertPoint(unlined);
    b_.CreateCondBr(shape[5], ones, mixed);
    b_.SetInsertPoint(ones);
    Value *both_one = b_.CreateShuffleVector(
        b_.CreateVectorSplat(kHalf, b_.CreateAlignedLoad(scalar, firsts[0], llvm::Align(element))),
        b_.CreateVectorSplat(kHalf, b_.CreateAlignedLoad(scalar, firsts[1], llvm::Align(element))),
        all);
    b_.CreateBr(loaded);
    b_.SetInsertPoint(mixed);
    Value *halves[2];
    for (uint32_t k = 0; k < 2; ++k) {
      Value *at = firsts[k];
      BasicBlock *line = new_block("line"), *other = new_block("other"), *one = new_block("one"),
                 *apart = new_block("apart"), *got = new_block("got");
      b_.CreateCondBr(shape[k], line, other);
      b_.SetInsertPoint(line);
      Value *lined = b_.CreateAlignedLoad(half_type, at, llvm::Align(element));
      b_.CreateBr(got);
      b_.SetInsertPoint(other);
      b_.CreateCondBr(shape[2 + k], one, apart);
      b_.SetInsertPoint(one);
      Value *shared =
          b_.CreateVectorSplat(kHalf, b_.CreateAlignedLoad(scalar, at, llvm::Align(element)));
      b_.CreateBr(got);
      b_.SetInsertPoint(apart);
      std::vector<int> picked;
      for (uint32_t l = 0; l < kHalf; ++l)
        picked.push_back(static_cast<int>(k * kHalf + l));
      Value *gathered = b_.CreateMaskedGather(
          half_type, b_.CreateShuffleVector(pointers(), picked), llvm::Align(element),
          llvm::Constant::getAllOnesValue(llvm::FixedVectorType::get(i1_, kHalf)));
      b_.CreateBr(got);
      b_.SetInsertPoint(got);
      llvm::PHINode *value = b_.CreatePHI(half_type, 3);
      value->addIncoming(lined, line);
      value->addIncoming(shared, one);
      value->addIncoming(gathered, apart);
      halves[k] = value;
    }
    Value *each = b_.CreateShuffleVector(halves[0], halves[1], all);
    BasicBlock *mixed_end = b_.GetInsertBlock();
    b_.CreateBr(loaded);
    b_.SetInsertPoint(loaded);
    llvm::PHINode *value = b_.CreatePHI(each->getType(), 3);
    value->addIncoming(both_lined, lined);
    value->addIncoming(both_one, ones);
    value->addIncoming(each, mixed_end);
    return value;
  }
  static bool is_whole(Value *mask) {
    auto *constant = llvm::dyn_cast<llvm::Constant>(mask);
    return constant != nullptr && constant->isAllOnesValue();
  }

  // A load or store: all executing lanes checked at once and gathered or scattered, else the
  // call that checks them one by one.
  void translate_access(uint32_t pc, const Instr &i, Value *mask) {
    const Access &access = access_[pc];
    const uint32_t element = access.bytes, bytes = element * i.count;
    const bool store = access.is_store;
    Value *bits = mask_bits(mask);
    proven_key_.reset();
    // The rows both paths read, known before they part.
    if (!is_immediate(i.a))
      row(i.a);
    for (uint32_t k = 0; k < i.count && store; ++k)
      if (!is_immediate(i.v[k]))
        row(i.v[k]);
    BasicBlock *fast = new_block("fast"), *slow = new_block("slow"), *join = new_block("join");
    std::vector<BasicBlock *> checks;
    auto check = [&](Value *ok) {
      BasicBlock *next = new_block("check");
      b_.CreateCondBr(ok, next, slow);
      b_.SetInsertPoint(next);
    };
    // On the fast path, every lane's pointer to its first element (<32 x ptr>), made only
    // where a path needs it: the vector accesses need none.
    std::function<Value *()> pointers;
    Value *uniform = nullptr;  // or one address for every lane
    Value *contiguous = nullptr, *lane0 = nullptr; // lane l at lane 0's address + l * bytes
    const HalvesShape *halves = nullptr; // a whole warp's load: each half's shape
    std::array<Value *, 2> half_firsts{};           // and its halves' first lanes' pointers
    const bool fast_path = !access.ordered && access.space != Space::Local;
    if (fast_path && access.space == Space::Param && is_immediate(i.a)) {
      // One address for every lane.
      const uint64_t address = p_.constants[i.a & ~kImmediateBit] + static_cast<uint64_t>(i.offset);
      const uint64_t at = i.narrow_address ? static_cast<uint32_t>(address) : address;
      check(b_.CreateICmpNE(bits, b_.getInt32(0)));
      Value *size = load_field(kParamBytes, i64_);
      if ((at & (bytes - 1)) != 0)
        check(b_.getFalse());
      check(
          b_.CreateAnd(b_.CreateICmpULE(b_.getInt64(at), size),
                       b_.CreateICmpULE(b_.getInt64(bytes), b_.CreateSub(size, b_.getInt64(at)))));
      uniform = b_.CreateGEP(b_.getInt8Ty(), load_field(kParams, ptr_), b_.getInt64(at));
      b_.CreateBr(fast);
    } else if (fast_path && access.space != Space::Param) {
      const Lanes &lanes = lanes_of(i.a, mask, i.narrow_address);
      if (i.count == 1)
        contiguous = contiguous_of(lanes, bytes);
      if (i.count == 1 && !store && is_whole(mask))
        halves = &halves_of(lanes, bytes);
      const int64_t offset = i.offset;
      const ProvenKey key{lanes.id, offset, bytes, access.space};
      if (auto known = proven_.find(key); known != proven_.end()) {
        // The same lanes, offset and width passed every check earlier in the block.
        check(known->second);
      } else {
        check(b_.CreateICmpNE(bits, b_.getInt32(0)));
        // An offset that breaks the alignment (rare) goes the slow way.
        check((static_cast<uint64_t>(offset) & (bytes - 1)) == 0 ? b_.getTrue() : b_.getFalse());
        check(b_.CreateICmpEQ(b_.CreateAnd(lanes.bits, b_.getInt64(bytes - 1)), b_.getInt64(0)));
        // With the accesses that follow by the same lanes, when there are: all pass, or each
        // goes the slow way, which checks its lanes one by one.
        int64_t lowest = offset, highest = offset;
        if (auto following = together_.find(pc); following != together_.end())
          for (int64_t other : following->second) {
            lowest = std::min(lowest, other);
            highest = std::max(highest, other);
          }
        // No lane's address wraps when an offset is added, so the lowest and highest stay so.
        Value *low = b_.CreateAdd(lanes.low, b_.getInt64(static_cast<uint64_t>(lowest)));
        Value *high = b_.CreateAdd(lanes.high, b_.getInt64(static_cast<uint64_t>(highest)));
        if (i.narrow_address) {
          check(b_.CreateAnd(b_.CreateICmpSGE(low, b_.getInt64(0)),
                             b_.CreateICmpULE(high, b_.getInt64(0xffffffffu))));
        } else {
          if (highest >= 0)
            check(b_.CreateICmpUGE(high, lanes.high));
          if (lowest < 0)
            check(b_.CreateICmpULE(low, lanes.low));
        }
        if (access.space == Space::Shared) {
          Value *size = load_field(kSharedBytes, i64_);
          check(b_.CreateAnd(b_.CreateICmpULE(high, size),
                             b_.CreateICmpULE(b_.getInt64(bytes), b_.CreateSub(size, high))));
        } else {
          // A range inside one live allocation is global memory: the windows hold no allocation.
          Value *span = b_.CreateSub(high, low);
          check(b_.CreateICmpULT(span, b_.getInt64(uint64_t(1) << 40)));
          check(b_.CreateCall(contains_, {load_field(kMemory, ptr_), low,
                                          b_.CreateAdd(span, b_.getInt64(bytes))}));
        }
        proven_key_ = key;
      }
      Value *shared = access.space == Space::Shared ? load_field(kShared, ptr_) : nullptr;
      auto pointer_to = [this, shared](Value *address) {
        return shared ? b_.CreateGEP(b_.getInt8Ty(), shared, address)
                      : address->getType()->isVectorTy() ? b_.CreateIntToPtr(address, vec(ptr_))
                                                         : b_.CreateIntToPtr(address, ptr_);
      };
      Value *lane_addresses = lanes.at;
      pointers = [this, lane_addresses, offset, pointer_to] {
        return pointer_to(
            b_.CreateAdd(lane_addresses, splat(b_.getInt64(static_cast<uint64_t>(offset)))));
      };
      Value *start = b_.CreateAdd(lanes.start, b_.getInt64(static_cast<uint64_t>(offset)));
      if (i.count == 1) {
        lane0 = pointer_to(start);
        if (halves) {
          Value *middle = b_.CreateExtractElement(lanes.at, uint64_t(kWarpSize / 2));
          half_firsts = {lane0, pointer_to(b_.CreateAdd(
                                    middle, b_.getInt64(static_cast<uint64_t>(offset))))};
        }
      }
      b_.CreateBr(fast);
    } else {
      b_.CreateBr(slow);
    }

    // The rows the instruction writes, as each path leaves them.
    std::vector<uint32_t> written;
    std::vector<Value *> fast_values, slow_values;
    BasicBlock *fast_end = nullptr;
    const ValueType element_type = element == 1   ? ValueType::U8
                                   : element == 2 ? ValueType::U16
                                   : element == 4 ? ValueType::U32
                                                  : ValueType::U64;
    llvm::Type *element_vec = vec(int_type(8 * element));
    std::map<uint32_t, Row> before = rows_;
    b_.SetInsertPoint(fast);
    if (uniform) {
      // One element for every lane (count 1 or more), loaded once.
      for (uint32_t k = 0; k < i.count && !store; ++k) {
        Value *at = b_.CreateConstGEP1_64(b_.getInt8Ty(), uniform, uint64_t(k) * element);
        Value *value = splat(b_.CreateAlignedLoad(int_type(8 * element), at, llvm::Align(element)));
        write(i.v[k], value, access.is_signed ? signed_of(element) : element_type, mask);
      }
    } else if (contiguous) {
      // Consecutive lanes at consecutive elements, as most accesses are: one vector access.
      BasicBlock *whole = new_block("vector"), *apart = new_block("gather"),
                 *merged = new_block("merged");
      b_.CreateCondBr(contiguous, whole, apart);
      b_.SetInsertPoint(whole);
      Value *vector_value = nullptr;
      if (store)
        b_.CreateMaskedStore(source(i.v[0], element_type), lane0, llvm::Align(element), mask);
      else
        vector_value = b_.CreateMaskedLoad(element_vec, lane0, llvm::Align(element), mask);
      b_.CreateBr(merged);
      b_.SetInsertPoint(apart);
      Value *gathered = nullptr;
      if (store)
        b_.CreateMaskedScatter(source(i.v[0], element_type), pointers(), llvm::Align(element),
                               mask);
      else if (halves)
        gathered = load_by_halves(*halves, half_firsts, pointers, element);
      else
        gathered = b_.CreateMaskedGather(element_vec, pointers(), llvm::Align(element), mask);
      BasicBlock *apart_end = b_.GetInsertBlock();
      b_.CreateBr(merged);
      b_.SetInsertPoint(merged);
      if (!store) {
        llvm::PHINode *value = b_.CreatePHI(element_vec, 2);
        value->addIncoming(vector_value, whole);
        value->addIncoming(gathered, apart_end);
        write(i.v[0], value, access.is_signed ? signed_of(element) : element_type, mask);
      }
    } else if (pointers && i.count > 1 && bytes == 8) {
      // The elements as one 8-byte word per lane (x86-64 is little-endian).
      llvm::Type *words = vec(i64_);
      const uint32_t bits = 8 * element;
      if (store) {
        Value *word = llvm::Constant::getNullValue(words);
        for (uint32_t k = 0; k < i.count; ++k)
          word = b_.CreateOr(word, b_.CreateShl(b_.CreateZExt(source(i.v[k], element_type), words),
                                                uint64_t(k) * bits));
        b_.CreateMaskedScatter(word, pointers(), llvm::Align(8), mask);
      } else {
        Value *word = b_.CreateMaskedGather(words, pointers(), llvm::Align(8), mask);
        for (uint32_t k = 0; k < i.count; ++k)
          write(i.v[k], b_.CreateTrunc(b_.CreateLShr(word, uint64_t(k) * bits), element_vec),
                access.is_signed ? signed_of(element) : element_type, mask);
      }
    } else if (pointers) {
      Value *first = pointers();
      for (uint32_t k = 0; k < i.count; ++k) {
        Value *at =
            k == 0 ? first
                   : b_.CreateGEP(b_.getInt8Ty(), first, b_.getInt64(uint64_t(k) * element));
        if (store) {
          Value *value = source(i.v[k], element_type);
          b_.CreateMaskedScatter(value, at, llvm::Align(element), mask);
        } else {
          Value *value = b_.CreateMaskedGather(element_vec, at, llvm::Align(element), mask);
          write(i.v[k], value, access.is_signed ? signed_of(element) : element_type, mask);
        }
      }
    }
    if (!store)
      for (uint32_t k = 0; k < i.count; ++k)
        written.push_back(i.v[k]);
    for (uint32_t slot : written)
      fast_values.push_back(row(slot));
    fast_end = b_.GetInsertBlock();
    b_.CreateBr(join);
    std::map<uint32_t, Row> after_fast = rows_;

    // The slow path: the rows it reads or writes in memory first.
    rows_ = before;
    b_.SetInsertPoint(slow);
    std::set<uint32_t> touched;
    if (!is_immediate(i.a))
      touched.insert(i.a);
    for (uint32_t k = 0; k < i.count; ++k)
      if (!is_immediate(i.v[k]))
        touched.insert(i.v[k]);
    for (uint32_t slot : touched) {
      auto found = rows_.find(slot);
      if (found != rows_.end() && found->second.dirty)
        store_row(slot, found->second.value);
    }
    BasicBlock *fault = fault_exit(pc);
    Value *outcome = b_.CreateCall(access_call_, {rc_, b_.getInt32(pc), bits});
    BasicBlock *done = new_block("done");
    b_.CreateCondBr(b_.CreateICmpEQ(outcome, b_.getInt32(0)), done, fault);
    b_.SetInsertPoint(done);
    for (uint32_t slot : written)
      slow_values.push_back(b_.CreateAlignedLoad(row_type_, row_pointer(slot), llvm::Align(8)));
    b_.CreateBr(join);

    // Both paths meet: the rows read on only one of them are forgotten, the written ones merge.
    b_.SetInsertPoint(join);
    std::map<uint32_t, Row> merged;
    for (auto &[slot, r] : before)
      merged[slot] = r;
    for (auto &[slot, r] : after_fast)
      if (before.count(slot) == 0 || before[slot].value != r.value)
        merged.erase(slot); // loaded or written on the fast path only
    for (size_t k = 0; k < written.size(); ++k) {
      llvm::PHINode *phi = b_.CreatePHI(row_type_, 2);
      phi->addIncoming(fast_values[k], fast_end);
      phi->addIncoming(slow_values[k], done);
      merged[written[k]] = {phi, true};
      // And the narrow value the fast path wrote, beside the slow path's low bits.
      if (Value *low = after_fast.at(written[k]).low) {
        BasicBlock *here = b_.GetInsertBlock();
        b_.SetInsertPoint(done->getTerminator());
        Value *slow_low = b_.CreateTrunc(slow_values[k], low->getType());
        b_.SetInsertPoint(here);
        llvm::PHINode *narrow = b_.CreatePHI(low->getType(), 2);
        narrow->addIncoming(low, fast_end);
        narrow->addIncoming(slow_low, done);
        merged[written[k]].low = narrow;
      }
    }
    // A row dirty before stays dirty (the slow path wrote it only if it touched it).
    for (auto &[slot, r] : merged)
      if (before.count(slot) && before[slot].dirty)
        r.dirty = true;
    rows_ = merged;
    // Later accesses by the same lanes at the same place know whether these checks passed.
    if (proven_key_) {
      llvm::PHINode *passed = b_.CreatePHI(i1_, 2);
      passed->addIncoming(b_.getTrue(), fast_end);
      passed->addIncoming(b_.getFalse(), done);
      proven_[*proven_key_] = passed;
      auto &[id, offset, bytes, space] = *proven_key_;
      if (auto following = together_.find(pc); following != together_.end())
        for (int64_t other : following->second)
          proven_[{id, other, bytes, space}] = passed;
    }
  }
  static ValueType signed_of(uint32_t element) {
    return element == 1   ? ValueType::S8
           : element == 2 ? ValueType::S16
           : element == 4 ? ValueType::S32
                          : ValueType::S64;
  }

  llvm::LLVMContext &c_;
  llvm::Module &m_;
  llvm::IRBuilder<> b_;
  const Program &p_;
  const std::vector<Access> &access_;
  llvm::Type *i1_, *i32_, *i64_, *ptr_;
  llvm::Type *row_type_, *mask_type_;
  llvm::Function *fn_ = nullptr;
  Value *rc_ = nullptr, *regs_ = nullptr;
  llvm::Function *settle_, *choose_, *diverge_, *exit_, *barrier_, *access_call_, *contains_,
      *fault_, *lost_, *step_;
  std::set<uint32_t> leaders_;
  std::map<uint32_t, BasicBlock *> entries_;
  BasicBlock *dispatch_ = nullptr, *end_ = nullptr;
  std::map<uint32_t, Row> rows_;
  std::map<uint32_t, Slots> live_out_of_; // by block: the rows later blocks may read
  const Slots *live_out_ = nullptr;        // the block's being translated
  Value *group_ = nullptr, *group_mask_ = nullptr;
  // What the lanes hold across blocks (see find_shapes), and in the body being translated.
  std::vector<uint32_t> firsts_;                // the blocks' first instructions
  std::vector<std::vector<bool>> dominators_;   // by block: the blocks that dominate it
  std::vector<SlotShape> shapes_;               // by slot
  uint32_t tid_slot_ = kNoSlot;                 // %tid.x's
  bool whole_ = false;                          // the body runs a whole warp
  uint32_t block_first_ = 0;
  Value *tid_consecutive_ = nullptr;            // i1: lane l's %tid.x is lane 0's + l
  std::map<Value *, Step> steps_;
  // Within one body: what the lanes' addresses show, and which accesses passed their checks.
  std::map<LanesKey, Lanes> lanes_;
  std::map<ProvenKey, Value *> proven_;
  std::map<uint32_t, std::vector<int64_t>> together_; // see find_accesses_together
  std::optional<ProvenKey> proven_key_;
};

// --- the JIT and the engine -----------------------------------------------------------------

using KernelFunction = uint32_t (*)(RunContext *);

class CompiledEngine final : public Engine {
public:
  CompiledEngine(KernelFunction function, std::vector<Access> access, bool reduces)
      : function_(function), access_(std::move(access)), reduces_(reduces) {}

  void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes) const override {
    compiled::start_warp(env, warp, lanes);
    // What the interpreter's handlers keep for the lanes: call frames, warp operations passed.
    if (env.program->has_calls)
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        warp.frames[l].clear();
        warp.saved[l].clear();
      }
    warp.sync_passed = 0;
  }
  WarpStop run_warp(const BlockEnv &env, WarpState &warp, uint64_t budget,
                    WarpFault &fault) const override {
    RunContext context{};
    context.regs = warp.regs;
    context.group = &warp.group;
    context.group_pc = &warp.group_pc;
    context.live = &warp.live;
    context.spins = &warp.spins;
    context.shared = env.shared;
    context.shared_bytes = env.shared_bytes;
    context.params = env.params;
    context.param_bytes = env.param_bytes;
    context.memory = env.memory;
    context.budget = budget;
    context.executed = 0;
    context.shared_window = env.shared_window;
    context.local_window = env.local_window;
    context.env = &env;
    context.warp = &warp;
    context.fault = &fault;
    context.access = access_.data();
    const uint32_t stop = function_(&context);
    warp.steps += context.executed;
    return static_cast<WarpStop>(stop);
  }
  void release_barrier(const BlockEnv &env, WarpState &warp, uint32_t barrier,
                       const BarrierReduction &reduction) const override {
    // bar.red's lanes (the interpreter's handler made them wait) receive the block's result.
    const std::vector<Instr> &code = env.program->code;
    for (uint32_t l = 0; l < kWarpSize && reduces_; ++l) {
      if (warp.state[l] != LaneState::AtBarrier || warp.barrier[l] != barrier ||
          warp.pc[l] >= code.size())
        continue;
      const Instr &i = code[warp.pc[l]];
      uint64_t *d = warp.regs + uint64_t(i.d) * kWarpSize + l;
      if (i.op == Op::BarRedPopc)
        *d = reduction.popc;
      else if (i.op == Op::BarRedAnd)
        *d = reduction.all;
      else if (i.op == Op::BarRedOr)
        *d = reduction.any;
    }
    compiled::release_barrier(warp, barrier);
  }

private:
  KernelFunction function_;
  std::vector<Access> access_;
  bool reduces_; // the kernel has bar.red
};

struct Jit {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  std::unique_ptr<llvm::TargetMachine> machine;
  std::unique_ptr<KernelCache> cache;
  std::string error;
};

// Kernels longer than this are generated without optimisation, by a JIT of their own: LLVM's
// passes take time that grows faster than the code (minutes for a few thousand instructions,
// such as a -G build's calls), while generating the code as it stands takes seconds.
constexpr size_t kQuickCompileInstructions = 1500;
// And longer ones than this are not compiled yet (LLVM takes minutes over them even so).
constexpr size_t kMostCompiledInstructions = 4000;

Jit *make_jit(llvm::CodeGenOptLevel level) {
  {
    auto *made = new Jit;
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    auto builder = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!builder) {
      made->error = llvm::toString(builder.takeError());
      return made;
    }
    builder->setCodeGenOptLevel(level);
    auto machine = builder->createTargetMachine();
    if (!machine) {
      made->error = llvm::toString(machine.takeError());
      return made;
    }
    made->machine = std::move(*machine);
    made->cache = std::make_unique<KernelCache>(
        CacheKey{"", engine_identity(),
                 std::string(LLVM_VERSION_STRING "-") +
                     build_id_of(reinterpret_cast<const void *>(&llvm::sys::getHostCPUName)),
                 made->machine->getTargetCPU().str(), made->machine->getTargetFeatureString().str()},
        cache_settings_from_environment());
    auto jit = llvm::orc::LLJITBuilder().setJITTargetMachineBuilder(std::move(*builder)).create();
    if (!jit) {
      made->error = llvm::toString(jit.takeError());
      return made;
    }
    made->jit = std::move(*jit);
    // The calls generated code makes, by address.
    llvm::orc::SymbolMap calls;
    auto add = [&](const char *name, auto *function) {
      calls[made->jit->mangleAndIntern(name)] = {llvm::orc::ExecutorAddr::fromPtr(function),
                                                 llvm::JITSymbolFlags::Exported |
                                                     llvm::JITSymbolFlags::Callable};
    };
    add("cpu_device_rt_settle", &cpu_device_rt_settle);
    add("cpu_device_rt_choose", &cpu_device_rt_choose);
    add("cpu_device_rt_diverge", &cpu_device_rt_diverge);
    add("cpu_device_rt_exit", &cpu_device_rt_exit);
    add("cpu_device_rt_barrier", &cpu_device_rt_barrier);
    add("cpu_device_rt_access", &cpu_device_rt_access);
    add("cpu_device_rt_contains", &cpu_device_rt_contains);
    add("cpu_device_rt_fault", &cpu_device_rt_fault);
    add("cpu_device_rt_lost", &cpu_device_rt_lost);
    add("cpu_device_rt_step", &cpu_device_rt_step);
    if (llvm::Error error =
            made->jit->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(calls))))
      made->error = llvm::toString(std::move(error));
    return made;
  }
}

// One JIT for the process, and one for long kernels; compiles are serialised. The first
// generates code at LLVM's "less" level: its code runs the bench kernels as fast as the
// default level's and takes a fifth less time to make (mostly instruction scheduling).
Jit &the_jit(bool quick) {
  if (quick) {
    static Jit *jit = make_jit(llvm::CodeGenOptLevel::None);
    return *jit;
  }
  static Jit *jit = make_jit(llvm::CodeGenOptLevel::Less);
  return *jit;
}

std::mutex compile_mutex;

// The first form of `program` the compiler cannot run yet (one it leaves to the interpreter's
// handler, when it has not been given the interpreter); empty when there is none.
std::string unsupported_form(const Program &program) {
  if (interpreter_call != nullptr)
    return std::string();
  for (uint32_t pc = 0; pc < program.code.size(); ++pc)
    if (family_of(program, program.code[pc]) == Family::CallOut)
      return mnemonic_of(program, pc);
  return std::string();
}

std::vector<Access> access_table(const Program &program) {
  std::vector<Access> table(program.code.size());
  for (uint32_t pc = 0; pc < program.code.size(); ++pc) {
    const Instr &i = program.code[pc];
    const Family family = family_of(program, i);
    if (family != Family::Load && family != Family::Store)
      continue;
    const OpRow &row = row_of(i.op);
    Access &access = table[pc];
    access.space = space_of(row.key);
    access.bytes = static_cast<uint8_t>(width_of(row.type) / 8);
    access.is_signed = is_signed(row.type);
    access.is_store = family == Family::Store;
    access.ordered = i.mode != 0;
  }
  return table;
}

void optimize(llvm::Module &module, llvm::TargetMachine &machine) {
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager cgscc;
  llvm::ModuleAnalysisManager modules;
  llvm::PassBuilder builder(&machine);
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(cgscc);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  builder.crossRegisterProxies(loops, functions, cgscc, modules);
  llvm::ModulePassManager passes =
      builder.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O1);
  passes.run(module, modules);
}

// `program` translated, and optimised unless `quick`, to object code whose entry point is
// `name`; null, with `result.error`, when the translation fails.
std::unique_ptr<llvm::MemoryBuffer> translate_object(const Program &program, const std::string &name,
                                                     Jit &jit, bool quick, CompileResult &result) {
  auto context = std::make_unique<llvm::LLVMContext>();
  auto module = std::make_unique<llvm::Module>("kernel", *context);
  module->setDataLayout(jit.machine->createDataLayout());
  module->setTargetTriple(jit.machine->getTargetTriple().str());
  std::vector<Access> access = access_table(program);
  Translator translator(*context, *module, program, access);
  llvm::Function *function = translator.translate(name);
  std::string problems;
  llvm::raw_string_ostream problem_stream(problems);
  if (llvm::verifyFunction(*function, &problem_stream)) {
    result.error = "the generated code is malformed: " + problems;
    return nullptr;
  }
  for (llvm::Function &f : *module)
    if (!f.isDeclaration()) {
      // The host CPU's own instructions, never a relaxed floating-point rule.
      f.addFnAttr("target-cpu", jit.machine->getTargetCPU());
      f.addFnAttr("target-features", jit.machine->getTargetFeatureString());
    }
  if (!quick)
    optimize(*module, *jit.machine);
  // For the compiler's developers: the optimised code of every kernel, appended to a file.
  if (const char *dump = std::getenv("CPU_DEVICE_COMPILER_DUMP")) {
    std::error_code error;
    llvm::raw_fd_ostream out(dump, error, llvm::sys::fs::OF_Append);
    if (!error)
      module->print(out, nullptr);
  }
  auto object = llvm::orc::SimpleCompiler(*jit.machine)(*module);
  if (!object) {
    result.error = llvm::toString(object.takeError());
    return nullptr;
  }
  return std::move(*object);
}

// Links `object` into the JIT; the address of `name` in it, or null with `error`.
KernelFunction link_object(Jit &jit, std::unique_ptr<llvm::MemoryBuffer> object,
                           const std::string &name, std::string &error) {
  llvm::orc::ResourceTrackerSP tracker = jit.jit->getMainJITDylib().createResourceTracker();
  llvm::Error failure = jit.jit->addObjectFile(tracker, std::move(object));
  if (!failure) {
    auto address = jit.jit->lookup(name);
    if (address)
      return address->toPtr<KernelFunction>();
    failure = address.takeError();
  }
  error = llvm::toString(std::move(failure));
  llvm::consumeError(tracker->remove()); // so that the name can be defined again
  return nullptr;
}

} // namespace

void compile(const Program &program, CompileResult &result) {
  const auto start = std::chrono::steady_clock::now();
  result.unsupported = unsupported_form(program);
  if (!result.unsupported.empty())
    return;
  if (program.code.size() > kMostCompiledInstructions) {
    result.error = "it has " + std::to_string(program.code.size()) +
                   " instructions, more than the compiler takes yet (" +
                   std::to_string(kMostCompiledInstructions) + ")";
    return;
  }
  std::lock_guard lock(compile_mutex);
  const bool quick = program.code.size() > kQuickCompileInstructions;
  Jit &jit = the_jit(quick);
  if (!jit.jit) {
    result.error = jit.error;
    return;
  }
  bool reduces = false;
  for (const Instr &i : program.code) {
    result.call_outs += family_of(program, i) == Family::CallOut ? 1 : 0;
    reduces = reduces || i.op == Op::BarRedPopc || i.op == Op::BarRedAnd || i.op == Op::BarRedOr;
  }
  auto finish = [&](std::shared_ptr<const Engine> engine) {
    result.engine = std::move(engine);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The same kernel is compiled once: in this process, then from the disk cache.
  KernelCache &cache = *jit.cache;
  const std::string digest = cache.digest(program);
  if (std::shared_ptr<const Engine> known = cache.compiled(digest)) {
    result.from = CompiledFrom::Process;
    return finish(std::move(known));
  }
  const std::string name = "kernel_" + digest;
  KernelFunction function = nullptr;
  const bool on_disk = lasts_across_runs(program);
  if (std::optional<std::string> stored =
          on_disk ? cache.load(digest, result.notes) : std::nullopt) {
    std::string error;
    function = link_object(jit, llvm::MemoryBuffer::getMemBufferCopy(*stored), name, error);
    if (function)
      result.from = CompiledFrom::DiskCache;
    else
      cache.drop(digest);
  }
  if (!function) {
    std::unique_ptr<llvm::MemoryBuffer> object = translate_object(program, name, jit, quick, result);
    if (!object)
      return;
    if (on_disk)
      cache.store(digest, object->getBuffer(), result.notes);
    function = link_object(jit, std::move(object), name, result.error);
    if (!function)
      return;
  }
  auto engine = std::make_shared<CompiledEngine>(function, access_table(program), reduces);
  cache.remember(digest, engine);
  finish(std::move(engine));
}

} // namespace exec::compiled

extern "C" __attribute__((visibility("default"))) void
cpu_device_compiler_use_interpreter(exec::InstructionCall call) {
  exec::compiled::interpreter_call = call;
}

extern "C" __attribute__((visibility("default"))) void
cpu_device_compile_kernel(const exec::Program &program, exec::CompileResult &result) {
  exec::compiled::compile(program, result);
}
