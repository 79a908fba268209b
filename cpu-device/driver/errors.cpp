// The driver's statuses: names and texts (cuGetErrorName, cuGetErrorString) and the mapping from
// the core's statuses.
#include "driver/driver.h"

using namespace driver;

namespace {

struct StatusRow {
  CUresult code;
  const char *name, *text;
};
constexpr StatusRow kStatuses[] = {
#define DRIVER_STATUS(name, code, text) {code, #name, text},
#include "driver/driver_statuses.def"
#undef DRIVER_STATUS
};

const StatusRow *row_of(CUresult result) {
  for (const StatusRow &row : kStatuses)
    if (row.code == result)
      return &row;
  return nullptr;
}

} // namespace

namespace driver {

const char *result_name(CUresult result) {
  const StatusRow *row = row_of(result);
  return row ? row->name : nullptr;
}

const char *result_text(CUresult result) {
  const StatusRow *row = row_of(result);
  return row ? row->text : nullptr;
}

Result to_driver(runtime::Status status) {
  switch (status) {
  case runtime::cudaErrorInvalidConfiguration:
  case runtime::cudaErrorInvalidPitchValue:
  case runtime::cudaErrorInvalidHostPointer:
  case runtime::cudaErrorInvalidDevicePointer:
  case runtime::cudaErrorInvalidMemcpyDirection:
  case runtime::cudaErrorMissingConfiguration:
    return CUDA_ERROR_INVALID_VALUE;
  case runtime::cudaErrorInvalidSymbol:
    return CUDA_ERROR_NOT_FOUND;
  case runtime::cudaErrorInvalidDeviceFunction:
    return CUDA_ERROR_INVALID_HANDLE;
  default:
    // The other codes of the core are the driver's own numbers.
    return row_of(status) ? static_cast<Result>(status) : CUDA_ERROR_UNKNOWN;
  }
}

} // namespace driver

CPU_DEVICE_EXPORT CUresult cuGetErrorName(CUresult error, const char **pStr) {
  if (pStr == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  const char *name = result_name(error);
  *pStr = name;
  return name ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CPU_DEVICE_EXPORT CUresult cuGetErrorString(CUresult error, const char **pStr) {
  if (pStr == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  const char *text = result_text(error);
  *pStr = text;
  return text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}
