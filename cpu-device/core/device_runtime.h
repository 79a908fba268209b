// The device runtime behind dynamic parallelism: the launches, streams and events a grid's
// threads make, and the run of a launch together with every grid it launches from the device.
#pragma once

#include <functional>
#include <optional>

#include "exec/executor.h"

#pragma GCC visibility push(default)
namespace runtime {

// Grids nest at most this deep: the host's launch is depth 0, a launch from a grid at this
// depth fails with cudaErrorLaunchMaxDepthExceeded.
constexpr unsigned kMaxLaunchDepth = 24;

// The fault that ended a launch, and the kernel of the grid it happened in: the one launched,
// or a grid it launched from the device.
struct GridFault {
  exec::Fault fault;
  const exec::Kernel *kernel = nullptr;
};

// Runs `kernel` over `shape`, then the grids its threads launched, each with those it launches
// in turn, all before it returns: a grid completes only once its children have. A grid's
// launches into its streams (the block's NULL stream, created streams, cudaStreamFireAndForget)
// run in the order they were made, which keeps every stream's order and the order events set;
// its tail launches (cudaStreamTailLaunch) run after those, in the order made. A fault ends the
// whole launch. `device` is the one the grids run on; `tool_report`, when set, gets the
// checking tools' findings with their grid's kernel.
std::optional<GridFault> run_with_device_launches(
    const exec::Kernel &kernel, const exec::LaunchShape &shape, const void *params,
    const exec::LaunchOptions &options, int device,
    const std::function<void(const exec::Kernel &, const exec::Fault &)> &tool_report);

} // namespace runtime
#pragma GCC visibility pop
