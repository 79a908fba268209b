// Exported calls that hand out the driver's calls (cudaGetDriverEntryPoint and its by-version
// form): answered by the driver library's cuGetProcAddress, which the runtime links against.
#include "core/context.h"
#include "core/streams.h"
#include "runtime/version.h"

using namespace runtime;

extern "C" int cuGetProcAddress_v2(const char *symbol, void **pfn, int cudaVersion,
                                   unsigned long long flags, int *symbolStatus);

namespace {

// cudaEnableDefault, cudaEnableLegacyStream and cudaEnablePerThreadDefaultStream are the
// driver's flags; a _ptsz form (a program built for the per-thread stream) makes the default
// per-thread.
constexpr unsigned long long kEnableLegacyStream = 1, kEnablePerThreadDefaultStream = 2;

Status entry_point(const char *symbol, void **funcPtr, int version, unsigned long long flags,
                   int *driverStatus, DefaultStream form) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  if (symbol == nullptr || funcPtr == nullptr ||
      (flags & ~(kEnableLegacyStream | kEnablePerThreadDefaultStream)) != 0)
    return cudaErrorInvalidValue;
  if (flags == 0 && form == DefaultStream::PerThread)
    flags = kEnablePerThreadDefaultStream;
  int found = 0;
  // The driver's codes for these outcomes are the runtime's: success or an invalid value.
  const Status status =
      static_cast<Status>(cuGetProcAddress_v2(symbol, funcPtr, version, flags, &found));
  if (status == cudaSuccess && driverStatus != nullptr)
    *driverStatus = found;
  return status;
}

} // namespace

#define RUNTIME_ENTRY_POINT(name, form)                                                            \
  CPU_DEVICE_EXPORT cudaError_t name(const char *symbol, void **funcPtr, unsigned long long flags, \
                                     int *driverStatus) {                                          \
    Status status =                                                                                \
        entry_point(symbol, funcPtr, cuda_runtime_version(), flags, driverStatus, form);           \
    trace_call(#name, status, "symbol=%s, flags=%#llx", symbol ? symbol : "(null)", flags);        \
    return record(status);                                                                         \
  }
RUNTIME_ENTRY_POINT(cudaGetDriverEntryPoint, DefaultStream::Legacy)
RUNTIME_ENTRY_POINT(cudaGetDriverEntryPoint_ptsz, DefaultStream::PerThread)

#define RUNTIME_ENTRY_POINT_BY_VERSION(name, form)                                                 \
  CPU_DEVICE_EXPORT cudaError_t name(const char *symbol, void **funcPtr, unsigned int cudaVersion, \
                                     unsigned long long flags, int *driverStatus) {                \
    Status status = cudaVersion > 0x7fffffffu                                                      \
                        ? cudaErrorInvalidValue                                                    \
                        : entry_point(symbol, funcPtr, static_cast<int>(cudaVersion), flags,       \
                                      driverStatus, form);                                         \
    trace_call(#name, status, "symbol=%s, cudaVersion=%u, flags=%#llx",                            \
               symbol ? symbol : "(null)", cudaVersion, flags);                                    \
    return record(status);                                                                         \
  }
RUNTIME_ENTRY_POINT_BY_VERSION(cudaGetDriverEntryPointByVersion, DefaultStream::Legacy)
RUNTIME_ENTRY_POINT_BY_VERSION(cudaGetDriverEntryPointByVersion_ptsz, DefaultStream::PerThread)
