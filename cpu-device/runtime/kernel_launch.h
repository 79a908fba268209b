// A kernel launch made ready to run, for a graph's kernel node: the checks a device makes
// before it runs a kernel, the parameter block laid out from the program's arguments, and the
// task that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/cuda_abi.h"
#include "core/launch.h"
#include "core/streams.h"

namespace runtime {

// The markers of a launch's `extra` list (the driver's CU_LAUNCH_PARAM_*).
inline void *const kLaunchParamEnd = nullptr;
inline void *const kLaunchParamBufferPointer = reinterpret_cast<void *>(1);
inline void *const kLaunchParamBufferSize = reinterpret_cast<void *>(2);

// `func` as cudaLaunchKernel takes it; the arguments as one pointer per parameter or, in
// `extra`, as a laid-out buffer.
Status prepare_launch(const void *func, dim3 grid, dim3 block, size_t shared_bytes,
                      void **arguments, void **extra, PreparedLaunch *out);

} // namespace runtime
