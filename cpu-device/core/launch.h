// A kernel launch as both APIs make it: the checks a device makes before it runs a kernel, the
// parameter block built from the caller's arguments, and the run queued on a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cuda_abi.h"
#include "core/streams.h"
#include "exec/program/kernel.h"

#pragma GCC visibility push(default)
namespace runtime {

// Where the launch's arguments come from: one pointer per parameter, or a ready block.
struct KernelArguments {
  void **pointers = nullptr;
  const std::vector<unsigned char> *block = nullptr;
};

// A kernel launch made ready to run: the task that runs it, and its parameter block laid out.
struct PreparedLaunch {
  Task task;
  std::string name; // the kernel's device name
  std::shared_ptr<std::vector<unsigned char>> parameters;
  std::vector<void *> parameter_pointers; // into `parameters`, one per kernel parameter
};

// The checks of a launch's shape and shared memory; `shared_limit` is the dynamic shared memory
// the kernel allows (cudaFuncSetAttribute).
Status check_launch_shape(const exec::Kernel &kernel, dim3 grid, dim3 block, size_t shared_bytes,
                          uint64_t shared_limit);

// Checks one launch of `kernel` and makes its task; `shared_limit` is the dynamic shared memory
// the kernel allows.
Status prepare_kernel_launch(const exec::Kernel &kernel, uint64_t shared_limit, dim3 grid,
                             dim3 block, size_t shared_bytes, KernelArguments arguments,
                             bool cooperative, PreparedLaunch *out);

// Checks one launch of `kernel` and queues it on `stream` (`host_function` names it to a graph
// that captures it). The launch returns before the kernel runs (as on a GPU); a fault in the
// kernel is not the launch's failure but the device's: it is reported when it happens and
// becomes sticky, so the next synchronising call returns it.
Status launch_kernel(const exec::Kernel &kernel, uint64_t shared_limit, dim3 grid, dim3 block,
                     size_t shared_bytes, Stream *stream, KernelArguments arguments,
                     bool cooperative, const void *host_function = nullptr);

// Applies a launch's attributes (cudaLaunchAttribute and CUlaunchAttribute share their layout
// and numbering): sets *cooperative; refuses what the CPU device does not do.
Status launch_attributes(const cudaLaunchAttribute *attributes, unsigned count, bool *cooperative);

} // namespace runtime
#pragma GCC visibility pop
