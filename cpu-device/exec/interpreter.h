// Executes one CUDA thread of a decoded program from its explicit state until it exits, faults
// or reaches a barrier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exec/device_memory.h"
#include "exec/launch.h"
#include "exec/program.h"

namespace exec {

// What every thread of one block shares.
struct BlockEnv {
  const Program *program = nullptr;
  const std::byte *params = nullptr;
  uint32_t param_bytes = 0;
  std::byte *shared = nullptr; // the block's shared memory
  uint32_t shared_bytes = 0;
  uint32_t local_bytes = 0; // per thread
  const DeviceMemory *memory = nullptr;
  uint64_t shared_window = 0; // generic address of shared offset 0
  uint64_t local_window = 0;  // generic address of local offset 0
};

// One thread's explicit state.
struct ThreadState {
  uint64_t *slots = nullptr;  // its register file (program->initial_slots.size() entries)
  std::byte *local = nullptr; // its local memory (env.local_bytes)
  uint32_t pc = 0;
};

// A fault as the interpreter sees it; the launcher adds block, thread and text.
struct ThreadFault {
  Fault::Kind kind = Fault::Kind::IllegalAddress;
  uint64_t address = 0;
  uint32_t access_bytes = 0;
  bool is_store = false;
  std::string detail;
};

enum class ThreadStop { Exited, AtBarrier, Faulted };

// Runs `thread` from thread.pc. On AtBarrier, thread.pc is the instruction after the barrier;
// on Faulted, it is the faulting instruction and `fault` says what happened.
ThreadStop run_thread(const BlockEnv &env, ThreadState &thread, ThreadFault &fault);

} // namespace exec
