// Exported launch calls: the call configuration that `<<<...>>>` pushes and pops, the launches
// of today's toolkit and the older configure / set-up-argument / launch sequence, and the checks
// a device makes before it runs a kernel.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/device_model.h"
#include "core/findings.h"
#include "core/launch.h"
#include "core/registry.h"
#include "core/streams.h"
#include "exec/executor.h"
#include "runtime/device_abi.h"
#include "runtime/kernel_launch.h"

using namespace runtime;

namespace {

// The older argument set-up wrote into a parameter space of this size.
constexpr size_t kLegacyParameterBytes = 4096;

struct Configuration {
  dim3 grid{1, 1, 1}, block{1, 1, 1};
  size_t shared_bytes = 0;
  cudaStream_t stream = nullptr;
  std::vector<unsigned char> legacy_parameters; // filled by cudaSetupArgument
};

// Each host thread configures its own launches, as with the real runtime. The stack is reached
// through a plain pointer, which outlives every thread_local destructor: a launch from an atexit
// handler or a global destructor, after the thread's own destructors ran, gets a new stack
// (never freed, at the very end of the thread) instead of the freed one.
thread_local std::vector<Configuration> *configuration_stack = nullptr;
thread_local struct ConfigurationStackReaper {
  ~ConfigurationStackReaper() {
    delete configuration_stack;
    configuration_stack = nullptr;
  }
} configuration_stack_reaper;

std::vector<Configuration> &configuration_stack_of_thread() {
  if (configuration_stack == nullptr) {
    (void)&configuration_stack_reaper; // constructs the reaper on the thread's first launch
    configuration_stack = new std::vector<Configuration>();
  }
  return *configuration_stack;
}


// How a launch was asked for, beyond its shape and arguments.
struct LaunchRequest {
  DefaultStream form = DefaultStream::Legacy;
  bool cooperative = false;
};

// Checks one launch and queues it on its stream. The launch returns before the kernel runs (as
// on a GPU); a fault in the kernel is not the launch's failure but the device's: it is reported
// when it happens and becomes sticky, so the next synchronising call returns it.
Status launch(const RegisteredFunction *function, dim3 grid, dim3 block, size_t shared_bytes,
              cudaStream_t stream_handle, KernelArguments arguments, LaunchRequest request = {}) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  if (function == nullptr)
    return cudaErrorInvalidDeviceFunction;
  Stream *stream = resolve_stream(stream_handle, request.form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  ResolvedKernel resolved = resolve_kernel(*function);
  if (resolved.status != cudaSuccess)
    return resolved.status;
  const exec::Kernel &kernel = *resolved.kernel;
  return launch_kernel(kernel, dynamic_shared_limit(*function, kernel), grid, block, shared_bytes,
                       stream, arguments, request.cooperative, function->host_function);
}

// Checks one launch of `function` and makes its task, for a graph's kernel node.
Status prepare(const RegisteredFunction *function, dim3 grid, dim3 block, size_t shared_bytes,
               KernelArguments arguments, bool cooperative, PreparedLaunch *out) {
  if (function == nullptr)
    return cudaErrorInvalidDeviceFunction;
  ResolvedKernel resolved = resolve_kernel(*function);
  if (resolved.status != cudaSuccess)
    return resolved.status;
  const exec::Kernel &kernel = *resolved.kernel;
  return prepare_kernel_launch(kernel, dynamic_shared_limit(*function, kernel), grid, block,
                               shared_bytes, arguments, cooperative, out);
}

const char *function_name(const RegisteredFunction *function) {
  return function ? function->device_name.c_str() : "(unregistered)";
}

} // namespace

CPU_DEVICE_EXPORT unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim,
                                                       size_t sharedMem, cudaStream_t stream) {
  std::vector<Configuration> &configurations = configuration_stack_of_thread();
  Status status = early_status(Call::__cudaPushCallConfiguration, false);
  if (status == cudaSuccess)
    configurations.push_back({gridDim, blockDim, sharedMem, stream, {}});
  trace_call("__cudaPushCallConfiguration", status,
             "gridDim=(%u,%u,%u), blockDim=(%u,%u,%u), sharedMem=%zu, stream=%p", gridDim.x,
             gridDim.y, gridDim.z, blockDim.x, blockDim.y, blockDim.z, sharedMem,
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t __cudaPopCallConfiguration(dim3 *gridDim, dim3 *blockDim,
                                                         size_t *sharedMem, void *stream) {
  std::vector<Configuration> &configurations = configuration_stack_of_thread();
  Status status = early_status(Call::__cudaPopCallConfiguration, false);
  if (status != cudaSuccess) {
  } else if (configurations.empty()) {
    status = cudaErrorMissingConfiguration;
  } else if (!gridDim || !blockDim || !sharedMem || !stream) {
    status = cudaErrorInvalidValue;
  } else {
    Configuration &top = configurations.back();
    *gridDim = top.grid;
    *blockDim = top.block;
    *sharedMem = top.shared_bytes;
    *static_cast<cudaStream_t *>(stream) = top.stream;
  }
  if (status != cudaErrorMissingConfiguration && !configurations.empty())
    configurations.pop_back();
  trace_call("__cudaPopCallConfiguration", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t __cudaGetKernel(cudaKernel_t *kernel, const void *hostFun) {
  const RegisteredFunction *function = find_function(hostFun);
  Status status = early_status(Call::__cudaGetKernel, false);
  if (status == cudaSuccess) {
    if (kernel == nullptr)
      status = cudaErrorInvalidValue;
    else if (function == nullptr)
      status = cudaErrorInvalidDeviceFunction;
    else
      *kernel = reinterpret_cast<cudaKernel_t>(const_cast<RegisteredFunction *>(function));
  }
  trace_call("__cudaGetKernel", status, "hostFun=%p (%s)", hostFun, function_name(function));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                                 void **args, size_t sharedMem,
                                                 cudaStream_t stream) {
  const RegisteredFunction *function = find_function_by_handle(kernel);
  Status status = early_status(Call::__cudaLaunchKernel, false);
  if (status == cudaSuccess && function == nullptr)
    status = kernel == nullptr ? cudaErrorInvalidDeviceFunction : cudaErrorInvalidResourceHandle;
  else if (status == cudaSuccess)
    status = launch(function, gridDim, blockDim, sharedMem, stream, {args, nullptr});
  trace_call("__cudaLaunchKernel", status,
             "kernel=%s, gridDim=(%u,%u,%u), blockDim=(%u,%u,%u), sharedMem=%zu, stream=%p",
             function_name(function), gridDim.x, gridDim.y, gridDim.z, blockDim.x, blockDim.y,
             blockDim.z, sharedMem, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchKernel(const void *func, dim3 gridDim, dim3 blockDim,
                                               void **args, size_t sharedMem, cudaStream_t stream) {
  const RegisteredFunction *function = find_function(func);
  Status status = early_status(Call::cudaLaunchKernel, false);
  if (status == cudaSuccess)
    status = launch(function, gridDim, blockDim, sharedMem, stream, {args, nullptr});
  trace_call("cudaLaunchKernel", status,
             "func=%p (%s), gridDim=(%u,%u,%u), blockDim=(%u,%u,%u), sharedMem=%zu, stream=%p",
             func, function_name(function), gridDim.x, gridDim.y, gridDim.z, blockDim.x, blockDim.y,
             blockDim.z, sharedMem, static_cast<void *>(stream));
  return record(status);
}

// The older sequence: configure, set up each argument at its offset, launch.
CPU_DEVICE_EXPORT cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                                cudaStream_t stream) {
  std::vector<Configuration> &configurations = configuration_stack_of_thread();
  Status status = early_status(Call::cudaConfigureCall, true);
  if (status == cudaSuccess) {
    configurations.push_back({gridDim, blockDim, sharedMem, stream, {}});
    configurations.back().legacy_parameters.reserve(kLegacyParameterBytes);
  }
  trace_call("cudaConfigureCall", status,
             "gridDim=(%u,%u,%u), blockDim=(%u,%u,%u), sharedMem=%zu, stream=%p", gridDim.x,
             gridDim.y, gridDim.z, blockDim.x, blockDim.y, blockDim.z, sharedMem,
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaSetupArgument(const void *arg, size_t size, size_t offset) {
  std::vector<Configuration> &configurations = configuration_stack_of_thread();
  Status status = early_status(Call::cudaSetupArgument, false);
  if (status != cudaSuccess) {
  } else if (configurations.empty()) {
    status = cudaErrorMissingConfiguration;
  } else if (arg == nullptr || size > kLegacyParameterBytes ||
             offset > kLegacyParameterBytes - size) {
    status = cudaErrorInvalidValue;
  } else {
    std::vector<unsigned char> &space = configurations.back().legacy_parameters;
    if (space.size() < offset + size)
      space.resize(offset + size, 0);
    std::memcpy(space.data() + offset, arg, size);
  }
  trace_call("cudaSetupArgument", status, "arg=%p, size=%zu, offset=%zu", arg, size, offset);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunch(const void *func) {
  std::vector<Configuration> &configurations = configuration_stack_of_thread();
  const RegisteredFunction *function = find_function(func);
  Status status = early_status(Call::cudaLaunch, false);
  if (status != cudaSuccess) {
    if (!configurations.empty())
      configurations.pop_back();
  } else if (configurations.empty()) {
    status = cudaErrorMissingConfiguration;
  } else {
    Configuration configuration = std::move(configurations.back());
    configurations.pop_back();
    status = launch(function, configuration.grid, configuration.block, configuration.shared_bytes,
                    configuration.stream, {nullptr, &configuration.legacy_parameters});
  }
  trace_call("cudaLaunch", status, "func=%p (%s)", func, function_name(function));
  return record(status);
}

namespace {

// The launch attributes of cudaLaunchKernelExC. The cooperative one is honoured; programmatic
// stream serialisation lets a kernel start before the one before it ends, which running in plain
// stream order honours too; the programmatic and launch-completion events are recorded once the
// kernel ends, which is no earlier than their triggers allow; priorities, access-policy windows
// and the other scheduling and cache hints change no results and are checked and accepted.
// Clusters of more than one block and device-updatable graph nodes are refused with `refusal`
// naming them; anything else is not a launch attribute.
struct Attributes {
  LaunchRequest request;
  std::vector<Event *> events; // to record after the kernel
  std::string refusal;
};

Status apply_attributes(const cudaLaunchConfig_t &config, Attributes &out) {
  if (config.numAttrs > 0 && config.attrs == nullptr)
    return cudaErrorInvalidValue;
  auto event_of = [&out](cudaEvent_t handle, int flags) {
    Event *event = resolve_event(handle);
    if (event == nullptr)
      return cudaErrorInvalidResourceHandle;
    if (flags != 0) // not even cudaEventRecordExternal
      return cudaErrorInvalidValue;
    out.events.push_back(event);
    return cudaSuccess;
  };
  for (unsigned k = 0; k < config.numAttrs; ++k) {
    const cudaLaunchAttribute &attribute = config.attrs[k];
    Status status = cudaSuccess;
    switch (attribute.id) {
    case 0: // cudaLaunchAttributeIgnore
    case 5: // cudaLaunchAttributeClusterSchedulingPolicyPreference
    case 6: // cudaLaunchAttributeProgrammaticStreamSerialization
    case 8: // cudaLaunchAttributePriority
    case 9:  // cudaLaunchAttributeMemSyncDomainMap
    case 10: // cudaLaunchAttributeMemSyncDomain
    case 14: // cudaLaunchAttributePreferredSharedMemoryCarveout
    case 16: // cudaLaunchAttributeNvlinkUtilCentricScheduling
      break;
    case 1: { // cudaLaunchAttributeAccessPolicyWindow
      const auto &window = attribute.val.accessPolicyWindow;
      constexpr int kPersisting = 2; // cudaAccessPropertyPersisting, not a miss property
      if (!(window.hitRatio >= 0.0f && window.hitRatio <= 1.0f) || window.hitProp < 0 ||
          window.hitProp > kPersisting || window.missProp < 0 || window.missProp >= kPersisting)
        status = cudaErrorInvalidValue;
      break;
    }
    case 2: // cudaLaunchAttributeCooperative
      out.request.cooperative = attribute.val.cooperative != 0;
      break;
    case 4:    // cudaLaunchAttributeClusterDimension
    case 11: { // cudaLaunchAttributePreferredClusterDimension
      const auto &dims = attribute.val.clusterDim;
      if (uint64_t(dims.x) * dims.y * dims.z > 1) {
        out.refusal = "thread block clusters (of " + std::to_string(dims.x) + "x" +
                      std::to_string(dims.y) + "x" + std::to_string(dims.z) +
                      " blocks) are not supported";
        status = cudaErrorNotSupported;
      }
      break;
    }
    case 7: // cudaLaunchAttributeProgrammaticEvent
      status = event_of(attribute.val.programmaticEvent.event,
                        attribute.val.programmaticEvent.flags);
      break;
    case 12: // cudaLaunchAttributeLaunchCompletionEvent
      status = event_of(attribute.val.launchCompletionEvent.event,
                        attribute.val.launchCompletionEvent.flags);
      break;
    case 13: // cudaLaunchAttributeDeviceUpdatableKernelNode
      out.refusal = "kernel nodes that device code updates are not supported";
      status = cudaErrorNotSupported;
      break;
    default: // a stream attribute, or no attribute at all
      status = cudaErrorInvalidValue;
    }
    if (status != cudaSuccess)
      return status;
  }
  return cudaSuccess;
}

Status launch_ex(const cudaLaunchConfig_t *config, const void *func, void **args,
                 DefaultStream form) {
  if (config == nullptr)
    return cudaErrorInvalidValue;
  const RegisteredFunction *function = find_function(func);
  if (function == nullptr)
    function = find_function_by_handle(reinterpret_cast<cudaKernel_t>(const_cast<void *>(func)));
  Attributes attributes;
  attributes.request.form = form;
  if (Status status = apply_attributes(*config, attributes); status != cudaSuccess) {
    if (status == cudaErrorNotSupported) {
      count_finding(Finding::Unsupported);
      report_unsupported("a launch of " +
                             (function ? demangled_name(function->device_name)
                                       : std::string("an unknown kernel")) +
                             " was refused: " + attributes.refusal,
                         function ? function->device_name : std::string());
    }
    return status;
  }
  Status status = launch(function, config->gridDim, config->blockDim, config->dynamicSmemBytes,
                         config->stream, {args, nullptr}, attributes.request);
  if (status != cudaSuccess || attributes.events.empty())
    return status;
  Stream *stream = resolve_stream(config->stream, form);
  for (Event *event : attributes.events)
    if (Status recorded = record_event(event, stream); recorded != cudaSuccess)
      return recorded;
  return cudaSuccess;
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim,
                                                      dim3 blockDim, void **args, size_t sharedMem,
                                                      cudaStream_t stream) {
  const RegisteredFunction *function = find_function_by_handle(kernel);
  Status status = function == nullptr ? (kernel == nullptr ? cudaErrorInvalidDeviceFunction
                                                           : cudaErrorInvalidResourceHandle)
                                      : launch(function, gridDim, blockDim, sharedMem, stream,
                                               {args, nullptr}, {DefaultStream::PerThread});
  trace_call("__cudaLaunchKernel_ptsz", status, "kernel=%s, stream=%p", function_name(function),
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchKernel_ptsz(const void *func, dim3 gridDim, dim3 blockDim,
                                                    void **args, size_t sharedMem,
                                                    cudaStream_t stream) {
  const RegisteredFunction *function = find_function(func);
  Status status = launch(function, gridDim, blockDim, sharedMem, stream, {args, nullptr},
                         {DefaultStream::PerThread});
  trace_call("cudaLaunchKernel_ptsz", status, "func=%p (%s), stream=%p", func,
             function_name(function), static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t *config,
                                                  const void *func, void **args) {
  Status status = launch_ex(config, func, args, DefaultStream::Legacy);
  trace_call("cudaLaunchKernelExC", status, "config=%p, func=%p", static_cast<const void *>(config),
             func);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t *config,
                                                       const void *func, void **args) {
  Status status = launch_ex(config, func, args, DefaultStream::PerThread);
  trace_call("cudaLaunchKernelExC_ptsz", status, "config=%p, func=%p",
             static_cast<const void *>(config), func);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchCooperativeKernel(const void *func, dim3 gridDim,
                                                          dim3 blockDim, void **args,
                                                          size_t sharedMem, cudaStream_t stream) {
  const RegisteredFunction *function = find_function(func);
  Status status = launch(function, gridDim, blockDim, sharedMem, stream, {args, nullptr},
                         {DefaultStream::Legacy, true});
  trace_call("cudaLaunchCooperativeKernel", status, "func=%p (%s), gridDim=(%u,%u,%u), stream=%p",
             func, function_name(function), gridDim.x, gridDim.y, gridDim.z,
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaLaunchCooperativeKernel_ptsz(const void *func, dim3 gridDim,
                                                               dim3 blockDim, void **args,
                                                               size_t sharedMem,
                                                               cudaStream_t stream) {
  const RegisteredFunction *function = find_function(func);
  Status status = launch(function, gridDim, blockDim, sharedMem, stream, {args, nullptr},
                         {DefaultStream::PerThread, true});
  trace_call("cudaLaunchCooperativeKernel_ptsz", status, "func=%p (%s), stream=%p", func,
             function_name(function), static_cast<void *>(stream));
  return record(status);
}

Status runtime::prepare_launch(const void *func, dim3 grid, dim3 block, size_t shared_bytes,
                               void **arguments, void **extra, PreparedLaunch *out) {
  const RegisteredFunction *function = find_function_or_handle(func);
  if (function == nullptr)
    return cudaErrorInvalidDeviceFunction;
  if (extra == nullptr)
    return prepare(function, grid, block, shared_bytes, {arguments, nullptr}, false, out);
  // The driver's form: a buffer of the parameters laid out and its size, between markers.
  if (arguments != nullptr)
    return cudaErrorInvalidValue;
  const void *buffer = nullptr;
  const size_t *size = nullptr;
  for (size_t k = 0; extra[k] != kLaunchParamEnd; k += 2) {
    if (extra[k] == kLaunchParamBufferPointer)
      buffer = extra[k + 1];
    else if (extra[k] == kLaunchParamBufferSize)
      size = static_cast<const size_t *>(extra[k + 1]);
    else
      return cudaErrorInvalidValue;
  }
  if (buffer == nullptr || size == nullptr)
    return cudaErrorInvalidValue;
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  const std::vector<unsigned char> block_bytes(bytes, bytes + *size);
  return prepare(function, grid, block, shared_bytes, {nullptr, &block_bytes}, false, out);
}
