// Lookup tables over calls.def and status_table.def.
#include "core/call_table.h"

#include <array>

namespace runtime {
namespace {

struct CallRow {
  std::string_view name;
  Status failure;
};
constexpr std::array<CallRow, static_cast<size_t>(Call::Count)> call_rows = {{
#define RUNTIME_CALL(name, failure) {#name, failure},
#include "core/calls.def"
#undef RUNTIME_CALL
}};

struct StatusRow {
  cudaError_t code;
  const char *name;
  const char *text;
};
constexpr StatusRow status_rows[] = {
#define CUDA_STATUS(name, code, text) {code, #name, text},
#include "core/status_table.def"
#undef CUDA_STATUS
};

const StatusRow *find_status(cudaError_t code) {
  for (const StatusRow &row : status_rows)
    if (row.code == code)
      return &row;
  return nullptr;
}

} // namespace

std::string_view call_name(Call call) { return call_rows[static_cast<size_t>(call)].name; }

std::optional<Call> call_from_name(std::string_view name) {
  for (size_t k = 0; k < call_rows.size(); ++k)
    if (call_rows[k].name == name)
      return static_cast<Call>(k);
  return std::nullopt;
}

Status default_failure(Call call) { return call_rows[static_cast<size_t>(call)].failure; }

std::optional<Status> status_from_name(std::string_view name) {
  for (const StatusRow &row : status_rows)
    if (row.name == name)
      return static_cast<Status>(row.code);
  return std::nullopt;
}

const char *status_name(cudaError_t status) {
  const StatusRow *row = find_status(status);
  return row ? row->name : nullptr;
}

const char *status_text(cudaError_t status) {
  const StatusRow *row = find_status(status);
  return row ? row->text : nullptr;
}

std::optional<FailureRequest> parse_failure_request(std::string_view text, std::string &error) {
  const size_t equals = text.find('=');
  const std::string_view call_text = text.substr(0, equals);
  std::optional<Call> call = call_from_name(call_text);
  if (!call) {
    error.clear();
    error += '\'';
    error += call_text;
    error += "' is not a runtime call that can fail; calls are:";
    for (const CallRow &row : call_rows)
      error.append(" ").append(row.name);
    return std::nullopt;
  }
  Status status = default_failure(*call);
  if (equals != std::string_view::npos) {
    const std::string_view status_text_part = text.substr(equals + 1);
    std::optional<Status> named = status_from_name(status_text_part);
    if (!named || *named == cudaSuccess) {
      error.clear();
      error += '\'';
      error += status_text_part;
      error += "' is not a CUDA error status (for example cudaErrorInvalidValue)";
      return std::nullopt;
    }
    status = *named;
  }
  return FailureRequest{*call, status};
}

} // namespace runtime
