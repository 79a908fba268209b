// cuGetProcAddress, by which programs and libraries find the driver's calls at run time, and
// cuGetExportTable, whose private tables the CPU device does not have.
#include <cstdint>

#include "driver/driver.h"
#include "driver/driver_abi.h"
#include "driver/exports.h"

using namespace driver;

namespace {

Result proc_address(const char *symbol, void **pfn, int cudaVersion, uint64_t flags,
                    int *symbolStatus) {
  if (symbol == nullptr || pfn == nullptr || cudaVersion <= 0 ||
      (flags & ~(kLegacyStream | kPerThreadDefaultStream)) != 0 ||
      cudaVersion > CPU_DEVICE_DRIVER_VERSION)
    return CUDA_ERROR_INVALID_VALUE;
  // CU_GET_PROC_ADDRESS_DEFAULT means the legacy stream: how the caller was built the library
  // cannot see (a program built for the per-thread stream asks with the flag).
  ProcAddressAnswer answer =
      find_proc_address(symbol, cudaVersion, (flags & kPerThreadDefaultStream) != 0);
  *pfn = answer.function;
  if (symbolStatus != nullptr)
    *symbolStatus = answer.status;
  return CUDA_SUCCESS;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuGetProcAddress_v2(const char *symbol, void **pfn, int cudaVersion,
                                               uint64_t flags, int *symbolStatus) {
  Result result = proc_address(symbol, pfn, cudaVersion, flags, symbolStatus);
  trace("cuGetProcAddress_v2", result, "symbol=%s, cudaVersion=%d, flags=%#llx",
        symbol ? symbol : "(null)", cudaVersion, static_cast<unsigned long long>(flags));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuGetProcAddress(const char *symbol, void **pfn, int cudaVersion,
                                            uint64_t flags) {
  Result result = proc_address(symbol, pfn, cudaVersion, flags, nullptr);
  trace("cuGetProcAddress", result, "symbol=%s, cudaVersion=%d, flags=%#llx",
        symbol ? symbol : "(null)", cudaVersion, static_cast<unsigned long long>(flags));
  return result;
}

// The private tables some libraries ask for by UUID: none here.
CPU_DEVICE_EXPORT CUresult cuGetExportTable(const void **ppExportTable,
                                            const void *pExportTableId) {
  Result result = ppExportTable == nullptr || pExportTableId == nullptr ? CUDA_ERROR_INVALID_VALUE
                                                                        : CUDA_ERROR_NOT_FOUND;
  if (ppExportTable != nullptr)
    *ppExportTable = nullptr;
  trace("cuGetExportTable", result, "%s", "");
  return result;
}
