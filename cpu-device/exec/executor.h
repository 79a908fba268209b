// The executor: runs a decoded kernel over a grid, on the engine that runs it (the interpreter
// or the kernel's compiled code), through the scheduler.
#pragma once

#include <optional>

#include "exec/scheduler/scheduler.h"

#pragma GCC visibility push(default)
namespace exec {

// Runs `kernel` over `shape` with the parameter block `params` (kernel.param_bytes long).
// Returns the fault that ended the launch, if any.
// The shape must already have been checked against the device's limits.
std::optional<Fault> run_kernel(const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options);

// Makes the calling thread's end, and an exit() it calls, wait for a kernel being compiled,
// before any static object is destroyed; after the main thread's, no compile starts. Every
// thread that launches calls it.
void wait_for_compiles_at_thread_end();

} // namespace exec
#pragma GCC visibility pop
