// Exported error calls: the last error and the names and texts of statuses.
#include "runtime/context.h"

using namespace runtime;

CPU_DEVICE_EXPORT cudaError_t cudaGetLastError(void) {
  Status status = take_last_error();
  trace_call("cudaGetLastError", status, "%s", "");
  return status;
}

CPU_DEVICE_EXPORT cudaError_t cudaPeekAtLastError(void) {
  Status status = peek_last_error();
  trace_call("cudaPeekAtLastError", status, "%s", "");
  return status;
}

CPU_DEVICE_EXPORT const char* cudaGetErrorName(cudaError_t error) {
  const char* name = status_name(error);
  return name ? name : "unrecognized error code";
}

CPU_DEVICE_EXPORT const char* cudaGetErrorString(cudaError_t error) {
  const char* text = status_text(error);
  return text ? text : "unrecognized error code";
}
