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

// Which engine runs a kernel: the interpreter; the compiler from the first launch; or the
// interpreter until the kernel has run long enough there to repay a compile.
enum class EngineChoice : uint8_t { Interpreter, Compiler, Auto };

// What a launch tells the watchdog and the progress line as it runs, and how the watchdog stops
// it: once `give_up` is set, the launch stops at its next block boundary and returns a Stuck
// fault saying where each unfinished warp is and what it waits for.
struct LaunchWatch {
  std::atomic<uint64_t> blocks_total{0}; // grows as the grids a kernel launches start
  std::atomic<uint64_t> blocks_done{0};
  bool timed = false; // last_block_done_ns is kept (for the watchdog)
  std::atomic<int64_t> last_block_done_ns{0}; // steady clock; 0: none yet
  std::atomic<bool> give_up{false};
  // Set to ask where the warps are without stopping: the launch pauses at its next block
  // boundary, passes the same report to `show` and goes on.
  std::atomic<bool> describe{false};
  std::function<void(const Fault &)> show;
};

// How a launch runs, beyond its shape.
struct LaunchOptions {
  unsigned workers = 0;           // worker threads; 0: one per core
  uint64_t stack_bytes = 1024;    // per-thread call stack limit (cudaLimitStackSize)
  bool cooperative = false;       // every block must be able to make progress at once
  DeviceOutput *output = nullptr; // where device printf writes; none: printf writes nothing
  DeviceHeap *heap = nullptr;     // where device malloc takes from; none: malloc gives null
  ConditionalValues *conditionals = nullptr; // what cudaGraphSetConditional sets
  DeviceRuntime *device_runtime = nullptr;   // the grid's; none: its calls fail
  // The launch stops at its next block boundary once *cancel_line passes `number`.
  const std::atomic<uint64_t> *cancel_line = nullptr;
  // The checking tools' checks, and where their findings go (from any worker thread, once per
  // launch for each kind, instruction and key).
  ToolChecks checks;
  std::function<void(const Fault &)> tool_report;
  uint64_t number = 0;
  // A seeded schedule: blocks run on one thread, and the order of blocks, the turns of their
  // warps and the yielding of diverged lane groups are drawn from this seed (with `number`).
  std::optional<uint64_t> schedule_seed = std::nullopt;
  LaunchWatch *watch = nullptr;
  bool watchdog_gave_up() const {
    return watch != nullptr && watch->give_up.load(std::memory_order_relaxed);
  }
  bool description_asked() const {
    return watch != nullptr && watch->describe.load(std::memory_order_relaxed) && watch->show;
  }
  bool cancelled() const {
    return cancel_line != nullptr && cancel_line->load(std::memory_order_relaxed) > number;
  }
  EngineChoice engine = EngineChoice::Interpreter;
  // Under Auto: a kernel whose launches have spent this long on the interpreter is compiled at
  // its next launch.
  uint32_t compile_after_ms = 250;
  void (*note)(const std::string &line) = nullptr; // where the executor tells the user something
};

// Runs `kernel` over `shape` on `engine` with the parameter block `params` (kernel.param_bytes
// long). Returns the fault that ended the launch, if any; a cancelled launch returns none.
// The shape must already have been checked against the device's limits.
std::optional<Fault> run_grid(const Engine &engine, const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options);

} // namespace exec
