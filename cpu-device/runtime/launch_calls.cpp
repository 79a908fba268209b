// Exported launch calls: the call configuration that `<<<...>>>` pushes and pops, the launches
// of today's toolkit and the older configure / set-up-argument / launch sequence, and the checks
// a device makes before it runs a kernel.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/device_model.h"
#include "core/findings.h"
#include "core/registry.h"
#include "core/streams.h"
#include "exec/executor.h"
#include "runtime/device_abi.h"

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

// `shared_limit` is the dynamic shared memory the function allows (cudaFuncSetAttribute).
Status check_shape(const exec::Kernel &kernel, dim3 grid, dim3 block, size_t shared_bytes,
                   uint64_t shared_limit) {
  const unsigned block_dims[3] = {block.x, block.y, block.z};
  const unsigned grid_dims[3] = {grid.x, grid.y, grid.z};
  for (int d = 0; d < 3; ++d)
    if (block_dims[d] == 0 || grid_dims[d] == 0 || block_dims[d] > unsigned(kMaxBlockDim[d]) ||
        grid_dims[d] > unsigned(kMaxGridDim[d]))
      return cudaErrorInvalidConfiguration;
  uint64_t threads = uint64_t(block.x) * block.y * block.z;
  if (threads > unsigned(kMaxThreadsPerBlock))
    return cudaErrorInvalidConfiguration;
  if (threads > kernel.max_threads_per_block)
    return cudaErrorLaunchOutOfResources;
  if (kernel.static_shared_bytes > unsigned(kSharedBytesPerBlockOptIn) ||
      shared_bytes > shared_limit)
    return cudaErrorInvalidValue;
  return cudaSuccess;
}

Status status_for(exec::Fault::Kind kind) {
  switch (kind) {
  case exec::Fault::Kind::IllegalAddress:
    return cudaErrorIllegalAddress;
  case exec::Fault::Kind::MisalignedAddress:
    return cudaErrorMisalignedAddress;
  case exec::Fault::Kind::IllegalInstruction:
    return cudaErrorIllegalInstruction;
  case exec::Fault::Kind::Trap:
    // A trap aborts the kernel; the runtime reports that as an unspecified launch failure.
    return cudaErrorLaunchFailure;
  case exec::Fault::Kind::BarrierDeadlock:
  case exec::Fault::Kind::WarpSyncDeadlock:
  case exec::Fault::Kind::StackOverflow:
    return cudaErrorLaunchFailure;
  case exec::Fault::Kind::Assert:
    return cudaErrorAssert;
  case exec::Fault::Kind::HostOutOfMemory:
    return cudaErrorMemoryAllocation;
  case exec::Fault::Kind::DivergentBarrier:
  case exec::Fault::Kind::BarrierCountMismatch:
  case exec::Fault::Kind::WarpMaskMissesLane:
  case exec::Fault::Kind::UninitializedRead:
  case exec::Fault::Kind::SharedMemoryRace:
    return cudaSuccess; // a tool's finding: the launch goes on
  }
  return cudaErrorLaunchFailure;
}

const char *fault_label(exec::Fault::Kind kind) {
  switch (kind) {
  case exec::Fault::Kind::IllegalAddress:
    return "illegal address";
  case exec::Fault::Kind::MisalignedAddress:
    return "misaligned address";
  case exec::Fault::Kind::IllegalInstruction:
    return "illegal instruction";
  case exec::Fault::Kind::Trap:
    return "trap";
  case exec::Fault::Kind::BarrierDeadlock:
    return "barrier that can never complete";
  case exec::Fault::Kind::WarpSyncDeadlock:
    return "warp operation whose lanes cannot all arrive";
  case exec::Fault::Kind::StackOverflow:
    return "stack overflow";
  case exec::Fault::Kind::Assert:
    return "failed assertion";
  case exec::Fault::Kind::HostOutOfMemory:
    return "host out of memory";
  case exec::Fault::Kind::DivergentBarrier:
    return "divergent barrier";
  case exec::Fault::Kind::BarrierCountMismatch:
    return "barrier thread count mismatch";
  case exec::Fault::Kind::WarpMaskMissesLane:
    return "warp operation whose member mask leaves out its lane";
  case exec::Fault::Kind::UninitializedRead:
    return "uninitialized read";
  case exec::Fault::Kind::SharedMemoryRace:
    return "shared memory race";
  }
  return "fault";
}

// The kind a report file gives a fault.
const char *fault_kind(exec::Fault::Kind kind) {
  switch (kind) {
  case exec::Fault::Kind::IllegalAddress:
    return "illegal-address";
  case exec::Fault::Kind::MisalignedAddress:
    return "misaligned-address";
  case exec::Fault::Kind::IllegalInstruction:
    return "illegal-instruction";
  case exec::Fault::Kind::Trap:
    return "trap";
  case exec::Fault::Kind::BarrierDeadlock:
    return "barrier-deadlock";
  case exec::Fault::Kind::WarpSyncDeadlock:
    return "warp-sync-deadlock";
  case exec::Fault::Kind::StackOverflow:
    return "stack-overflow";
  case exec::Fault::Kind::Assert:
    return "assert";
  case exec::Fault::Kind::DivergentBarrier:
    return "divergent-barrier";
  case exec::Fault::Kind::BarrierCountMismatch:
    return "barrier-count-mismatch";
  case exec::Fault::Kind::WarpMaskMissesLane:
    return "warp-mask";
  case exec::Fault::Kind::UninitializedRead:
    return "uninitialized-read";
  case exec::Fault::Kind::SharedMemoryRace:
    return "shared-race";
  case exec::Fault::Kind::HostOutOfMemory:
    break;
  }
  return "fault";
}

std::string dim_text(const exec::Dim3 &d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

void report_fault(const exec::Kernel &kernel, const exec::Fault &fault) {
  if (fault.kind == exec::Fault::Kind::HostOutOfMemory) {
    // Not the program's fault: work a GPU would have done that the CPU device could not.
    count_finding(Finding::Unsupported);
    report("kernel %s cannot run: %s", kernel.name.c_str(), fault.detail.c_str());
    return;
  }
  count_finding(Finding::ProgramFault);
  FindingReport finding;
  finding.kind = fault_kind(fault.kind);
  finding.kernel = demangled_name(kernel.name);
  finding.has_thread = true;
  const exec::Dim3 block = fault.block, thread = fault.thread;
  const uint32_t blocks[3] = {block.x, block.y, block.z},
                 threads[3] = {thread.x, thread.y, thread.z};
  std::copy(blocks, blocks + 3, finding.block);
  std::copy(threads, threads + 3, finding.thread);
  finding.file = fault.source.file;
  finding.line = fault.source.line;
  finding.instruction = fault.instruction;
  finding.has_address = fault.kind == exec::Fault::Kind::IllegalAddress ||
                        fault.kind == exec::Fault::Kind::MisalignedAddress;
  finding.address = fault.address;
  finding.size = fault.access_bytes;
  if (fault.kind == exec::Fault::Kind::Assert) {
    // The message a GPU prints for a failed device assert, as it prints it.
    finding.message = fault.detail;
    record_finding(finding);
    std::fprintf(stderr, "%s\n", fault.detail.c_str());
    std::fflush(stderr);
    return;
  }
  std::string calls;
  for (const std::string &caller : fault.called_from)
    calls += ", called from " + caller;
  const std::string where = !fault.source.text.empty() ? "at " + fault.source.text + calls
                            : fault.source.has_line_info
                                ? "at no source line (code the compiler added)"
                                : "at an unknown source line (rebuild with -lineinfo to see it)";
  finding.message = std::string(fault_label(fault.kind)) + " in kernel " + finding.kernel +
                    ", block " + dim_text(block) + ", thread " + dim_text(thread) + ", " + where +
                    ": " + fault.detail + "; at " + fault.instruction;
  report_finding(finding);
}

// Where the launch's arguments come from: one pointer per parameter, or a ready block.
struct Arguments {
  void **pointers = nullptr;
  const std::vector<unsigned char> *block = nullptr;
};

// Blocks of the launch that the device holds at once, by its occupancy model.
uint64_t max_coresident_blocks(const exec::Kernel &kernel, dim3 block, size_t shared_bytes) {
  const int threads = static_cast<int>(block.x * block.y * block.z);
  return uint64_t(resident_blocks(demand_of(kernel, threads, shared_bytes))) *
         device_facts().multiprocessors;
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
              cudaStream_t stream_handle, Arguments arguments, LaunchRequest request = {}) {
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
  if (Status status =
          check_shape(kernel, grid, block, shared_bytes, dynamic_shared_limit(*function, kernel));
      status != cudaSuccess)
    return status;
  if (request.cooperative &&
      uint64_t(grid.x) * grid.y * grid.z > max_coresident_blocks(kernel, block, shared_bytes))
    return cudaErrorCooperativeLaunchTooLarge;

  auto parameters = std::make_shared<std::vector<unsigned char>>(kernel.param_bytes, 0);
  if (arguments.block != nullptr) {
    std::memcpy(parameters->data(), arguments.block->data(),
                std::min(parameters->size(), arguments.block->size()));
  } else {
    if (arguments.pointers == nullptr && !kernel.params.empty())
      return cudaErrorInvalidValue;
    for (size_t k = 0; k < kernel.params.size(); ++k) {
      if (arguments.pointers[k] == nullptr)
        return cudaErrorInvalidValue;
      std::memcpy(parameters->data() + kernel.params[k].offset, arguments.pointers[k],
                  kernel.params[k].size);
    }
  }

  exec::LaunchShape shape;
  shape.grid = {grid.x, grid.y, grid.z};
  shape.block = {block.x, block.y, block.z};
  shape.dynamic_shared_bytes = static_cast<uint32_t>(shared_bytes);
  exec::LaunchOptions options;
  options.workers = settings().worker_threads;
  options.stack_bytes = stack_limit_bytes();
  options.cooperative = request.cooperative;
  options.heap = &device_heap();
  options.cancel_line = &cancel_line();
  options.number = next_launch_number();
  options.checks.sync = settings().tool == Tool::Synccheck;
  options.checks.init = settings().tool == Tool::Initcheck;
  options.checks.race = settings().tool == Tool::Racecheck;
  const size_t output_limit = printf_buffer_bytes();
  const exec::Kernel *kernel_pointer = &kernel;
  auto run = [kernel_pointer, shape, parameters, options, output_limit]() mutable {
    // A device that has faulted runs nothing more.
    if (sticky_error() != cudaSuccess)
      return;
    exec::DeviceOutput output;
    output.limit = output_limit;
    options.output = &output;
    if (options.checks.any())
      options.tool_report = [kernel_pointer](const exec::Fault &finding) {
        report_fault(*kernel_pointer, finding);
      };
    std::optional<exec::Fault> fault =
        exec::run_kernel(*kernel_pointer, shape, parameters->data(), device_memory(), options);
    // Device printf's lines wait for the host's next launch or synchronisation, as on a GPU.
    keep_device_output(std::move(output.text));
    if (fault) {
      report_fault(*kernel_pointer, *fault);
      make_sticky(status_for(fault->kind));
    }
  };
  flush_device_output(); // a launch flushes what earlier kernels printed, as on a GPU
  // CUDA_LAUNCH_BLOCKING=1 waits for the kernel, unless it is only being captured.
  return enqueue(stream, std::move(run), launches_block() && !is_capturing(stream), "kernel");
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

// The launch attributes of cudaLaunchKernelExC: the cooperative one is honoured, hints that do
// not change a kernel's results are accepted, clusters of more than one block and the
// programmatic-dependency attributes are not supported, anything else is not a launch attribute.
Status apply_attributes(const cudaLaunchConfig_t &config, LaunchRequest &request) {
  if (config.numAttrs > 0 && config.attrs == nullptr)
    return cudaErrorInvalidValue;
  for (unsigned k = 0; k < config.numAttrs; ++k) {
    const cudaLaunchAttribute &attribute = config.attrs[k];
    switch (attribute.id) {
    case 0:  // cudaLaunchAttributeIgnore
    case 1:  // cudaLaunchAttributeAccessPolicyWindow
    case 5:  // cudaLaunchAttributeClusterSchedulingPolicyPreference
    case 8:  // cudaLaunchAttributePriority
    case 9:  // cudaLaunchAttributeMemSyncDomainMap
    case 10: // cudaLaunchAttributeMemSyncDomain
    case 14: // cudaLaunchAttributePreferredSharedMemoryCarveout
    case 16: // cudaLaunchAttributeNvlinkUtilCentricScheduling
      break;
    case 2: // cudaLaunchAttributeCooperative
      request.cooperative = attribute.val.cooperative != 0;
      break;
    case 4:    // cudaLaunchAttributeClusterDimension
    case 11: { // cudaLaunchAttributePreferredClusterDimension
      unsigned dims[3];
      std::memcpy(dims, attribute.val.bytes, sizeof dims);
      if (uint64_t(dims[0]) * dims[1] * dims[2] > 1)
        return cudaErrorNotSupported;
      break;
    }
    case 6:  // cudaLaunchAttributeProgrammaticStreamSerialization
    case 7:  // cudaLaunchAttributeProgrammaticEvent
    case 12: // cudaLaunchAttributeLaunchCompletionEvent
    case 13: // cudaLaunchAttributeDeviceUpdatableKernelNode
      return cudaErrorNotSupported;
    default: // a stream attribute, or no attribute at all
      return cudaErrorInvalidValue;
    }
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
  LaunchRequest request{form, false};
  if (Status status = apply_attributes(*config, request); status != cudaSuccess)
    return status;
  return launch(function, config->gridDim, config->blockDim, config->dynamicSmemBytes,
                config->stream, {args, nullptr}, request);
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
