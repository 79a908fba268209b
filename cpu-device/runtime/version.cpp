// The CUDA version of this build of the CPU device, set by the build for each library.
#include "runtime/version.h"

#if !defined(CPU_DEVICE_CUDA_MAJOR) || !defined(CPU_DEVICE_CUDA_MINOR)
#error "CPU_DEVICE_CUDA_MAJOR and CPU_DEVICE_CUDA_MINOR name the runtime this library replaces"
#endif

namespace runtime {

int cuda_major_version() { return CPU_DEVICE_CUDA_MAJOR; }
int cuda_runtime_version() { return 1000 * CPU_DEVICE_CUDA_MAJOR + 10 * CPU_DEVICE_CUDA_MINOR; }

} // namespace runtime
