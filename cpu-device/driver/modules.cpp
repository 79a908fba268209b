// Driver module, function and launch calls: modules loaded at run time from PTX text or a fat
// binary (the same loading the runtime's registered images go through), their functions and
// variables, and launches with kernelParams or the `extra` buffer.
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/device_model.h"
#include "core/findings.h"
#include "core/launch.h"
#include "core/registry.h"
#include "core/streams.h"
#include "driver/driver.h"
#include "driver/driver_abi.h"
#include "driver/images.h"
#include "image/fatbin.h"

using namespace driver;
using runtime::DefaultStream;

// The image's kind by its first bytes; machine code and LTO-IR by their magic numbers.
Result driver::ptx_of(const void *data, size_t size, std::string *ptx) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  auto starts_with = [&](std::initializer_list<unsigned char> magic) {
    return size >= magic.size() && std::equal(magic.begin(), magic.end(), bytes);
  };
  constexpr size_t kContainerHeaderBytes = 16;
  image::PtxImage image;
  if (starts_with({0x7f, 'E', 'L', 'F'})) {
    image.status = image::ImageStatus::NoPtx;
    image.message = "the module image is a cubin (machine code)";
  } else if (starts_with({0xed, 0x43, 0x4e, 0x7f})) {
    image.status = image::ImageStatus::NoPtx;
    image.message = "the module image is LTO-IR (for link-time optimisation, not PTX)";
  } else if (starts_with({0x50, 0xed, 0x55, 0xba})) {
    // The container's extent: its header and the entries' size the header gives.
    uint64_t entries = 0;
    if (size >= kContainerHeaderBytes)
      std::memcpy(&entries, bytes + 8, sizeof entries);
    const size_t extent = size < kContainerHeaderBytes || entries > size - kContainerHeaderBytes
                              ? size
                              : kContainerHeaderBytes + entries;
    image = image::extract_ptx_from_container(bytes, extent);
  } else if (starts_with({0xb1, 0x43, 0x62, 0x46}) && size == SIZE_MAX) {
    image = image::extract_ptx_from_wrapper(data);
  } else if (starts_with({0xb1, 0x43, 0x62, 0x46})) {
    image.message = "a fat binary wrapper refers to memory of the process that wrote it";
  } else {
    const char *text = static_cast<const char *>(data);
    *ptx = std::string(text, strnlen(text, size));
    if (ptx->find_first_not_of(" \t\r\n") != std::string::npos)
      return CUDA_SUCCESS;
    image.message = "the module image is empty";
  }
  switch (image.status) {
  case image::ImageStatus::Ok:
    *ptx = std::move(image.ptx);
    return CUDA_SUCCESS;
  case image::ImageStatus::Malformed:
    runtime::report("module image is malformed: %s", image.message.c_str());
    return CUDA_ERROR_INVALID_IMAGE;
  case image::ImageStatus::OutOfMemory:
    runtime::report("out of memory while reading the module image: %s", image.message.c_str());
    return CUDA_ERROR_OUT_OF_MEMORY;
  case image::ImageStatus::NoPtx:
    runtime::count_finding(runtime::Finding::Unsupported);
    runtime::report(
        "%s, which the CPU device cannot run; embed PTX instead (load the text of "
        "nvcc -ptx, or build the fat binary with -gencode arch=compute_XX,code=compute_XX)",
        image.message.c_str());
    return CUDA_ERROR_NO_BINARY_FOR_GPU;
  }
  return CUDA_ERROR_INVALID_IMAGE;
}

namespace {

struct Modules {
  std::mutex mutex;
  std::set<runtime::Image *> loaded;
};
Modules &modules() {
  static Modules *instance = new Modules(); // never destroyed: exit handlers may still call
  return *instance;
}

runtime::Image *image_of(CUmodule module) {
  auto *image = reinterpret_cast<runtime::Image *>(module);
  Modules &m = modules();
  std::lock_guard lock(m.mutex);
  return m.loaded.count(image) ? image : nullptr;
}

// Loads a module from its image; every failure is also said on standard error. A library needs
// no current context (it is loaded into every context there is).
Result load_module(CUmodule *module, const void *data, size_t size_limit,
                   bool needs_context = true) {
  Result result = needs_context    ? check_context()
                  : !initialized() ? CUDA_ERROR_NOT_INITIALIZED
                                   : to_driver(runtime::sticky_error());
  if (result == CUDA_SUCCESS && (module == nullptr || data == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  std::string ptx;
  if (result == CUDA_SUCCESS)
    result = ptx_of(data, size_limit, &ptx);
  if (result != CUDA_SUCCESS)
    return result;
  runtime::Image *image = runtime::register_ptx_image(std::move(ptx));
  if (runtime::Status status = runtime::load_image(image); status != runtime::cudaSuccess) {
    runtime::unregister_image(image);
    return to_driver(status);
  }
  Modules &m = modules();
  std::lock_guard lock(m.mutex);
  m.loaded.insert(image);
  *module = reinterpret_cast<CUmodule>(image);
  return CUDA_SUCCESS;
}

// A function handle's registered entry and its decoded kernel.
struct FoundFunction {
  Result result = CUDA_ERROR_INVALID_HANDLE;
  const runtime::RegisteredFunction *function = nullptr;
  const exec::Kernel *kernel = nullptr;
};

FoundFunction find(CUfunction handle, bool needs_context = true) {
  FoundFunction found;
  found.result = needs_context   ? check_context()
                 : initialized() ? CUDA_SUCCESS
                                 : CUDA_ERROR_NOT_INITIALIZED;
  if (found.result != CUDA_SUCCESS)
    return found;
  found.function = runtime::find_function_by_handle(reinterpret_cast<cudaKernel_t>(handle));
  if (found.function == nullptr) {
    found.result = CUDA_ERROR_INVALID_HANDLE;
    return found;
  }
  runtime::ResolvedKernel resolved = runtime::resolve_kernel(*found.function);
  found.result = to_driver(resolved.status);
  found.kernel = resolved.kernel;
  return found;
}

const char *name_of(const FoundFunction &found) {
  return found.function ? found.function->device_name.c_str() : "(none)";
}

// The `extra` list: CU_LAUNCH_PARAM_BUFFER_POINTER, the block; CU_LAUNCH_PARAM_BUFFER_SIZE, a
// pointer to its size; CU_LAUNCH_PARAM_END.

Result parameters_from_extra(void **extra, const exec::Kernel &kernel,
                             std::vector<unsigned char> *block) {
  const void *buffer = nullptr;
  const size_t *size = nullptr;
  for (size_t i = 0;; i += 2) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(extra[i]);
    if (key == kParamEnd)
      break;
    if (key == kParamBufferPointer)
      buffer = extra[i + 1];
    else if (key == kParamBufferSize)
      size = static_cast<const size_t *>(extra[i + 1]);
    else
      return CUDA_ERROR_INVALID_VALUE;
  }
  if (buffer == nullptr || size == nullptr || *size < kernel.param_bytes)
    return CUDA_ERROR_INVALID_VALUE;
  block->assign(static_cast<const unsigned char *>(buffer),
                static_cast<const unsigned char *>(buffer) + kernel.param_bytes);
  return CUDA_SUCCESS;
}

// A kernel handle (cuLibraryGetKernel) is also a function handle, as cuLaunchKernel accepts one.
Result launch(CUfunction f, dim3 grid, dim3 block, unsigned shared_bytes, CUstream stream_handle,
              void **kernel_params, void **extra, DefaultStream form, bool cooperative) {
  FoundFunction found = find(f);
  if (found.result != CUDA_SUCCESS)
    return found.result;
  runtime::Stream *stream = runtime::resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  if (kernel_params != nullptr && extra != nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  // A block the device could run but the kernel's .maxntid (its launch bounds) does not allow:
  // the driver refuses it as an invalid value (the runtime's launch calls answer
  // cudaErrorLaunchOutOfResources).
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  if (threads <= uint64_t(runtime::kMaxThreadsPerBlock) &&
      threads > found.kernel->max_threads_per_block)
    return CUDA_ERROR_INVALID_VALUE;
  std::vector<unsigned char> parameter_block;
  runtime::KernelArguments arguments{kernel_params, nullptr};
  if (extra != nullptr) {
    if (Result result = parameters_from_extra(extra, *found.kernel, &parameter_block);
        result != CUDA_SUCCESS)
      return result;
    arguments = {nullptr, &parameter_block};
  }
  return to_driver(runtime::launch_kernel(
      *found.kernel, runtime::dynamic_shared_limit(*found.function, *found.kernel), grid, block,
      shared_bytes, stream, arguments, cooperative));
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuModuleLoadData(CUmodule *module, const void *image) {
  Result result = load_module(module, image, SIZE_MAX);
  trace("cuModuleLoadData", result, "image=%p", image);
  return result;
}

// The options are the JIT compiler's (optimisation level, log buffers, targets): there is no
// compiler to give them to, so they are accepted and have no effect.
CPU_DEVICE_EXPORT CUresult cuModuleLoadDataEx(CUmodule *module, const void *image,
                                              unsigned int numOptions, void *options,
                                              void **optionValues) {
  Result result = numOptions > 0 && (options == nullptr || optionValues == nullptr)
                      ? CUDA_ERROR_INVALID_VALUE
                      : load_module(module, image, SIZE_MAX);
  trace("cuModuleLoadDataEx", result, "image=%p, numOptions=%u", image, numOptions);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuModuleLoadFatBinary(CUmodule *module, const void *fatCubin) {
  Result result = load_module(module, fatCubin, SIZE_MAX);
  trace("cuModuleLoadFatBinary", result, "fatCubin=%p", fatCubin);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuModuleLoad(CUmodule *module, const char *fname) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (module == nullptr || fname == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    std::ifstream file(fname, std::ios::binary);
    if (!file.is_open()) {
      runtime::report("cuModuleLoad: cannot open %s", fname);
      result = CUDA_ERROR_FILE_NOT_FOUND;
    } else {
      std::string contents((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
      result = load_module(module, contents.data(), contents.size());
    }
  }
  trace("cuModuleLoad", result, "fname=%s", fname ? fname : "(null)");
  return result;
}

namespace {

Result get_function(CUfunction *hfunc, CUmodule hmod, const char *name, bool needs_context) {
  Result result = needs_context   ? check_context()
                  : initialized() ? CUDA_SUCCESS
                                  : CUDA_ERROR_NOT_INITIALIZED;
  runtime::Image *image = result == CUDA_SUCCESS ? image_of(hmod) : nullptr;
  if (result == CUDA_SUCCESS && image == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  if (result == CUDA_SUCCESS && (hfunc == nullptr || name == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS && !runtime::has_entry(image, name))
    result = CUDA_ERROR_NOT_FOUND;
  if (result == CUDA_SUCCESS)
    *hfunc = reinterpret_cast<CUfunction>(
        const_cast<runtime::RegisteredFunction *>(runtime::register_entry(image, name)));
  return result;
}

Result get_global(CUdeviceptr *dptr, size_t *bytes, CUmodule hmod, const char *name,
                  bool needs_context) {
  Result result = needs_context   ? check_context()
                  : initialized() ? CUDA_SUCCESS
                                  : CUDA_ERROR_NOT_INITIALIZED;
  runtime::Image *image = result == CUDA_SUCCESS ? image_of(hmod) : nullptr;
  if (result == CUDA_SUCCESS && image == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  if (result == CUDA_SUCCESS && name == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    runtime::ResolvedVariable variable = runtime::find_image_variable(image, name);
    result = to_driver(variable.status);
    if (result == CUDA_SUCCESS && dptr != nullptr)
      *dptr = reinterpret_cast<CUdeviceptr>(variable.address);
    if (result == CUDA_SUCCESS && bytes != nullptr)
      *bytes = variable.size;
  }
  return result;
}

Result unload(CUmodule hmod, bool needs_context) {
  Result result = needs_context   ? check_context()
                  : initialized() ? CUDA_SUCCESS
                                  : CUDA_ERROR_NOT_INITIALIZED;
  runtime::Image *image = result == CUDA_SUCCESS ? image_of(hmod) : nullptr;
  if (result == CUDA_SUCCESS && image == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  if (result == CUDA_SUCCESS) {
    // Its kernels and variables may be in use by queued work.
    runtime::synchronize_device();
    {
      Modules &m = modules();
      std::lock_guard lock(m.mutex);
      m.loaded.erase(image);
    }
    runtime::unregister_image(image);
  }
  return result;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuModuleUnload(CUmodule hmod) {
  Result result = unload(hmod, true);
  trace("cuModuleUnload", result, "hmod=%p", static_cast<void *>(hmod));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuModuleGetFunction(CUfunction *hfunc, CUmodule hmod, const char *name) {
  Result result = get_function(hfunc, hmod, name, true);
  trace("cuModuleGetFunction", result, "name=%s", name ? name : "(null)");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuModuleGetGlobal_v2(CUdeviceptr *dptr, size_t *bytes, CUmodule hmod,
                                                const char *name) {
  Result result = get_global(dptr, bytes, hmod, name, true);
  trace("cuModuleGetGlobal_v2", result, "name=%s", name ? name : "(null)");
  return result;
}

namespace {

// A function's or a kernel's attribute; a kernel (cuKernelGetAttribute) needs no current context.
Result get_attribute(int *pi, int attrib, const FoundFunction &found) {
  Result result = found.result;
  if (result == CUDA_SUCCESS && pi == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    const exec::Kernel &kernel = *found.kernel;
    switch (attrib) {
    case kMaxThreadsPerBlock:
      *pi = static_cast<int>(kernel.max_threads_per_block);
      break;
    case kSharedSizeBytes:
      *pi = static_cast<int>(kernel.static_shared_bytes);
      break;
    case kConstSizeBytes:
      *pi = static_cast<int>(std::min<uint64_t>(kernel.const_bytes, INT_MAX));
      break;
    case kLocalSizeBytes:
      *pi = static_cast<int>(kernel.local_bytes);
      break;
    case kNumRegs:
      *pi = runtime::registers_per_thread(kernel.registers, kernel.max_threads_per_block);
      break;
    case kPtxVersion:
      *pi = static_cast<int>(kernel.target_arch);
      break;
    case kBinaryVersion:
      *pi = runtime::kComputeCapabilityMajor * 10 + runtime::kComputeCapabilityMinor;
      break;
    case kCacheModeCa:
      *pi = 0;
      break;
    case kMaxDynamicSharedSizeBytes:
      *pi = static_cast<int>(runtime::dynamic_shared_limit(*found.function, kernel));
      break;
    case kPreferredSharedMemoryCarveout:
      *pi = found.function->preferred_carveout;
      break;
    default:
      result = CUDA_ERROR_INVALID_VALUE;
      break;
    }
  }
  return result;
}

Result set_attribute(const FoundFunction &found, int attrib, int value) {
  Result result = found.result;
  if (result == CUDA_SUCCESS) {
    auto &function = const_cast<runtime::RegisteredFunction &>(*found.function);
    switch (attrib) {
    case kMaxDynamicSharedSizeBytes:
      if (value < 0 || uint64_t(value) + found.kernel->static_shared_bytes >
                           uint64_t(runtime::kSharedBytesPerBlockOptIn))
        result = CUDA_ERROR_INVALID_VALUE;
      else
        function.max_dynamic_shared_bytes = value;
      break;
    case kPreferredSharedMemoryCarveout:
      // Stored only: the CPU device has no L1 cache to divide.
      if (value < -1 || value > 100)
        result = CUDA_ERROR_INVALID_VALUE;
      else
        function.preferred_carveout = value;
      break;
    default:
      result = CUDA_ERROR_INVALID_VALUE;
      break;
    }
  }
  return result;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuFuncGetAttribute(int *pi, int attrib, CUfunction hfunc) {
  FoundFunction found = find(hfunc);
  Result result = get_attribute(pi, attrib, found);
  trace("cuFuncGetAttribute", result, "attrib=%d, hfunc=%s", attrib, name_of(found));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuFuncSetAttribute(CUfunction hfunc, int attrib, int value) {
  FoundFunction found = find(hfunc);
  Result result = set_attribute(found, attrib, value);
  trace("cuFuncSetAttribute", result, "hfunc=%s, attrib=%d, value=%d", name_of(found), attrib,
        value);
  return result;
}

#define DRIVER_LAUNCH(name, form)                                                                  \
  CPU_DEVICE_EXPORT CUresult name(                                                                 \
      CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,           \
      unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,                      \
      unsigned int sharedMemBytes, CUstream hStream, void **kernelParams, void **extra) {          \
    Result result = launch(f, {gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},   \
                           sharedMemBytes, hStream, kernelParams, extra, form, false);             \
    trace(#name, result, "f=%p, grid=(%u,%u,%u), block=(%u,%u,%u), sharedMemBytes=%u",             \
          static_cast<void *>(f), gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ,   \
          sharedMemBytes);                                                                         \
    return result;                                                                                 \
  }
DRIVER_LAUNCH(cuLaunchKernel, DefaultStream::Legacy)
DRIVER_LAUNCH(cuLaunchKernel_ptsz, DefaultStream::PerThread)

#define DRIVER_COOPERATIVE_LAUNCH(name, form)                                                      \
  CPU_DEVICE_EXPORT CUresult name(                                                                 \
      CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,           \
      unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,                      \
      unsigned int sharedMemBytes, CUstream hStream, void **kernelParams) {                        \
    Result result = launch(f, {gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},   \
                           sharedMemBytes, hStream, kernelParams, nullptr, form, true);            \
    trace(#name, result, "f=%p, grid=(%u,%u,%u), block=(%u,%u,%u), sharedMemBytes=%u",             \
          static_cast<void *>(f), gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ,   \
          sharedMemBytes);                                                                         \
    return result;                                                                                 \
  }
DRIVER_COOPERATIVE_LAUNCH(cuLaunchCooperativeKernel, DefaultStream::Legacy)
DRIVER_COOPERATIVE_LAUNCH(cuLaunchCooperativeKernel_ptsz, DefaultStream::PerThread)

// Libraries: modules loaded independently of contexts (here, of the one device), whose kernels
// are function handles too. The JIT and library options have no effect, as with
// cuModuleLoadDataEx's.
typedef struct CUlib_st *CUlibrary;
typedef struct CUkern_st *CUkernel;

namespace {

Result check_options(unsigned count, const void *options, void *const *values) {
  return count > 0 && (options == nullptr || values == nullptr) ? CUDA_ERROR_INVALID_VALUE
                                                                : CUDA_SUCCESS;
}

CUmodule module_of(CUlibrary library) { return reinterpret_cast<CUmodule>(library); }

} // namespace

CPU_DEVICE_EXPORT CUresult cuLibraryLoadData(CUlibrary *library, const void *code, void *jitOptions,
                                             void **jitOptionsValues, unsigned int numJitOptions,
                                             void *libraryOptions, void **libraryOptionValues,
                                             unsigned int numLibraryOptions) {
  Result result = check_options(numJitOptions, jitOptions, jitOptionsValues);
  if (result == CUDA_SUCCESS)
    result = check_options(numLibraryOptions, libraryOptions, libraryOptionValues);
  if (result == CUDA_SUCCESS)
    result = load_module(reinterpret_cast<CUmodule *>(library), code, SIZE_MAX, false);
  trace("cuLibraryLoadData", result, "code=%p", code);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLibraryLoadFromFile(CUlibrary *library, const char *fileName,
                                                 void *jitOptions, void **jitOptionsValues,
                                                 unsigned int numJitOptions, void *libraryOptions,
                                                 void **libraryOptionValues,
                                                 unsigned int numLibraryOptions) {
  Result result = check_options(numJitOptions, jitOptions, jitOptionsValues);
  if (result == CUDA_SUCCESS)
    result = check_options(numLibraryOptions, libraryOptions, libraryOptionValues);
  if (result == CUDA_SUCCESS && (library == nullptr || fileName == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file.is_open()) {
      runtime::report("cuLibraryLoadFromFile: cannot open %s", fileName);
      result = CUDA_ERROR_FILE_NOT_FOUND;
    } else {
      std::string contents((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
      result = load_module(reinterpret_cast<CUmodule *>(library), contents.data(), contents.size(),
                           false);
    }
  }
  trace("cuLibraryLoadFromFile", result, "fileName=%s", fileName ? fileName : "(null)");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLibraryUnload(CUlibrary library) {
  Result result = unload(module_of(library), false);
  trace("cuLibraryUnload", result, "library=%p", static_cast<void *>(library));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLibraryGetKernel(CUkernel *pKernel, CUlibrary library,
                                              const char *name) {
  Result result =
      get_function(reinterpret_cast<CUfunction *>(pKernel), module_of(library), name, false);
  trace("cuLibraryGetKernel", result, "name=%s", name ? name : "(null)");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLibraryGetModule(CUmodule *pMod, CUlibrary library) {
  Result result = !initialized()                            ? CUDA_ERROR_NOT_INITIALIZED
                  : pMod == nullptr                         ? CUDA_ERROR_INVALID_VALUE
                  : image_of(module_of(library)) == nullptr ? CUDA_ERROR_INVALID_HANDLE
                                                            : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS)
    *pMod = module_of(library);
  trace("cuLibraryGetModule", result, "library=%p", static_cast<void *>(library));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLibraryGetGlobal(CUdeviceptr *dptr, size_t *bytes, CUlibrary library,
                                              const char *name) {
  Result result = get_global(dptr, bytes, module_of(library), name, false);
  trace("cuLibraryGetGlobal", result, "name=%s", name ? name : "(null)");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuKernelGetFunction(CUfunction *pFunc, CUkernel kernel) {
  FoundFunction found = find(reinterpret_cast<CUfunction>(kernel));
  Result result = found.function == nullptr ? found.result : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS && pFunc == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *pFunc = reinterpret_cast<CUfunction>(kernel);
  trace("cuKernelGetFunction", result, "kernel=%s", name_of(found));
  return result;
}

// A kernel's attributes are asked for a device, with no context current needed.
CPU_DEVICE_EXPORT CUresult cuKernelGetAttribute(int *pi, int attrib, CUkernel kernel,
                                                CUdevice dev) {
  FoundFunction found = find(reinterpret_cast<CUfunction>(kernel), false);
  Result result = found.result == CUDA_SUCCESS && dev != 0 ? CUDA_ERROR_INVALID_DEVICE
                                                           : get_attribute(pi, attrib, found);
  trace("cuKernelGetAttribute", result, "attrib=%d, kernel=%s, dev=%d", attrib, name_of(found),
        dev);
  return result;
}

namespace {
// The CPU device has no L1 cache to divide between shared memory and cache: any valid
// preference (CU_FUNC_CACHE_PREFER_NONE to _EQUAL) is accepted and changes nothing.
Result set_cache_config(const FoundFunction &found, int config) {
  return found.result == CUDA_SUCCESS && (config < 0 || config > 3) ? CUDA_ERROR_INVALID_VALUE
                                                                    : found.result;
}
} // namespace

CPU_DEVICE_EXPORT CUresult cuFuncSetCacheConfig(CUfunction hfunc, int config) {
  FoundFunction found = find(hfunc);
  Result result = set_cache_config(found, config);
  trace("cuFuncSetCacheConfig", result, "hfunc=%s, config=%d", name_of(found), config);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuKernelSetCacheConfig(CUkernel kernel, int config, CUdevice dev) {
  FoundFunction found = find(reinterpret_cast<CUfunction>(kernel), false);
  Result result = found.result == CUDA_SUCCESS && dev != 0 ? CUDA_ERROR_INVALID_DEVICE
                                                           : set_cache_config(found, config);
  trace("cuKernelSetCacheConfig", result, "kernel=%s, config=%d, dev=%d", name_of(found), config,
        dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuKernelSetAttribute(int attrib, int val, CUkernel kernel,
                                                CUdevice dev) {
  FoundFunction found = find(reinterpret_cast<CUfunction>(kernel), false);
  Result result = found.result == CUDA_SUCCESS && dev != 0 ? CUDA_ERROR_INVALID_DEVICE
                                                           : set_attribute(found, attrib, val);
  trace("cuKernelSetAttribute", result, "kernel=%s, attrib=%d, val=%d, dev=%d", name_of(found),
        attrib, val, dev);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuFuncGetName(const char **name, CUfunction hfunc) {
  FoundFunction found = find(hfunc, false);
  Result result = found.function == nullptr ? found.result : CUDA_SUCCESS;
  if (result == CUDA_SUCCESS && name == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *name = found.function->device_name.c_str();
  trace("cuFuncGetName", result, "hfunc=%s", name_of(found));
  return result;
}

#define DRIVER_LAUNCH_EX(name, form)                                                               \
  CPU_DEVICE_EXPORT CUresult name(const LaunchConfig *config, CUfunction f, void **kernelParams,   \
                                  void **extra) {                                                  \
    Result result = config == nullptr ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;                   \
    bool cooperative = false;                                                                      \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(                                                                          \
          runtime::launch_attributes(static_cast<const cudaLaunchAttribute *>(config->attrs),      \
                                     config->numAttrs, &cooperative));                             \
    if (result == CUDA_SUCCESS)                                                                    \
      result = launch(f, {config->gridDimX, config->gridDimY, config->gridDimZ},                   \
                      {config->blockDimX, config->blockDimY, config->blockDimZ},                   \
                      config->sharedMemBytes, static_cast<CUstream>(config->hStream),              \
                      kernelParams, extra, form, cooperative);                                     \
    trace(#name, result, "f=%p", static_cast<void *>(f));                                          \
    return result;                                                                                 \
  }
DRIVER_LAUNCH_EX(cuLaunchKernelEx, DefaultStream::Legacy)
DRIVER_LAUNCH_EX(cuLaunchKernelEx_ptsz, DefaultStream::PerThread)

// How many blocks of a function one multiprocessor holds at once, by the occupancy model.
CPU_DEVICE_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int *numBlocks, CUfunction func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
  FoundFunction found = find(func);
  Result result = found.result;
  if (result == CUDA_SUCCESS &&
      (numBlocks == nullptr || blockSize <= 0 || (flags & ~kOccupancyDisableCachingOverride) != 0))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    const exec::Kernel &kernel = *found.kernel;
    // A block the function cannot be launched with never resides anywhere.
    if (uint64_t(blockSize) > kernel.max_threads_per_block ||
        dynamicSMemSize > runtime::dynamic_shared_limit(*found.function, kernel))
      *numBlocks = 0;
    else
      *numBlocks = runtime::resident_blocks(runtime::demand_of(kernel, blockSize, dynamicSMemSize));
  }
  trace("cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", result,
        "func=%s, blockSize=%d, dynamicSMemSize=%zu, flags=%#x", name_of(found), blockSize,
        dynamicSMemSize, flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks,
                                                                       CUfunction func,
                                                                       int blockSize,
                                                                       size_t dynamicSMemSize) {
  return cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize,
                                                              dynamicSMemSize, 0);
}
