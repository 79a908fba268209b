// Exported profiler calls. No profiling tool attaches to the CPU device, and without one both
// calls have no effect, as with the toolkit's runtime.
#include "core/context.h"

using namespace runtime;

CPU_DEVICE_EXPORT cudaError_t cudaProfilerStart(void) {
  trace_call("cudaProfilerStart", cudaSuccess, "%s", "");
  return cudaSuccess;
}

CPU_DEVICE_EXPORT cudaError_t cudaProfilerStop(void) {
  trace_call("cudaProfilerStop", cudaSuccess, "%s", "");
  return cudaSuccess;
}
