// The scheduler: runs a decoded kernel over a grid, its blocks spread over worker threads, each
// block's warps run in turn by an engine until they exit, and its barriers completed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "exec/memory/device_memory.h"
#include "exec/program/kernel.h"
#include "exec/scheduler/engine.h"

namespace exec {

struct LaunchShape {
  Dim3 grid, block;
  uint32_t dynamic_shared_bytes = 0;
};

// The bytes of PTX frames a thread's stack holds for each byte of cudaLimitStackSize. A PTX
// frame holds every parameter and call-site argument in memory and is rounded up, so it can be
// larger than the frame of a GPU's machine code (a recursive Fibonacci built by clang: 48 bytes
// here, 40 by ptxas -v): twice the limit lets what fits a GPU's stack fit here, and unbounded
// recursion still overflows.
constexpr uint64_t kPtxFramesPerStackByte = 2;

// How a launch runs, beyond its shape.
struct LaunchOptions {
  unsigned workers = 0;           // worker threads; 0: one per core
  uint64_t stack_bytes = 1024;    // per-thread call stack limit (cudaLimitStackSize)
  bool cooperative = false;       // every block must be able to make progress at once
  DeviceOutput *output = nullptr; // where device printf writes; none: printf writes nothing
  DeviceHeap *heap = nullptr;     // where device malloc takes from; none: malloc gives null
  // The launch stops at its next block boundary once *cancel_line passes `number`.
  const std::atomic<uint64_t> *cancel_line = nullptr;
  // The checking tools' checks, and where their findings go (from any worker thread, once per
  // launch for each kind, instruction and key).
  ToolChecks checks;
  std::function<void(const Fault &)> tool_report;
  uint64_t number = 0;
  bool cancelled() const {
    return cancel_line != nullptr && cancel_line->load(std::memory_order_relaxed) > number;
  }
};

// Runs `kernel` over `shape` on `engine` with the parameter block `params` (kernel.param_bytes
// long). Returns the fault that ended the launch, if any; a cancelled launch returns none.
// The shape must already have been checked against the device's limits.
std::optional<Fault> run_grid(const Engine &engine, const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options);

} // namespace exec
