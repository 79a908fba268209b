// Driver profiler calls. No profiling tool attaches to the CPU device, and without one both
// calls have no effect, as with a GPU's driver; they still need a current context.
#include "driver/driver.h"

using namespace driver;

CPU_DEVICE_EXPORT CUresult cuProfilerStart() {
  Result result = check_context();
  trace("cuProfilerStart", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuProfilerStop() {
  Result result = check_context();
  trace("cuProfilerStop", result, "%s", "");
  return result;
}
