// The managed-memory calls in CUDA 13's form, built into libcudart.so.13 alone: CUDA 12's
// calls of the same names take other arguments (a device number, not a cudaMemLocation), and
// libcudart.so.12 refuses them.
#include "core/context.h"
#include "runtime/managed_memory.h"

using namespace runtime;

CPU_DEVICE_EXPORT cudaError_t cudaMemPrefetchAsync(const void *devPtr, size_t count,
                                                   cudaMemLocation location, unsigned int flags,
                                                   cudaStream_t stream) {
  Status status = prefetch(devPtr, count, location, flags, stream, DefaultStream::Legacy);
  trace_call("cudaMemPrefetchAsync", status, "devPtr=%p, count=%zu, location=(%d,%d)", devPtr,
             count, location.type, location.id);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPrefetchAsync_ptsz(const void *devPtr, size_t count,
                                                        cudaMemLocation location,
                                                        unsigned int flags, cudaStream_t stream) {
  Status status = prefetch(devPtr, count, location, flags, stream, DefaultStream::PerThread);
  trace_call("cudaMemPrefetchAsync_ptsz", status, "devPtr=%p, count=%zu, location=(%d,%d)", devPtr,
             count, location.type, location.id);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemAdvise(const void *devPtr, size_t count, int advice,
                                            cudaMemLocation location) {
  constexpr int kSetReadMostly = 1, kUnsetAccessedBy = 6;
  Status status = sticky_error();
  // Read-mostly advice ignores the location; the others must name the device or the host.
  if (status == cudaSuccess &&
      (devPtr == nullptr || count == 0 || advice < kSetReadMostly || advice > kUnsetAccessedBy ||
       (advice > 2 && !is_known_location(location)) || !is_managed_range(devPtr, count)))
    status = cudaErrorInvalidValue;
  // Accepted: one memory serves host and device, so no advice changes where data lives.
  trace_call("cudaMemAdvise", status, "devPtr=%p, count=%zu, advice=%d", devPtr, count, advice);
  return record(status);
}
