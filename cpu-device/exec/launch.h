// Runs a decoded kernel over a grid: blocks spread over worker threads, each CUDA thread kept
// as explicit state (registers, program counter), every global access checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exec/device_memory.h"
#include "exec/kernel.h"

namespace exec {

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
};

struct LaunchShape {
  Dim3 grid, block;
  uint32_t dynamic_shared_bytes = 0;
};

// Why a launch stopped early. Each kind maps to one CUDA runtime status.
struct Fault {
  enum class Kind {
    IllegalAddress,     // cudaErrorIllegalAddress
    MisalignedAddress,  // cudaErrorMisalignedAddress
    IllegalInstruction, // cudaErrorIllegalInstruction
    Trap,               // the trap instruction: cudaErrorLaunchFailure, as for an aborted kernel
    BarrierDeadlock,    // threads wait at barriers that can never complete: cudaErrorLaunchFailure
    WarpSyncDeadlock,   // a warp operation's member mask names lanes that cannot arrive
    StackOverflow,      // a call needs more stack than cudaLimitStackSize gives a thread
    Assert,             // a failed device assert: cudaErrorAssert
  };
  Kind kind = Kind::IllegalAddress;
  Dim3 block, thread;
  uint64_t address = 0;
  uint32_t access_bytes = 0;
  bool is_store = false;
  std::string instruction; // the faulting instruction as PTX text
  std::string detail;      // one line saying what went wrong
};

// How a launch runs, beyond its shape.
struct DeviceOutput;
class DeviceHeap;

struct LaunchOptions {
  unsigned workers = 0;           // worker threads; 0: one per core
  uint64_t stack_bytes = 1024;    // per-thread call stack limit (cudaLimitStackSize)
  bool cooperative = false;       // every block must be able to make progress at once
  DeviceOutput *output = nullptr; // where device printf writes; none: printf writes nothing
  DeviceHeap *heap = nullptr;     // where device malloc takes from; none: malloc gives null
};

// Runs `kernel` over `shape` with the parameter block `params` (kernel.param_bytes long).
// Returns the fault that ended the launch, if any.
// The shape must already have been checked against the device's limits.
std::optional<Fault> run_kernel(const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options);

} // namespace exec
