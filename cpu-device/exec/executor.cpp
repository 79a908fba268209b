// The executor: hands a kernel's grid to the scheduler with the engine that runs its warps.
#include "exec/executor.h"

#include "exec/interpreter/interpreter.h"

namespace exec {

std::optional<Fault> run_kernel(const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options) {
  return run_grid(interpreter_engine(), kernel, shape, params, memory, options);
}

} // namespace exec
