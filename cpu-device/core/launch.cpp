// Launches: the shape and resource checks, the parameter block, the kernel's run on a stream
// and the report of the fault that ends it.
#include "core/launch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/device_model.h"
#include "core/device_runtime.h"
#include "core/devices.h"
#include "core/findings.h"
#include "core/graphs.h"
#include "core/launch_monitor.h"
#include "core/streams.h"
#include "exec/executor.h"

namespace runtime {

Status check_launch_shape(const exec::Kernel &kernel, dim3 grid, dim3 block, size_t shared_bytes,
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

namespace {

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
  case exec::Fault::Kind::Stuck:
    return cudaErrorLaunchTimeout;
  case exec::Fault::Kind::DivergentBarrier:
  case exec::Fault::Kind::BarrierCountMismatch:
  case exec::Fault::Kind::WarpMaskMissesLane:
  case exec::Fault::Kind::UninitializedRead:
  case exec::Fault::Kind::SharedMemoryRace:
  case exec::Fault::Kind::GlobalMemoryRace:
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
  case exec::Fault::Kind::Stuck:
    return "kernel that makes no progress";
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
  case exec::Fault::Kind::GlobalMemoryRace:
    return "global memory race";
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
  case exec::Fault::Kind::Stuck:
    return "watchdog";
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
  case exec::Fault::Kind::GlobalMemoryRace:
    return "global-race";
  case exec::Fault::Kind::HostOutOfMemory:
    break; // reported as unsupported work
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

// Blocks of the launch that the device holds at once, by its occupancy model.
uint64_t max_coresident_blocks(const exec::Kernel &kernel, dim3 block, size_t shared_bytes) {
  const int threads = static_cast<int>(block.x * block.y * block.z);
  return uint64_t(resident_blocks(demand_of(kernel, threads, shared_bytes))) *
         host_facts().multiprocessors;
}

} // namespace

// Checks one launch and makes its task, with the parameter block laid out from the arguments.
Status prepare_kernel_launch(const exec::Kernel &kernel, uint64_t shared_limit, dim3 grid,
                             dim3 block, size_t shared_bytes, KernelArguments arguments,
                             bool cooperative, PreparedLaunch *out) {
  if (Status status = check_launch_shape(kernel, grid, block, shared_bytes, shared_limit);
      status != cudaSuccess)
    return status;
  if (cooperative &&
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
  out->name = kernel.name;
  out->parameters = parameters;
  out->parameter_pointers.clear();
  for (const auto &parameter : kernel.params)
    out->parameter_pointers.push_back(parameters->data() + parameter.offset);

  exec::LaunchShape shape;
  shape.grid = {grid.x, grid.y, grid.z};
  shape.block = {block.x, block.y, block.z};
  shape.dynamic_shared_bytes = static_cast<uint32_t>(shared_bytes);
  exec::LaunchOptions options;
  options.workers = settings().worker_threads;
  options.stack_bytes = stack_limit_bytes();
  options.cooperative = cooperative;
  options.heap = &device_heap();
  options.cancel_line = &cancel_line();
  options.number = next_launch_number();
  options.conditionals = &conditional_values();
  options.schedule_seed = settings().schedule_seed;
  options.checks.sync = settings().tool == Tool::Synccheck;
  options.checks.init = settings().tool == Tool::Initcheck;
  options.checks.race = settings().tool == Tool::Racecheck;
  options.engine = settings().engine;
  options.compile_after_ms = settings().compile_after_ms;
  options.note = [](const std::string &line) { report("%s", line.c_str()); };
  const size_t output_limit = printf_buffer_bytes();
  const exec::Kernel *kernel_pointer = &kernel;
  const int device = current_device();
  out->task = [kernel_pointer, shape, parameters, options, output_limit, device]() mutable {
    // A device that has faulted runs nothing more.
    if (sticky_error() != cudaSuccess)
      return;
    exec::DeviceOutput output;
    output.limit = output_limit;
    options.output = &output;
    std::function<void(const exec::Kernel &, const exec::Fault &)> tool_report;
    if (options.checks.any())
      tool_report = [](const exec::Kernel &grid_kernel, const exec::Fault &finding) {
        report_fault(grid_kernel, finding);
      };
    exec::LaunchWatch watch;
    watch.blocks_total = uint64_t(shape.grid.x) * shape.grid.y * shape.grid.z;
    watch.timed = settings().watchdog_seconds != 0;
    options.watch = &watch;
    watch.show = [kernel_pointer](const exec::Fault &where) {
      report("kernel %s, on SIGQUIT: %s", demangled_name(kernel_pointer->name).c_str(),
             where.detail.c_str());
    };
    std::optional<GridFault> fault;
    {
      WatchedLaunch watched(watch, demangled_name(kernel_pointer->name));
      fault = run_with_device_launches(*kernel_pointer, shape, parameters->data(), options, device,
                                       tool_report);
    }
    // Device printf's lines wait for the host's next launch or synchronisation, as on a GPU.
    keep_device_output(std::move(output.text));
    if (fault) {
      // A fault in a grid the kernel launched from the device is the launch's, named by the
      // grid's kernel.
      report_fault(*fault->kernel, fault->fault);
      make_sticky(status_for(fault->fault.kind));
      // The watchdog ends the run: whatever waits for this kernel would wait forever.
      if (fault->fault.kind == exec::Fault::Kind::Stuck) {
        std::fflush(nullptr);
        _exit(kWatchdogExitStatus);
      }
    }
  };
  return cudaSuccess;
}

Status launch_kernel(const exec::Kernel &kernel, uint64_t shared_limit, dim3 grid, dim3 block,
                     size_t shared_bytes, Stream *stream, KernelArguments arguments,
                     bool cooperative, const void *host_function) {
  // A kernel runs on a stream of the current device only.
  if (stream_device(stream) != current_device())
    return cudaErrorInvalidResourceHandle;
  // This thread's exit() must not tear LLVM down under a compile the launch may start.
  exec::wait_for_compiles_at_thread_end();
  PreparedLaunch prepared;
  if (Status status = prepare_kernel_launch(kernel, shared_limit, grid, block, shared_bytes,
                                            arguments, cooperative, &prepared);
      status != cudaSuccess)
    return status;
  flush_device_output(); // a launch flushes what earlier kernels printed, as on a GPU
  // Captured, the node describes the launch as a hand-built kernel node does.
  NodeWork described;
  described.kernel_name = prepared.name;
  described.arguments = prepared.parameters;
  described.argument_pointers =
      std::make_shared<std::vector<void *>>(std::move(prepared.parameter_pointers));
  described.kernel.func = const_cast<void *>(host_function);
  described.kernel.gridDim = {grid.x, grid.y, grid.z};
  described.kernel.blockDim = {block.x, block.y, block.z};
  described.kernel.sharedMemBytes = static_cast<unsigned>(shared_bytes);
  described.kernel.kernelParams = described.argument_pointers->data();
  // CUDA_LAUNCH_BLOCKING=1 waits for the kernel, unless it is only being captured.
  return enqueue(stream, std::move(prepared.task), launches_block() && !is_capturing(stream),
                 "kernel", {}, nullptr, &described);
}

Status launch_attributes(const cudaLaunchAttribute *attributes, unsigned count, bool *cooperative) {
  if (count > 0 && attributes == nullptr)
    return cudaErrorInvalidValue;
  for (unsigned k = 0; k < count; ++k) {
    const cudaLaunchAttribute &attribute = attributes[k];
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
      *cooperative = attribute.val.cooperative != 0;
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

} // namespace runtime
