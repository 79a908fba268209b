// Launches: the shape and resource checks, the parameter block, the kernel's run on a stream
// and the report of the fault that ends it.
#include "core/launch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/context.h"
#include "core/device_model.h"
#include "core/findings.h"
#include "exec/executor.h"

namespace runtime {

namespace {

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
  }
  return "fault";
}

void report_fault(const exec::Kernel &kernel, const exec::Fault &fault) {
  count_finding(Finding::ProgramFault);
  if (fault.kind == exec::Fault::Kind::Assert) {
    // The message a GPU prints for a failed device assert, as it prints it.
    std::fprintf(stderr, "%s\n", fault.detail.c_str());
    std::fflush(stderr);
    return;
  }
  report("%s in kernel %s, block (%u,%u,%u), thread (%u,%u,%u): %s; at %s", fault_label(fault.kind),
         kernel.name.c_str(), fault.block.x, fault.block.y, fault.block.z, fault.thread.x,
         fault.thread.y, fault.thread.z, fault.detail.c_str(), fault.instruction.c_str());
}

// Blocks of the launch that the device holds at once, by its occupancy model.
uint64_t max_coresident_blocks(const exec::Kernel &kernel, dim3 block, size_t shared_bytes) {
  const int threads = static_cast<int>(block.x * block.y * block.z);
  return uint64_t(resident_blocks(demand_of(kernel, threads, shared_bytes))) *
         host_facts().multiprocessors;
}

} // namespace

Status launch_kernel(const exec::Kernel &kernel, uint64_t shared_limit, dim3 grid, dim3 block,
                     size_t shared_bytes, Stream *stream, KernelArguments arguments,
                     bool cooperative) {
  if (Status status = check_shape(kernel, grid, block, shared_bytes, shared_limit);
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

  exec::LaunchShape shape;
  shape.grid = {grid.x, grid.y, grid.z};
  shape.block = {block.x, block.y, block.z};
  shape.dynamic_shared_bytes = static_cast<uint32_t>(shared_bytes);
  exec::LaunchOptions options;
  options.workers = settings().worker_threads;
  options.stack_bytes = stack_limit_bytes();
  options.cooperative = cooperative;
  options.heap = &device_heap();
  const size_t output_limit = printf_buffer_bytes();
  const exec::Kernel *kernel_pointer = &kernel;
  auto run = [kernel_pointer, shape, parameters, options, output_limit]() mutable {
    // A device that has faulted runs nothing more.
    if (sticky_error() != cudaSuccess)
      return;
    exec::DeviceOutput output;
    output.limit = output_limit;
    options.output = &output;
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
