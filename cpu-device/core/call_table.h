// Names of the runtime's calls and statuses, and the `--fail` requests built from them; shared
// by the runtime and the launcher so both accept exactly the same names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cuda_abi.h"

#pragma GCC visibility push(default)
namespace runtime {

enum class Call {
#define RUNTIME_CALL(name, failure) name,
#include "core/calls.def"
#undef RUNTIME_CALL
  Count
};

std::string_view call_name(Call call);
std::optional<Call> call_from_name(std::string_view name);
// The status a call returns when made to fail on purpose, unless the request names another.
Status default_failure(Call call);

// "cudaErrorInvalidValue" -> 1; nullopt for a name the runtime does not define.
std::optional<Status> status_from_name(std::string_view name);
// 1 -> "cudaErrorInvalidValue"; nullptr for a code the runtime does not define.
const char *status_name(cudaError_t status);
const char *status_text(cudaError_t status);

// One `--fail` request: "NAME" or "NAME=STATUS", e.g. "cudaMemcpy=cudaErrorIllegalAddress".
struct FailureRequest {
  Call call;
  Status status;
};
// The request, or an error message saying what is wrong with `text`.
std::optional<FailureRequest> parse_failure_request(std::string_view text, std::string &error);

} // namespace runtime
#pragma GCC visibility pop
