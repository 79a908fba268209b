// What compiled code shares with the calls it makes: the running warp's context, read by the
// generated code at fixed offsets, and the calls for the rare paths (a warp's lanes parting and
// meeting, exits, barriers, accesses that need each lane checked, faults). The rules are the
// interpreter's, so that both engines schedule a warp's lanes alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/compiler/compiler.h"
#include "exec/scheduler/engine.h"

namespace exec::compiled {

// How a load or store accesses memory; one per instruction of the program (Bytes 0 when it is
// none).
struct Access {
  Space space = Space::Generic;
  uint8_t bytes = 0; // of one element
  bool is_signed = false;
  bool is_store = false;
  bool ordered = false; // ld/st .volatile, .relaxed, .acquire, .release: one atomic access each
};

// Every field is 8 bytes, so that generated code reads field k at offset 8k.
struct RunContext {
  uint64_t *regs;
  uint32_t *group, *group_pc, *live, *spins;
  std::byte *shared;
  uint64_t shared_bytes;
  const std::byte *params;
  uint64_t param_bytes;
  const DeviceMemory *memory;
  uint64_t budget, executed;
  uint64_t shared_window, local_window;
  const BlockEnv *env;
  WarpState *warp;
  WarpFault *fault;
  const Access *access;
};
enum ContextField : uint32_t {
  kRegs,
  kGroup,
  kGroupPc,
  kLive,
  kSpins,
  kShared,
  kSharedBytes,
  kParams,
  kParamBytes,
  kMemory,
  kBudget,
  kExecuted,
  kSharedWindow,
  kLocalWindow,
};
static_assert(offsetof(RunContext, local_window) == 8 * kLocalWindow);

// The calls generated code makes. Each returns what the code does next.
extern "C" {
// At the start of a block at `pc` while other lanes of the warp are ready: meet them, yield to
// them or give way. 0: run the block; 1: choose again.
uint32_t cpu_device_rt_settle(RunContext *context, uint32_t pc, uint32_t length);
// Chooses the running group when there is none. 0: one runs; else 1 + the WarpStop.
uint32_t cpu_device_rt_choose(RunContext *context);
// The branch at `pc` splits the group: `taken` go to `target`, the rest to pc + 1.
void cpu_device_rt_diverge(RunContext *context, uint32_t pc, uint32_t taken, uint32_t target);
// The lanes of `mask` exit at `pc`. Returns the group left running.
uint32_t cpu_device_rt_exit(RunContext *context, uint32_t pc, uint32_t mask);
// bar.sync / bar.arrive at `pc` by the lanes of `mask`. 0: go on; 1: choose again; 2: fault.
uint32_t cpu_device_rt_barrier(RunContext *context, uint32_t pc, uint32_t mask);
// The load or store at `pc`, lane by lane with every check. 0: done; 1: fault.
uint32_t cpu_device_rt_access(RunContext *context, uint32_t pc, uint32_t mask);
// The instruction at `pc` by the interpreter's own handler, for the lanes of `mask`. 0: go on;
// 1: choose again; 2: fault.
uint32_t cpu_device_rt_step(RunContext *context, uint32_t pc, uint32_t mask);
// True when [address, address + bytes) lies in one live allocation.
bool cpu_device_rt_contains(const DeviceMemory *memory, uint64_t address, uint64_t bytes);
// After a fault at `pc`: the group keeps its position for the report.
void cpu_device_rt_fault(RunContext *context, uint32_t pc);
// A group at `pc`, where no block starts: the compiler's own mistake, reported as a fault.
void cpu_device_rt_lost(RunContext *context, uint32_t pc);
}

// The interpreter's execution of one instruction, for cpu_device_rt_step; null until given.
extern InstructionCall interpreter_call;

// The engine's own warp set-up and barrier release (the interpreter's rules).
void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes);
void release_barrier(WarpState &warp, uint32_t barrier);

} // namespace exec::compiled
