// Exported error calls: the last error and the names and texts of statuses.
#include "core/context.h"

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

// The runtime's answer for a code it does not define, as name and as text.
constexpr const char *kUnrecognized = "unrecognized error code";

CPU_DEVICE_EXPORT const char *cudaGetErrorName(cudaError_t error) {
  const char *name = status_name(error);
  if (name == nullptr)
    name = kUnrecognized;
  trace_call_returning("cudaGetErrorName", name, "error=%d", error);
  return name;
}

CPU_DEVICE_EXPORT const char *cudaGetErrorString(cudaError_t error) {
  const char *text = status_text(error);
  if (text == nullptr)
    text = kUnrecognized;
  trace_call_returning("cudaGetErrorString", text, "error=%d", error);
  return text;
}
