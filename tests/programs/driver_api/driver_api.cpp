// A program on the driver API alone, built as users build one (the host compiler, -lcuda against
// the toolkit's stub): it loads PTX that nvcc -ptx wrote, at run time, and launches from it.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cuda.h>
#include <cudaProfiler.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "program.h"

using checks::expect;
using checks::expect_result;

namespace {

constexpr int kElements = 250, kBlock = 64, kBlocks = (kElements + kBlock - 1) / kBlock;

// Initialises the driver and makes the primary context current.
CUcontext start() {
  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  CUdevice device = -1;
  expect_result(cuDeviceGet(&device, 0), CUDA_SUCCESS, "cuDeviceGet");
  CUcontext context = nullptr;
  expect_result(cuDevicePrimaryCtxRetain(&context, device), CUDA_SUCCESS,
                "cuDevicePrimaryCtxRetain");
  expect_result(cuCtxSetCurrent(context), CUDA_SUCCESS, "cuCtxSetCurrent");
  return context;
}

std::vector<float> inputs() {
  std::vector<float> in(kElements);
  for (int i = 0; i < kElements; ++i)
    in[i] = 0.5f * i - 7;
  return in;
}

// Copies scale_add's result back and compares it with the host's, and the block count.
void check_scale_add(CUmodule module, CUdeviceptr out, float a, unsigned launches_expected) {
  std::vector<float> result(kElements), in = inputs();
  expect_result(cuMemcpyDtoH(result.data(), out, kElements * sizeof(float)), CUDA_SUCCESS,
                "cuMemcpyDtoH");
  int wrong = 0;
  for (int i = 0; i < kElements; ++i)
    wrong += result[i] != a * in[i] + static_cast<float>(i);
  expect(wrong == 0, "scale_add's results are a * in[i] + i");
  CUdeviceptr launches = 0;
  size_t bytes = 0;
  expect_result(cuModuleGetGlobal(&launches, &bytes, module, "launches"), CUDA_SUCCESS,
                "cuModuleGetGlobal");
  expect(bytes == sizeof(unsigned), "the global's size is its type's");
  unsigned count = 0;
  expect_result(cuMemcpyDtoH(&count, launches, sizeof count), CUDA_SUCCESS, "reading the global");
  expect(count == launches_expected, "every block of every launch counted itself");
}

struct Buffers {
  CUdeviceptr in = 0, out = 0;
};
Buffers make_buffers() {
  Buffers b;
  std::vector<float> in = inputs();
  expect_result(cuMemAlloc(&b.in, kElements * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc in");
  expect_result(cuMemAlloc(&b.out, kElements * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc out");
  expect_result(cuMemcpyHtoD(b.in, in.data(), kElements * sizeof(float)), CUDA_SUCCESS,
                "cuMemcpyHtoD");
  return b;
}
void free_buffers(Buffers b) {
  expect_result(cuMemFree(b.in), CUDA_SUCCESS, "cuMemFree in");
  expect_result(cuMemFree(b.out), CUDA_SUCCESS, "cuMemFree out");
}

CUfunction function(CUmodule module, const char *name) {
  CUfunction f = nullptr;
  expect_result(cuModuleGetFunction(&f, module, name), CUDA_SUCCESS, "cuModuleGetFunction");
  return f;
}

// cuModuleLoad of the PTX file, kernelParams, and the module's global read back.
void kernel_params(const char *ptx_file) {
  CUcontext context = start();
  CUmodule module = nullptr;
  expect_result(cuModuleLoad(&module, ptx_file), CUDA_SUCCESS, "cuModuleLoad");
  CUfunction scale_add = function(module, "scale_add");
  Buffers b = make_buffers();
  float a = 3;
  int n = kElements;
  void *params[] = {&b.out, &b.in, &a, &n};
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, nullptr, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel");
  expect_result(cuCtxSynchronize(), CUDA_SUCCESS, "cuCtxSynchronize");
  check_scale_add(module, b.out, a, kBlocks);
  // A second launch with other arguments: the parameters were copied at launch.
  a = -2;
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, nullptr, params, nullptr),
                CUDA_SUCCESS, "second cuLaunchKernel");
  check_scale_add(module, b.out, -2, 2 * kBlocks);
  void *missing_argument[] = {&b.out, &b.in, &a, nullptr};
  expect_result(cuLaunchKernel(scale_add, 1, 1, 1, 1, 1, 1, 0, nullptr, missing_argument, nullptr),
                CUDA_ERROR_INVALID_VALUE, "a launch with a null argument pointer");
  expect_result(cuLaunchKernel(scale_add, 1, 1, 1, 2048, 1, 1, 0, nullptr, params, nullptr),
                CUDA_ERROR_INVALID_VALUE, "a block larger than the device allows");
  CUfunction bounded = function(module, "bounded");
  int const_bytes = -1;
  expect_result(cuFuncGetAttribute(&const_bytes, CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES, bounded),
                CUDA_SUCCESS, "cuFuncGetAttribute of the constant memory");
  expect(const_bytes == 16, "the module's constant memory");
  void *bounded_params[] = {&b.out};
  expect_result(cuLaunchKernel(bounded, 1, 1, 1, 64, 1, 1, 0, nullptr, bounded_params, nullptr),
                CUDA_SUCCESS, "a block within the kernel's launch bounds");
  expect_result(cuLaunchKernel(bounded, 1, 1, 1, 65, 1, 1, 0, nullptr, bounded_params, nullptr),
                CUDA_ERROR_INVALID_VALUE, "a block beyond the kernel's launch bounds");
  expect_result(cuCtxSynchronize(), CUDA_SUCCESS, "cuCtxSynchronize");
  free_buffers(b);
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");
  expect_result(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS, "cuDevicePrimaryCtxRelease");
  (void)context;
}

// The `extra` buffer, laid out by the caller at each parameter's alignment.
void extra(const char *ptx_file) {
  start();
  CUmodule module = nullptr;
  expect_result(cuModuleLoad(&module, ptx_file), CUDA_SUCCESS, "cuModuleLoad");
  CUfunction scale_add = function(module, "scale_add");
  Buffers b = make_buffers();
  struct {
    CUdeviceptr out, in;
    float a;
    int n;
  } block = {b.out, b.in, 1.5f, kElements};
  size_t size = sizeof block;
  void *config[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &block, CU_LAUNCH_PARAM_BUFFER_SIZE, &size,
                    CU_LAUNCH_PARAM_END};
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, nullptr, nullptr, config),
                CUDA_SUCCESS, "cuLaunchKernel with extra");
  expect_result(cuCtxSynchronize(), CUDA_SUCCESS, "cuCtxSynchronize");
  check_scale_add(module, b.out, 1.5f, kBlocks);

  // Parameters of four sizes, at offsets 0, 8, 16 and 24.
  CUfunction mixed = function(module, "mixed_parameters");
  CUdeviceptr out = 0;
  expect_result(cuMemAlloc(&out, 3 * sizeof(long long)), CUDA_SUCCESS, "cuMemAlloc");
  unsigned char mixed_block[32] = {};
  const char c = -5;
  const double d = 2.75;
  const short s = -1234;
  std::memcpy(mixed_block + 0, &c, sizeof c);
  std::memcpy(mixed_block + 8, &d, sizeof d);
  std::memcpy(mixed_block + 16, &s, sizeof s);
  std::memcpy(mixed_block + 24, &out, sizeof out);
  size_t mixed_size = sizeof mixed_block;
  void *mixed_config[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, mixed_block, CU_LAUNCH_PARAM_BUFFER_SIZE,
                          &mixed_size, CU_LAUNCH_PARAM_END};
  expect_result(cuLaunchKernel(mixed, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, mixed_config),
                CUDA_SUCCESS, "cuLaunchKernel of mixed parameters");
  long long values[3] = {};
  expect_result(cuMemcpyDtoH(values, out, sizeof values), CUDA_SUCCESS, "cuMemcpyDtoH");
  expect(values[0] == -5 && values[1] == 11 && values[2] == -1234,
         "each parameter arrives from its offset in the buffer");

  // A buffer shorter than the parameters, and both forms at once, are refused.
  size_t short_size = 24;
  void *short_config[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, mixed_block, CU_LAUNCH_PARAM_BUFFER_SIZE,
                          &short_size, CU_LAUNCH_PARAM_END};
  expect_result(cuLaunchKernel(mixed, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, short_config),
                CUDA_ERROR_INVALID_VALUE, "a buffer shorter than the parameters");
  void *no_size[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, mixed_block, CU_LAUNCH_PARAM_END};
  expect_result(cuLaunchKernel(mixed, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, no_size),
                CUDA_ERROR_INVALID_VALUE, "a buffer without its size");
  void *params[] = {&b.out, &b.in, &block.a, &block.n};
  expect_result(cuLaunchKernel(scale_add, 1, 1, 1, 1, 1, 1, 0, nullptr, params, config),
                CUDA_ERROR_INVALID_VALUE, "kernelParams and extra together");
  expect_result(cuMemFree(out), CUDA_SUCCESS, "cuMemFree");
  free_buffers(b);
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");
}

// Modules from PTX text in memory; what is not in them; their functions' attributes.
void module_data(const char *ptx_file) {
  start();
  const std::string ptx = checks::read_file(ptx_file);
  CUmodule module = nullptr, again = nullptr;
  expect_result(cuModuleLoadData(&module, ptx.c_str()), CUDA_SUCCESS, "cuModuleLoadData");
  CUjit_option options[] = {CU_JIT_OPTIMIZATION_LEVEL};
  void *values[] = {reinterpret_cast<void *>(uintptr_t{3})};
  expect_result(cuModuleLoadDataEx(&again, ptx.c_str(), 1, options, values), CUDA_SUCCESS,
                "cuModuleLoadDataEx");
  expect(module != again, "two loads are two modules");

  CUfunction f = nullptr, f_again = nullptr;
  expect_result(cuModuleGetFunction(&f, module, "scale_add"), CUDA_SUCCESS, "cuModuleGetFunction");
  expect_result(cuModuleGetFunction(&f_again, module, "scale_add"), CUDA_SUCCESS,
                "cuModuleGetFunction again");
  expect(f == f_again, "one function, one handle");
  CUfunction missing = nullptr;
  expect_result(cuModuleGetFunction(&missing, module, "no_such_kernel"), CUDA_ERROR_NOT_FOUND,
                "cuModuleGetFunction of a name the module lacks");
  CUdeviceptr address = 0;
  expect_result(cuModuleGetGlobal(&address, nullptr, module, "no_such_variable"),
                CUDA_ERROR_NOT_FOUND, "cuModuleGetGlobal of a name the module lacks");

  int value = -1;
  expect_result(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, f),
                CUDA_SUCCESS, "cuFuncGetAttribute");
  expect(value == 1024, "scale_add may have blocks of 1,024 threads");
  expect_result(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_PTX_VERSION, f), CUDA_SUCCESS,
                "cuFuncGetAttribute PTX version");
  expect(value == EXPECTED_PTX_ARCH, "the PTX version is the architecture nvcc -ptx wrote for");
  expect_result(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, f), CUDA_SUCCESS,
                "cuFuncGetAttribute shared size");
  expect(value == 0, "scale_add has no shared memory");
  expect_result(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 64 * 1024),
                CUDA_SUCCESS, "cuFuncSetAttribute");
  expect_result(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, f),
                CUDA_SUCCESS, "cuFuncGetAttribute dynamic shared size");
  expect(value == 64 * 1024, "the dynamic shared memory limit reads back");

  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");
  expect_result(cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE, "cuModuleUnload twice");
  expect_result(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
                CUDA_ERROR_INVALID_HANDLE, "a launch of an unloaded module's function");
  expect_result(cuModuleUnload(again), CUDA_SUCCESS, "cuModuleUnload of the second");

  CUmodule bad = nullptr;
  expect_result(cuModuleLoadData(&bad, ".version 8.0\n.target sm_80\nthis is not PTX"),
                CUDA_ERROR_INVALID_PTX, "cuModuleLoadData of text that does not parse");
  expect_result(cuModuleLoad(&bad, "/nonexistent/module.ptx"), CUDA_ERROR_FILE_NOT_FOUND,
                "cuModuleLoad of a missing file");

  // Files that begin like a fat binary but are not one.
  struct BadFile {
    const char *what;
    std::string contents;
    CUresult expected;
  };
  const BadFile files[] = {
      {"a truncated fat binary container", std::string("\x50\xed\x55\xba\x01\x00", 6),
       CUDA_ERROR_INVALID_IMAGE},
      {"a container whose entries run past the file",
       std::string("\x50\xed\x55\xba\x01\x00\x10\x00\xff\xff\x00\x00\x00\x00\x00\x00", 16),
       CUDA_ERROR_INVALID_IMAGE},
      {"a fat binary wrapper, whose pointers mean nothing in a file",
       std::string("\xb1\x43\x62\x46\x01\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00", 16),
       CUDA_ERROR_INVALID_IMAGE},
      {"an empty file", "", CUDA_ERROR_INVALID_IMAGE},
      {"a file of blanks", " \n\t\n", CUDA_ERROR_INVALID_IMAGE},
  };
  const std::string path = std::string(ptx_file) + ".bad";
  for (const BadFile &file : files) {
    std::ofstream(path, std::ios::binary) << file.contents;
    expect_result(cuModuleLoad(&bad, path.c_str()), file.expected, file.what);
  }
  std::remove(path.c_str());
}

// The primary context, contexts of one's own, and each thread's stack of them.
void contexts(const char *) {
  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  CUcontext current = reinterpret_cast<CUcontext>(1);
  expect_result(cuCtxGetCurrent(&current), CUDA_SUCCESS, "cuCtxGetCurrent");
  expect(current == nullptr, "no context is current before one is made current");
  CUdeviceptr pointer = 0;
  expect_result(cuMemAlloc(&pointer, 16), CUDA_ERROR_INVALID_CONTEXT,
                "cuMemAlloc without a current context");

  unsigned flags = 1;
  int active = 1;
  expect_result(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS,
                "cuDevicePrimaryCtxGetState");
  expect(flags == 0 && active == 0, "the primary context starts inactive");
  CUcontext primary = nullptr, primary_again = nullptr;
  expect_result(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS, "cuDevicePrimaryCtxRetain");
  expect_result(cuDevicePrimaryCtxRetain(&primary_again, 0), CUDA_SUCCESS, "retain again");
  expect(primary == primary_again, "the device has one primary context");
  expect_result(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS, "GetState");
  expect(active == 1, "a retained primary context is active");
  expect_result(cuDevicePrimaryCtxSetFlags(0, CU_CTX_SCHED_BLOCKING_SYNC), CUDA_SUCCESS,
                "cuDevicePrimaryCtxSetFlags");
  expect_result(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS, "GetState");
  expect(flags == CU_CTX_SCHED_BLOCKING_SYNC, "the primary context's flags read back");

  CUcontext own = nullptr;
  expect_result(cuCtxCreate(&own, nullptr, 0, 0), CUDA_SUCCESS, "cuCtxCreate");
  expect(own != nullptr && own != primary, "a created context is a context of its own");
  expect_result(cuCtxGetCurrent(&current), CUDA_SUCCESS, "cuCtxGetCurrent");
  expect(current == own, "a created context becomes current");
  expect_result(cuCtxPushCurrent(primary), CUDA_SUCCESS, "cuCtxPushCurrent");
  expect_result(cuMemAlloc(&pointer, 16), CUDA_SUCCESS, "cuMemAlloc in the primary context");
  CUcontext popped = nullptr;
  expect_result(cuCtxPopCurrent(&popped), CUDA_SUCCESS, "cuCtxPopCurrent");
  expect(popped == primary, "popping gives back the innermost context");
  expect_result(cuCtxGetCurrent(&current), CUDA_SUCCESS, "cuCtxGetCurrent");
  expect(current == own, "the context beneath is current again");
  expect_result(cuMemFree(pointer), CUDA_SUCCESS, "cuMemFree from another context of the device");

  // A stream belongs to the context it was made in; the default stream to the current one.
  CUstream own_stream = nullptr;
  expect_result(cuStreamCreate(&own_stream, CU_STREAM_DEFAULT), CUDA_SUCCESS, "cuStreamCreate");
  expect_result(cuCtxPushCurrent(primary), CUDA_SUCCESS, "cuCtxPushCurrent");
  CUcontext of_stream = nullptr;
  expect_result(cuStreamGetCtx(own_stream, &of_stream), CUDA_SUCCESS, "cuStreamGetCtx");
  expect(of_stream == own, "a stream's context is the one it was made in");
  expect_result(cuStreamGetCtx(nullptr, &of_stream), CUDA_SUCCESS,
                "cuStreamGetCtx of the default stream");
  expect(of_stream == primary, "the default stream's context is the current one");
  CUgreenCtx green = reinterpret_cast<CUgreenCtx>(1);
  expect_result(cuStreamGetCtx_v2(CU_STREAM_PER_THREAD, &of_stream, &green), CUDA_SUCCESS,
                "cuStreamGetCtx_v2 of the per-thread stream");
  expect(of_stream == primary && green == nullptr, "no green context");
  expect_result(cuStreamGetCtx(own_stream, nullptr), CUDA_ERROR_INVALID_VALUE,
                "cuStreamGetCtx with nowhere to answer");
  expect_result(cuCtxPopCurrent(&popped), CUDA_SUCCESS, "cuCtxPopCurrent");
  expect_result(cuStreamDestroy(own_stream), CUDA_SUCCESS, "cuStreamDestroy");
  expect_result(cuStreamGetCtx(own_stream, &of_stream), CUDA_ERROR_INVALID_HANDLE,
                "cuStreamGetCtx of a destroyed stream");

  // Another thread has a stack of its own, empty at first.
  std::thread([&] {
    CUcontext seen = reinterpret_cast<CUcontext>(1);
    expect_result(cuCtxGetCurrent(&seen), CUDA_SUCCESS, "cuCtxGetCurrent on another thread");
    expect(seen == nullptr, "a new thread has no current context");
    expect_result(cuCtxSetCurrent(own), CUDA_SUCCESS, "cuCtxSetCurrent on another thread");
    expect_result(cuCtxSynchronize(), CUDA_SUCCESS, "cuCtxSynchronize on another thread");
  }).join();

  expect_result(cuCtxDestroy(own), CUDA_SUCCESS, "cuCtxDestroy");
  expect_result(cuCtxGetCurrent(&current), CUDA_SUCCESS, "cuCtxGetCurrent");
  expect(current == nullptr, "a destroyed context is no longer current");
  expect_result(cuCtxDestroy(own), CUDA_ERROR_INVALID_CONTEXT, "cuCtxDestroy twice");
  expect_result(cuCtxPushCurrent(own), CUDA_ERROR_INVALID_CONTEXT, "pushing a destroyed context");
  expect_result(cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT, "popping an empty stack");

  // Device-wide settings, made in any context.
  expect_result(cuCtxPushCurrent(primary), CUDA_SUCCESS, "cuCtxPushCurrent");
  size_t limit = 0;
  expect_result(cuCtxSetLimit(CU_LIMIT_MALLOC_HEAP_SIZE, 1 << 20), CUDA_SUCCESS, "cuCtxSetLimit");
  expect_result(cuCtxGetLimit(&limit, CU_LIMIT_MALLOC_HEAP_SIZE), CUDA_SUCCESS, "cuCtxGetLimit");
  expect(limit == 1 << 20, "the heap limit reads back");
  expect_result(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, size_t(1) << 40), CUDA_ERROR_INVALID_VALUE,
                "a stack larger than a thread may have");
  expect_result(cuCtxGetLimit(&limit, CU_LIMIT_DEV_RUNTIME_PENDING_LAUNCH_COUNT), CUDA_SUCCESS,
                "a limit of the device runtime");
  expect(limit == 2048, "the device runtime's pending launches are 2,048 at first");
  expect_result(cuCtxGetLimit(&limit, CUlimit(7)), CUDA_ERROR_UNSUPPORTED_LIMIT,
                "a limit the device has not");
  CUfunc_cache cache = CU_FUNC_CACHE_PREFER_NONE;
  expect_result(cuCtxSetCacheConfig(CU_FUNC_CACHE_PREFER_SHARED), CUDA_SUCCESS,
                "cuCtxSetCacheConfig");
  expect_result(cuCtxGetCacheConfig(&cache), CUDA_SUCCESS, "cuCtxGetCacheConfig");
  expect(cache == CU_FUNC_CACHE_PREFER_SHARED, "the cache preference reads back");
  int least = 1, greatest = 1;
  expect_result(cuCtxGetStreamPriorityRange(&least, &greatest), CUDA_SUCCESS,
                "cuCtxGetStreamPriorityRange");
  expect(least == 0 && greatest < 0, "priorities run from 0 down");
  expect_result(cuCtxPopCurrent(&popped), CUDA_SUCCESS, "cuCtxPopCurrent");

  expect_result(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS, "cuDevicePrimaryCtxRelease");
  expect_result(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS, "the second release");
  expect_result(cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT,
                "a release without a retain");
  expect_result(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS, "GetState");
  expect(active == 0, "a primary context released as often as retained is inactive");
}

// Device queries with the runtime's numbering of attributes.
void device(const char *) {
  int count = -1;
  expect_result(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED,
                "cuDeviceGetCount before cuInit");
  int version = 0;
  expect_result(cuDriverGetVersion(&version), CUDA_SUCCESS, "cuDriverGetVersion before cuInit");
  expect(version >= CUDA_VERSION, "the driver is as new as the toolkit");
  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  expect_result(cuDeviceGetCount(&count), CUDA_SUCCESS, "cuDeviceGetCount");
  expect(count == 1, "one device");
  CUdevice device = -1;
  expect_result(cuDeviceGet(&device, 1), CUDA_ERROR_INVALID_DEVICE, "cuDeviceGet(1)");
  char name[256] = {};
  expect_result(cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS, "cuDeviceGetName");
  expect(std::strstr(name, "CPU") != nullptr, "the device's name says what it is");
  size_t bytes = 0;
  expect_result(cuDeviceTotalMem(&bytes, 0), CUDA_SUCCESS, "cuDeviceTotalMem");
  expect(bytes > 0, "the device has memory");
  int value = 0;
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0),
                CUDA_SUCCESS, "cuDeviceGetAttribute");
  expect(value == 1024, "1,024 threads a block");
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0), CUDA_SUCCESS,
                "warp size");
  expect(value == 32, "warps of 32");
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0),
                CUDA_SUCCESS, "compute capability");
  expect(value == 8, "compute capability 8");
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY, 0), CUDA_SUCCESS,
                "managed memory");
  expect(value == 1, "managed memory, which cuMemAllocManaged provides");
  expect_result(cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(100000), 0),
                CUDA_ERROR_INVALID_VALUE, "an attribute that does not exist");
  // Every attribute cuda.h defines answers (its codes run from 1 to CU_DEVICE_ATTRIBUTE_MAX),
  // the driver-only ones included; a part the CPU device lacks reads 0.
  for (int attribute = 1; attribute < CU_DEVICE_ATTRIBUTE_MAX; ++attribute) {
    value = -2;
    const std::string what = "attribute " + std::to_string(attribute);
    expect_result(cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(attribute), 0),
                  CUDA_SUCCESS, what.c_str());
    expect(value != -2, what.c_str());
  }
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX, 0), CUDA_ERROR_INVALID_VALUE,
                "CU_DEVICE_ATTRIBUTE_MAX, past the last attribute");
  expect_result(
      cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, 0),
      CUDA_SUCCESS, "virtual memory management");
  expect(value == 0, "no virtual memory management (cuMemCreate and cuMemMap are absent)");
  expect_result(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_CAN_TEX2D_GATHER, 0),
                CUDA_SUCCESS, "2D texture gather");
  expect(value == 1, "tld4 gathers from 2D textures");
}

// Allocations of each kind, sets of 8, 16 and 32 bits, copies in every direction, pointer
// queries.
void memory(const char *) {
  start();
  CUdeviceptr device = 0;
  expect_result(cuMemAlloc(&device, 0), CUDA_ERROR_INVALID_VALUE, "cuMemAlloc of 0 bytes");
  expect_result(cuMemAlloc(&device, 64), CUDA_SUCCESS, "cuMemAlloc");
  unsigned char bytes[64];
  expect_result(cuMemsetD8(device, 0xab, 64), CUDA_SUCCESS, "cuMemsetD8");
  expect_result(cuMemsetD16(device + 2, 0x1234, 3), CUDA_SUCCESS, "cuMemsetD16");
  expect_result(cuMemsetD32(device + 16, 0xdeadbeef, 2), CUDA_SUCCESS, "cuMemsetD32");
  expect_result(cuMemcpyDtoH(bytes, device, 64), CUDA_SUCCESS, "cuMemcpyDtoH");
  const unsigned char expected_head[] = {0xab, 0xab, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xab};
  expect(std::memcmp(bytes, expected_head, sizeof expected_head) == 0,
         "cuMemsetD16 writes its pattern, little-endian, and no more");
  const unsigned char expected_words[] = {0xef, 0xbe, 0xad, 0xde, 0xef, 0xbe, 0xad, 0xde, 0xab};
  expect(std::memcmp(bytes + 16, expected_words, sizeof expected_words) == 0,
         "cuMemsetD32 writes its pattern");
  expect_result(cuMemsetD32(device + 2, 1, 1), CUDA_ERROR_INVALID_VALUE,
                "cuMemsetD32 at an address not a multiple of 4");
  expect_result(cuMemsetD16(device + 60, 0x0102, 4), CUDA_ERROR_INVALID_VALUE,
                "cuMemsetD16 past the allocation's end");

  CUdeviceptr copy = 0;
  expect_result(cuMemAlloc(&copy, 64), CUDA_SUCCESS, "cuMemAlloc");
  expect_result(cuMemcpyDtoD(copy, device, 64), CUDA_SUCCESS, "cuMemcpyDtoD");
  unsigned char copied[64];
  expect_result(cuMemcpy(reinterpret_cast<CUdeviceptr>(copied), copy, 64), CUDA_SUCCESS,
                "cuMemcpy, by unified addressing");
  expect(std::memcmp(bytes, copied, 64) == 0, "device to device, then to the host");
  expect_result(cuMemcpyHtoD(device + 32, bytes, 64), CUDA_ERROR_INVALID_VALUE,
                "cuMemcpyHtoD past the allocation's end");

  void *host = nullptr;
  expect_result(cuMemAllocHost(&host, 4096), CUDA_SUCCESS, "cuMemAllocHost");
  std::memset(host, 7, 4096);
  CUdeviceptr managed = 0;
  expect_result(cuMemAllocManaged(&managed, 256, CU_MEM_ATTACH_GLOBAL), CUDA_SUCCESS,
                "cuMemAllocManaged");
  reinterpret_cast<int *>(managed)[3] = 42; // the host reaches managed memory directly
  expect_result(cuMemAllocManaged(&managed, 256, 0), CUDA_ERROR_INVALID_VALUE,
                "cuMemAllocManaged without an attach flag");

  unsigned type = 0;
  expect_result(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, device + 5),
                CUDA_SUCCESS, "memory type of device memory");
  expect(type == CU_MEMORYTYPE_DEVICE, "device memory is device memory");
  expect_result(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                      reinterpret_cast<CUdeviceptr>(host)),
                CUDA_SUCCESS, "memory type of page-locked host memory");
  expect(type == CU_MEMORYTYPE_HOST, "cuMemAllocHost's memory is host memory");
  unsigned is_managed = 0;
  expect_result(cuPointerGetAttribute(&is_managed, CU_POINTER_ATTRIBUTE_IS_MANAGED, managed),
                CUDA_SUCCESS, "is managed");
  expect(is_managed == 1, "managed memory says so");
  CUdeviceptr start_address = 0;
  size_t size = 0;
  expect_result(
      cuPointerGetAttribute(&start_address, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, device + 5),
      CUDA_SUCCESS, "range start");
  expect_result(cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, device + 5),
                CUDA_SUCCESS, "range size");
  expect(start_address == device && size == 64, "the allocation holding a pointer");
  int on_stack = 0;
  expect_result(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                      reinterpret_cast<CUdeviceptr>(&on_stack)),
                CUDA_ERROR_INVALID_VALUE, "a pointer the device does not know");

  size_t free_bytes = 0, total_bytes = 0;
  expect_result(cuMemGetInfo(&free_bytes, &total_bytes), CUDA_SUCCESS, "cuMemGetInfo");
  expect(total_bytes > 0 && free_bytes <= total_bytes, "free memory is part of the total");

  // Registered host memory: page-locked, its own device pointer, a launch may use it.
  std::vector<int> pageable(1024, 5);
  expect_result(cuMemHostRegister(pageable.data(), pageable.size() * sizeof(int),
                                  CU_MEMHOSTREGISTER_DEVICEMAP),
                CUDA_SUCCESS, "cuMemHostRegister");
  expect_result(cuMemHostRegister(pageable.data() + 8, 64, 0),
                CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED, "registering part of it again");
  expect_result(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                      reinterpret_cast<CUdeviceptr>(pageable.data() + 3)),
                CUDA_SUCCESS, "memory type of registered memory");
  expect(type == CU_MEMORYTYPE_HOST, "registered memory is host memory");
  CUdeviceptr registered = 0;
  expect_result(cuMemHostGetDevicePointer(&registered, pageable.data(), 0), CUDA_SUCCESS,
                "cuMemHostGetDevicePointer of registered memory");
  expect(registered == reinterpret_cast<CUdeviceptr>(pageable.data()),
         "registered memory is its own device pointer");
  expect_result(cuMemsetD32(registered + 4, 9, 2), CUDA_SUCCESS, "cuMemsetD32 of registered memory");
  expect(pageable[0] == 5 && pageable[1] == 9 && pageable[2] == 9 && pageable[3] == 5,
         "the set reaches the host's memory");
  expect_result(cuMemHostUnregister(pageable.data() + 1), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED,
                "cuMemHostUnregister inside the range");
  expect_result(cuMemHostUnregister(host), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED,
                "cuMemHostUnregister of page-locked memory");
  expect_result(cuMemHostUnregister(pageable.data()), CUDA_SUCCESS, "cuMemHostUnregister");
  expect_result(cuMemHostUnregister(pageable.data()), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED,
                "cuMemHostUnregister twice");
  expect_result(cuMemHostRegister(nullptr, 64, 0), CUDA_ERROR_INVALID_VALUE,
                "cuMemHostRegister of no memory");
  expect_result(cuMemHostRegister(pageable.data(), 64, 0x40), CUDA_ERROR_INVALID_VALUE,
                "cuMemHostRegister with an unknown flag");
  expect_result(cuMemHostRegister(pageable.data(), 64, CU_MEMHOSTREGISTER_IOMEMORY),
                CUDA_ERROR_NOT_SUPPORTED, "cuMemHostRegister of I/O memory");
  expect_result(cuMemHostRegister(pageable.data(), 64, 0), CUDA_SUCCESS,
                "cuMemHostRegister again after unregistering");
  expect_result(cuMemHostUnregister(pageable.data()), CUDA_SUCCESS, "cuMemHostUnregister");

  expect_result(cuMemFree(device + 1), CUDA_ERROR_INVALID_VALUE, "cuMemFree inside an allocation");
  expect_result(cuMemFree(reinterpret_cast<CUdeviceptr>(host)), CUDA_ERROR_INVALID_VALUE,
                "cuMemFree of host memory");
  expect_result(cuMemFreeHost(reinterpret_cast<void *>(device)), CUDA_ERROR_INVALID_VALUE,
                "cuMemFreeHost of device memory");
  expect_result(cuMemFree(device), CUDA_SUCCESS, "cuMemFree");
  expect_result(cuMemFree(device), CUDA_ERROR_INVALID_VALUE, "cuMemFree twice");
  expect_result(cuMemFree(copy), CUDA_SUCCESS, "cuMemFree");
  expect_result(cuMemFree(managed), CUDA_SUCCESS, "cuMemFree of managed memory");
  expect_result(cuMemFreeHost(host), CUDA_SUCCESS, "cuMemFreeHost");
}

// Pitched allocations, 2D copies between host, device and unified memory, and 2D sets.
void pitched(const char *) {
  start();
  constexpr size_t kWidth = 40, kHeight = 6; // bytes a row, rows
  CUdeviceptr device = 0;
  size_t pitch = 0;
  expect_result(cuMemAllocPitch(&device, &pitch, kWidth, kHeight, 4), CUDA_SUCCESS,
                "cuMemAllocPitch");
  expect(pitch >= kWidth && pitch % 512 == 0, "rows start at multiples of 512 bytes");
  expect_result(cuMemAllocPitch(&device, &pitch, kWidth, kHeight, 3), CUDA_ERROR_INVALID_VALUE,
                "cuMemAllocPitch with an element size of 3");
  expect_result(cuMemAllocPitch(&device, &pitch, kWidth, kHeight, 4), CUDA_SUCCESS,
                "cuMemAllocPitch");
  expect_result(cuMemsetD8(device, 0, pitch * kHeight), CUDA_SUCCESS, "cuMemsetD8");

  unsigned char host[kHeight][kWidth];
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t x = 0; x < kWidth; ++x)
      host[y][x] = static_cast<unsigned char>(y * kWidth + x);
  CUDA_MEMCPY2D up{};
  up.srcMemoryType = CU_MEMORYTYPE_HOST;
  up.srcHost = host;
  up.srcPitch = kWidth;
  up.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  up.dstDevice = device;
  up.dstPitch = pitch;
  up.WidthInBytes = kWidth;
  up.Height = kHeight;
  expect_result(cuMemcpy2D(&up), CUDA_SUCCESS, "cuMemcpy2D host to device");
  // A 2 x 3 rectangle of 32-bit words, from the second row and the eighth byte.
  expect_result(cuMemsetD2D32(device + pitch + 8, pitch, 0xa1b2c3d4u, 2, 3), CUDA_SUCCESS,
                "cuMemsetD2D32");
  expect_result(cuMemsetD2D16(device + 1, pitch, 0x1234, 2, 2), CUDA_ERROR_INVALID_VALUE,
                "cuMemsetD2D16 at an odd address");
  expect_result(cuMemsetD2D8(device, kWidth - 1, 0, kWidth, 2), CUDA_ERROR_INVALID_VALUE,
                "cuMemsetD2D8 of rows wider than their pitch");

  unsigned char back[kHeight][kWidth] = {};
  CUDA_MEMCPY2D down{};
  down.srcMemoryType = CU_MEMORYTYPE_UNIFIED; // says where it is by its address
  down.srcDevice = device;
  down.srcPitch = pitch;
  down.dstMemoryType = CU_MEMORYTYPE_HOST;
  down.dstHost = back;
  down.dstPitch = kWidth;
  down.WidthInBytes = kWidth;
  down.Height = kHeight;
  CUstream stream = nullptr;
  expect_result(cuStreamCreate(&stream, 0), CUDA_SUCCESS, "cuStreamCreate");
  expect_result(cuMemcpy2DAsync(&down, stream), CUDA_SUCCESS, "cuMemcpy2DAsync device to host");
  expect_result(cuStreamSynchronize(stream), CUDA_SUCCESS, "cuStreamSynchronize");
  int wrong = 0;
  const unsigned char word[4] = {0xd4, 0xc3, 0xb2, 0xa1};
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t x = 0; x < kWidth; ++x) {
      const bool in_set = y >= 1 && y < 4 && x >= 8 && x < 16;
      wrong += back[y][x] != (in_set ? word[(x - 8) % 4] : host[y][x]);
    }
  expect(wrong == 0, "the rows came back, with the set rectangle and nothing else changed");

  // Part of a row, from an offset on both sides.
  unsigned char part[2][4] = {};
  CUDA_MEMCPY2D offset{};
  offset.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  offset.srcDevice = device;
  offset.srcXInBytes = 20;
  offset.srcY = 4;
  offset.srcPitch = pitch;
  offset.dstMemoryType = CU_MEMORYTYPE_HOST;
  offset.dstHost = part;
  offset.dstPitch = 4;
  offset.WidthInBytes = 4;
  offset.Height = 2;
  expect_result(cuMemcpy2D(&offset), CUDA_SUCCESS, "cuMemcpy2D from an offset");
  expect(part[0][0] == host[4][20] && part[1][3] == host[5][23], "the rectangle at the offset");
  offset.srcY = kHeight; // past the allocation's last row
  expect_result(cuMemcpy2D(&offset), CUDA_ERROR_INVALID_VALUE, "cuMemcpy2D past the allocation");
  offset.srcY = 0;
  offset.dstPitch = 3; // narrower than a row
  expect_result(cuMemcpy2D(&offset), CUDA_ERROR_INVALID_VALUE, "cuMemcpy2D pitch below width");

  expect_result(cuStreamDestroy(stream), CUDA_SUCCESS, "cuStreamDestroy");
  expect_result(cuMemFree(device), CUDA_SUCCESS, "cuMemFree");
}

// Work on a stream of the program's own, timed by events.
void streams_events(const char *ptx_file) {
  start();
  CUmodule module = nullptr;
  expect_result(cuModuleLoad(&module, ptx_file), CUDA_SUCCESS, "cuModuleLoad");
  CUfunction scale_add = function(module, "scale_add");
  CUstream stream = nullptr;
  expect_result(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS, "cuStreamCreate");
  CUevent begin = nullptr, end = nullptr;
  expect_result(cuEventCreate(&begin, CU_EVENT_DEFAULT), CUDA_SUCCESS, "cuEventCreate");
  expect_result(cuEventCreate(&end, CU_EVENT_DEFAULT), CUDA_SUCCESS, "cuEventCreate");

  float *host = nullptr;
  expect_result(cuMemAllocHost(reinterpret_cast<void **>(&host), kElements * sizeof(float)),
                CUDA_SUCCESS, "cuMemAllocHost");
  std::vector<float> in = inputs();
  std::memcpy(host, in.data(), kElements * sizeof(float));
  CUdeviceptr device_in = 0, device_out = 0;
  expect_result(cuMemAlloc(&device_in, kElements * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc");
  expect_result(cuMemAlloc(&device_out, kElements * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc");
  expect_result(cuEventRecord(begin, stream), CUDA_SUCCESS, "cuEventRecord");
  expect_result(cuMemcpyHtoDAsync(device_in, host, kElements * sizeof(float), stream), CUDA_SUCCESS,
                "cuMemcpyHtoDAsync");
  float a = 0.25f;
  int n = kElements;
  void *params[] = {&device_out, &device_in, &a, &n};
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, stream, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel on a stream");
  expect_result(cuMemcpyDtoHAsync(host, device_out, kElements * sizeof(float), stream),
                CUDA_SUCCESS, "cuMemcpyDtoHAsync");
  // Host work in stream order, after the copy back: it sees the results.
  struct HostWork {
    const float *host;
    float first = -1;
    CUresult heard = CUDA_ERROR_UNKNOWN;
  } work{host};
  expect_result(cuLaunchHostFunc(
                    stream,
                    [](void *data) {
                      auto *w = static_cast<HostWork *>(data);
                      w->first = w->host[1];
                    },
                    &work),
                CUDA_SUCCESS, "cuLaunchHostFunc");
  expect_result(cuStreamAddCallback(
                    stream,
                    [](CUstream, CUresult status, void *data) {
                      static_cast<HostWork *>(data)->heard = status;
                    },
                    &work, 0),
                CUDA_SUCCESS, "cuStreamAddCallback");
  expect_result(cuEventRecord(end, stream), CUDA_SUCCESS, "cuEventRecord");
  expect_result(cuEventSynchronize(end), CUDA_SUCCESS, "cuEventSynchronize");
  expect(work.first == a * in[1] + 1, "the host function ran after the copy back");
  expect(work.heard == CUDA_SUCCESS, "the callback heard the device's state");
  expect_result(cuEventQuery(end), CUDA_SUCCESS, "cuEventQuery after it completed");
  int wrong = 0;
  for (int i = 0; i < kElements; ++i)
    wrong += host[i] != a * in[i] + static_cast<float>(i);
  expect(wrong == 0, "the stream's copies and launch ran in order");
  float milliseconds = -1;
  expect_result(cuEventElapsedTime(&milliseconds, begin, end), CUDA_SUCCESS, "cuEventElapsedTime");
  expect(milliseconds >= 0, "the events are in order");
  expect_result(cuStreamSynchronize(stream), CUDA_SUCCESS, "cuStreamSynchronize");
  expect_result(cuStreamQuery(stream), CUDA_SUCCESS, "cuStreamQuery of an idle stream");

  expect_result(cuEventDestroy(begin), CUDA_SUCCESS, "cuEventDestroy");
  expect_result(cuEventDestroy(end), CUDA_SUCCESS, "cuEventDestroy");
  expect_result(cuEventSynchronize(end), CUDA_ERROR_INVALID_HANDLE, "a destroyed event");
  expect_result(cuStreamDestroy(stream), CUDA_SUCCESS, "cuStreamDestroy");
  expect_result(cuStreamSynchronize(stream), CUDA_ERROR_INVALID_HANDLE, "a destroyed stream");
  expect_result(cuMemFreeHost(host), CUDA_SUCCESS, "cuMemFreeHost");
  expect_result(cuMemFree(device_in), CUDA_SUCCESS, "cuMemFree");
  expect_result(cuMemFree(device_out), CUDA_SUCCESS, "cuMemFree");
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");
}

// cuGetProcAddress by version and default-stream flavour, and what it does not find.
void proc_address(const char *) {
  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  struct Row {
    const char *symbol;
    int version;
    cuuint64_t flags;
    const char *expected; // the exported function it must answer
  };
  const Row rows[] = {
      {"cuMemAlloc", 12000, CU_GET_PROC_ADDRESS_DEFAULT, "cuMemAlloc_v2"},
      {"cuMemAlloc", 3010, CU_GET_PROC_ADDRESS_DEFAULT, "cuMemAlloc"},
      {"cuCtxCreate", 11040, CU_GET_PROC_ADDRESS_DEFAULT, "cuCtxCreate_v3"},
      {"cuCtxCreate", CUDA_VERSION, CU_GET_PROC_ADDRESS_DEFAULT, "cuCtxCreate_v4"},
      {"cuLaunchKernel", 12000, CU_GET_PROC_ADDRESS_LEGACY_STREAM, "cuLaunchKernel"},
      {"cuLaunchKernel", 12000, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM,
       "cuLaunchKernel_ptsz"},
      {"cuMemcpyHtoD", 12000, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM,
       "cuMemcpyHtoD_v2_ptds"},
      // No per-thread form: the legacy one.
      {"cuMemAlloc", 12000, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "cuMemAlloc_v2"},
  };
  for (const Row &row : rows) {
    void *pfn = nullptr;
    CUdriverProcAddressQueryResult found = CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
    expect_result(cuGetProcAddress(row.symbol, &pfn, row.version, row.flags, &found), CUDA_SUCCESS,
                  row.expected);
    expect(found == CU_GET_PROC_ADDRESS_SUCCESS, row.expected);
    expect(pfn != nullptr && pfn == dlsym(RTLD_DEFAULT, row.expected), row.expected);
  }
  void *pfn = reinterpret_cast<void *>(1);
  CUdriverProcAddressQueryResult found = CU_GET_PROC_ADDRESS_SUCCESS;
  expect_result(cuGetProcAddress("cuNoSuchCall", &pfn, 12000, 0, &found), CUDA_SUCCESS,
                "an unknown symbol");
  expect(pfn == nullptr && found == CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND,
         "an unknown symbol is not found");
  expect_result(cuGetProcAddress("cuLaunchKernel", &pfn, 3000, 0, &found), CUDA_SUCCESS,
                "a symbol newer than the version asked for");
  expect(pfn == nullptr && found == CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT,
         "a version before the call existed is not sufficient");
  expect_result(cuGetProcAddress("cuMemAlloc", &pfn, 99000, 0, &found), CUDA_ERROR_INVALID_VALUE,
                "a version newer than the driver");

  // A call reached through its address works as the call itself.
  expect_result(cuGetProcAddress("cuDriverGetVersion", &pfn, 12000, 0, &found), CUDA_SUCCESS,
                "cuDriverGetVersion's address");
  int version = 0;
  if (pfn != nullptr)
    expect_result(reinterpret_cast<CUresult (*)(int *)>(pfn)(&version), CUDA_SUCCESS,
                  "cuDriverGetVersion through its address");
  expect(version >= CUDA_VERSION, "the version through the address");

  // The profiler's calls are found too, as cudaProfilerTypedefs.h names them.
  expect_result(cuGetProcAddress("cuProfilerStart", &pfn, 12000, 0, &found), CUDA_SUCCESS,
                "cuProfilerStart's address");
  expect(pfn != nullptr && pfn == dlsym(RTLD_DEFAULT, "cuProfilerStart"),
         "cuProfilerStart through cuGetProcAddress");
  expect_result(cuProfilerStart(), CUDA_ERROR_INVALID_CONTEXT, "cuProfilerStart without a context");

  const void *table = reinterpret_cast<void *>(1);
  const CUuuid id = {};
  expect_result(cuGetExportTable(&table, &id), CUDA_ERROR_NOT_FOUND, "cuGetExportTable");
  expect(table == nullptr, "no export table");
}

// Libraries and their kernels, the extensible launch, occupancy, and the smaller queries.
void libraries(const char *ptx_file) {
  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  const std::string ptx = checks::read_file(ptx_file);
  CUlibrary library = nullptr;
  // A library needs no current context.
  expect_result(cuLibraryLoadData(&library, ptx.c_str(), nullptr, nullptr, 0, nullptr, nullptr, 0),
                CUDA_SUCCESS, "cuLibraryLoadData");
  CUkernel kernel = nullptr;
  expect_result(cuLibraryGetKernel(&kernel, library, "scale_add"), CUDA_SUCCESS,
                "cuLibraryGetKernel");
  CUkernel missing = nullptr;
  expect_result(cuLibraryGetKernel(&missing, library, "no_such_kernel"), CUDA_ERROR_NOT_FOUND,
                "cuLibraryGetKernel of a name the library lacks");
  const char *name = nullptr;
  expect_result(cuFuncGetName(&name, reinterpret_cast<CUfunction>(kernel)), CUDA_SUCCESS,
                "cuFuncGetName");
  expect(name != nullptr && std::strcmp(name, "scale_add") == 0, "the kernel's name");
  // A kernel's attributes are the device's to answer: no context needed either.
  int threads = 0;
  expect_result(cuKernelGetAttribute(&threads, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, kernel, 0),
                CUDA_SUCCESS, "cuKernelGetAttribute without a current context");
  expect(threads > 0, "a kernel has a largest block");
  expect_result(cuKernelSetAttribute(CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 50,
                                     kernel, 0),
                CUDA_SUCCESS, "cuKernelSetAttribute without a current context");
  expect_result(cuKernelSetCacheConfig(kernel, CU_FUNC_CACHE_PREFER_L1, 0), CUDA_SUCCESS,
                "cuKernelSetCacheConfig without a current context");
  expect_result(cuKernelGetAttribute(&threads, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, kernel, 1),
                CUDA_ERROR_INVALID_DEVICE, "cuKernelGetAttribute of a device there is not");
  CUfunction f = nullptr;
  expect_result(cuKernelGetFunction(&f, kernel), CUDA_ERROR_INVALID_CONTEXT,
                "cuKernelGetFunction, which names the current context's function, without one");

  start();
  int carveout = -2;
  expect_result(cuKernelGetAttribute(&carveout, CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT,
                                     kernel, 0),
                CUDA_SUCCESS, "cuKernelGetAttribute");
  expect(carveout == 50, "the carveout set without a context reads back");
  expect_result(cuKernelGetFunction(&f, kernel), CUDA_SUCCESS, "cuKernelGetFunction");
  expect_result(cuProfilerStart(), CUDA_SUCCESS, "cuProfilerStart");
  expect_result(cuProfilerStop(), CUDA_SUCCESS, "cuProfilerStop");
  expect_result(cuKernelSetAttribute(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 48 * 1024,
                                     kernel, 0),
                CUDA_SUCCESS, "cuKernelSetAttribute");
  int shared_limit = -1;
  expect_result(cuKernelGetAttribute(&shared_limit, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                                     kernel, 0),
                CUDA_SUCCESS, "cuKernelGetAttribute");
  expect(shared_limit == 48 * 1024, "the kernel's dynamic shared memory limit reads back");
  expect_result(cuKernelSetAttribute(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, -1, kernel, 0),
                CUDA_ERROR_INVALID_VALUE, "cuKernelSetAttribute of a negative limit");
  expect_result(cuKernelSetCacheConfig(kernel, CU_FUNC_CACHE_PREFER_SHARED, 0), CUDA_SUCCESS,
                "cuKernelSetCacheConfig");
  expect_result(cuKernelSetCacheConfig(kernel, static_cast<CUfunc_cache>(7), 0),
                CUDA_ERROR_INVALID_VALUE, "cuKernelSetCacheConfig of no preference there is");
  CUmodule module = nullptr;
  expect_result(cuLibraryGetModule(&module, library), CUDA_SUCCESS, "cuLibraryGetModule");
  Buffers b = make_buffers();
  float a = 4;
  int n = kElements;
  void *params[] = {&b.out, &b.in, &a, &n};
  CUlaunchAttribute attribute{};
  attribute.id = CU_LAUNCH_ATTRIBUTE_COOPERATIVE;
  attribute.value.cooperative = 1;
  CUlaunchConfig config{};
  config.gridDimX = kBlocks;
  config.gridDimY = config.gridDimZ = 1;
  config.blockDimX = kBlock;
  config.blockDimY = config.blockDimZ = 1;
  config.attrs = &attribute;
  config.numAttrs = 1;
  expect_result(cuLaunchKernelEx(&config, f, params, nullptr), CUDA_SUCCESS,
                "a cooperative cuLaunchKernelEx");
  expect_result(cuCtxSynchronize(), CUDA_SUCCESS, "cuCtxSynchronize");
  check_scale_add(module, b.out, a, kBlocks);
  attribute.id = CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_EVENT;
  expect_result(cuLaunchKernelEx(&config, f, params, nullptr), CUDA_ERROR_NOT_SUPPORTED,
                "a launch attribute the CPU device does not have");
  CUdeviceptr launches = 0;
  expect_result(cuLibraryGetGlobal(&launches, nullptr, library, "launches"), CUDA_SUCCESS,
                "cuLibraryGetGlobal");

  int blocks = -1;
  expect_result(cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, 64, 0), CUDA_SUCCESS,
                "cuOccupancyMaxActiveBlocksPerMultiprocessor");
  expect(blocks > 0 && blocks <= 32, "some blocks of 64 threads reside on a multiprocessor");
  expect_result(cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, 2048, 0), CUDA_SUCCESS,
                "occupancy of a block too large");
  expect(blocks == 0, "a block the kernel cannot have never resides");

  void *host = nullptr;
  expect_result(cuMemHostAlloc(&host, 128, CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS,
                "cuMemHostAlloc");
  CUdeviceptr mapped = 0;
  expect_result(cuMemHostGetDevicePointer(&mapped, host, 0), CUDA_SUCCESS,
                "cuMemHostGetDevicePointer");
  expect(mapped == reinterpret_cast<CUdeviceptr>(host), "host and device share addresses");
  unsigned flags = 0;
  expect_result(cuMemHostGetFlags(&flags, host), CUDA_SUCCESS, "cuMemHostGetFlags");
  expect(flags == CU_MEMHOSTALLOC_DEVICEMAP, "the allocation's flags read back");
  expect_result(cuMemHostGetFlags(&flags, reinterpret_cast<void *>(b.in)), CUDA_ERROR_INVALID_VALUE,
                "cuMemHostGetFlags of device memory");
  CUdeviceptr base = 0;
  size_t size = 0;
  expect_result(cuMemGetAddressRange(&base, &size, b.in + 17), CUDA_SUCCESS,
                "cuMemGetAddressRange");
  expect(base == b.in && size == kElements * sizeof(float), "the range holding a pointer");
  CUpointer_attribute which[] = {CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                 CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL};
  unsigned type = 0;
  int ordinal = -1;
  void *answers[] = {&type, &ordinal};
  expect_result(cuPointerGetAttributes(2, which, answers, b.in), CUDA_SUCCESS,
                "cuPointerGetAttributes");
  expect(type == CU_MEMORYTYPE_DEVICE && ordinal == 0, "two attributes at once");
  int on_stack = 0;
  type = 7;
  expect_result(cuPointerGetAttributes(1, which, answers, reinterpret_cast<CUdeviceptr>(&on_stack)),
                CUDA_SUCCESS, "cuPointerGetAttributes of unknown memory");
  expect(type == 0, "unknown memory has memory type 0");

  CUstream stream = nullptr;
  expect_result(cuStreamCreateWithPriority(&stream, CU_STREAM_NON_BLOCKING, 0), CUDA_SUCCESS,
                "cuStreamCreateWithPriority");
  expect_result(cuStreamGetFlags(stream, &flags), CUDA_SUCCESS, "cuStreamGetFlags");
  expect(flags == CU_STREAM_NON_BLOCKING, "the stream's flags read back");
  expect_result(cuStreamDestroy(stream), CUDA_SUCCESS, "cuStreamDestroy");
  CUuuid uuid;
  expect_result(cuDeviceGetUuid(&uuid, 0), CUDA_SUCCESS, "cuDeviceGetUuid");

  expect_result(cuMemFreeHost(host), CUDA_SUCCESS, "cuMemFreeHost");
  free_buffers(b);
  expect_result(cuLibraryUnload(library), CUDA_SUCCESS, "cuLibraryUnload");
  expect_result(cuLibraryUnload(library), CUDA_ERROR_INVALID_HANDLE, "cuLibraryUnload twice");
}

// The linker with one PTX input, from a file or from memory; its image loads as a module.
void linking(const char *ptx_file) {
  start();
  CUlinkState link = nullptr;
  CUjit_option options[] = {CU_JIT_OPTIMIZATION_LEVEL};
  void *values[] = {reinterpret_cast<void *>(uintptr_t{4})};
  expect_result(cuLinkCreate(1, options, values, &link), CUDA_SUCCESS, "cuLinkCreate");
  void *image = nullptr;
  size_t size = 0;
  expect_result(cuLinkComplete(link, &image, &size), CUDA_ERROR_INVALID_VALUE,
                "cuLinkComplete without inputs");
  expect_result(cuLinkAddData(link, CU_JIT_INPUT_PTX, const_cast<char *>(".version 8.0\nnot PTX"),
                              20, "broken.ptx", 0, nullptr, nullptr),
                CUDA_ERROR_INVALID_PTX, "cuLinkAddData of text that does not parse");
  expect_result(cuLinkAddFile(link, CU_JIT_INPUT_PTX, ptx_file, 0, nullptr, nullptr), CUDA_SUCCESS,
                "cuLinkAddFile");
  expect_result(cuLinkComplete(link, &image, &size), CUDA_SUCCESS, "cuLinkComplete");
  expect(image != nullptr && size > 0, "the linked image");
  CUmodule module = nullptr;
  expect_result(cuModuleLoadData(&module, image), CUDA_SUCCESS, "cuModuleLoadData of the image");
  expect_result(cuLinkDestroy(link), CUDA_SUCCESS, "cuLinkDestroy");
  expect_result(cuLinkDestroy(link), CUDA_ERROR_INVALID_HANDLE, "cuLinkDestroy twice");

  CUfunction scale_add = function(module, "scale_add");
  int registers = 0;
  expect_result(cuFuncGetAttribute(&registers, CU_FUNC_ATTRIBUTE_NUM_REGS, scale_add),
                CUDA_SUCCESS, "the registers of a kernel linked without a limit");
  Buffers b = make_buffers();
  float a = 0.5f;
  int n = kElements;
  void *params[] = {&b.out, &b.in, &a, &n};
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, nullptr, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel from the linked module");
  check_scale_add(module, b.out, a, kBlocks);
  free_buffers(b);
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");

  // The PTX from memory, its size with the NUL, into a library, with a register limit that the
  // linked kernels keep to.
  const std::string ptx = checks::read_file(ptx_file);
  const int limit = registers - 1;
  CUjit_option limit_option[] = {CU_JIT_MAX_REGISTERS};
  void *limit_value[] = {reinterpret_cast<void *>(uintptr_t(limit))};
  expect_result(cuLinkCreate(1, limit_option, limit_value, &link), CUDA_SUCCESS,
                "cuLinkCreate with a register limit");
  expect_result(cuLinkAddData(link, CU_JIT_INPUT_PTX, const_cast<char *>(ptx.c_str()),
                              ptx.size() + 1, "kernels.ptx", 0, nullptr, nullptr),
                CUDA_SUCCESS, "cuLinkAddData");
  expect_result(cuLinkComplete(link, &image, &size), CUDA_SUCCESS, "cuLinkComplete");
  CUlibrary library = nullptr;
  expect_result(cuLibraryLoadData(&library, image, nullptr, nullptr, 0, nullptr, nullptr, 0),
                CUDA_SUCCESS, "cuLibraryLoadData of the image");
  expect_result(cuLinkDestroy(link), CUDA_SUCCESS, "cuLinkDestroy");
  CUkernel kernel = nullptr;
  expect_result(cuLibraryGetKernel(&kernel, library, "mixed_parameters"), CUDA_SUCCESS,
                "cuLibraryGetKernel");
  expect_result(cuLibraryGetKernel(&kernel, library, "scale_add"), CUDA_SUCCESS,
                "cuLibraryGetKernel");
  int limited = 0;
  expect_result(cuKernelGetAttribute(&limited, CU_FUNC_ATTRIBUTE_NUM_REGS, kernel, 0),
                CUDA_SUCCESS, "the registers of a kernel linked with a limit");
  expect(registers > 1 && limited == limit, "CU_JIT_MAX_REGISTERS bounds the kernel's registers");
  expect_result(cuLibraryUnload(library), CUDA_SUCCESS, "cuLibraryUnload");
}

// Several PTX inputs would need their extern symbols resolved, which the linker does not do.
// A kernel whose device function another input defines: linked, the call resolves.
constexpr char kCallerPtx[] = R"(.version 8.0
.target sm_75
.address_size 64
.extern .func (.param .b32 result) triple(.param .b32 x);
.visible .entry call_triple(.param .u64 out, .param .u32 x) {
  .reg .b32 %r<3>;
  .reg .b64 %rd<2>;
  ld.param.u64 %rd1, [out];
  ld.param.u32 %r1, [x];
  {
    .param .b32 arg;
    .param .b32 ret;
    st.param.b32 [arg], %r1;
    call.uni (ret), triple, (arg);
    ld.param.b32 %r2, [ret];
  }
  cvta.to.global.u64 %rd1, %rd1;
  st.global.u32 [%rd1], %r2;
  ret;
}
)";
constexpr char kCalleePtx[] = R"(.version 8.0
.target sm_75
.address_size 64
.visible .func (.param .b32 result) triple(.param .b32 x) {
  .reg .b32 %r<3>;
  ld.param.u32 %r1, [x];
  mul.lo.u32 %r2, %r1, 3;
  st.param.b32 [result], %r2;
  ret;
}
)";

// Several inputs link into one module: an extern function resolves against another input's
// definition; the same kernels twice (each name defined twice) do not link.
void linking_several(const char *ptx_file) {
  start();
  CUlinkState link = nullptr;
  expect_result(cuLinkCreate(0, nullptr, nullptr, &link), CUDA_SUCCESS, "cuLinkCreate");
  expect_result(cuLinkAddData(link, CU_JIT_INPUT_PTX, const_cast<char *>(kCallerPtx),
                              sizeof kCallerPtx, "caller.ptx", 0, nullptr, nullptr),
                CUDA_SUCCESS, "cuLinkAddData of the caller");
  expect_result(cuLinkAddData(link, CU_JIT_INPUT_PTX, const_cast<char *>(kCalleePtx),
                              sizeof kCalleePtx, "callee.ptx", 0, nullptr, nullptr),
                CUDA_SUCCESS, "cuLinkAddData of the callee");
  void *image = nullptr;
  size_t size = 0;
  expect_result(cuLinkComplete(link, &image, &size), CUDA_SUCCESS, "cuLinkComplete of two inputs");
  CUmodule module = nullptr;
  expect_result(cuModuleLoadData(&module, image), CUDA_SUCCESS, "cuModuleLoadData of the image");
  expect_result(cuLinkDestroy(link), CUDA_SUCCESS, "cuLinkDestroy");
  CUfunction call_triple = function(module, "call_triple");
  CUdeviceptr out = 0;
  expect_result(cuMemAlloc(&out, sizeof(unsigned)), CUDA_SUCCESS, "cuMemAlloc");
  unsigned x = 14, result = 0;
  void *params[] = {&out, &x};
  expect_result(cuLaunchKernel(call_triple, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel of the linked kernel");
  expect_result(cuMemcpyDtoH(&result, out, sizeof result), CUDA_SUCCESS, "cuMemcpyDtoH");
  expect(result == 42, "the linked kernel calls the other input's function");
  expect_result(cuMemFree(out), CUDA_SUCCESS, "cuMemFree");
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");

  expect_result(cuLinkCreate(0, nullptr, nullptr, &link), CUDA_SUCCESS, "cuLinkCreate");
  for (int k = 0; k < 2; ++k)
    expect_result(cuLinkAddFile(link, CU_JIT_INPUT_PTX, ptx_file, 0, nullptr, nullptr),
                  CUDA_SUCCESS, "cuLinkAddFile");
  expect_result(cuLinkComplete(link, &image, &size), CUDA_ERROR_INVALID_PTX,
                "cuLinkComplete of inputs that define the same names");
  expect_result(cuLinkDestroy(link), CUDA_SUCCESS, "cuLinkDestroy");
}

// A module image of machine code only: refused, with a message saying to embed PTX.
void machine_code_refused(const char *image_file) {
  start();
  const std::string image = checks::read_file(image_file);
  CUmodule module = nullptr;
  expect_result(cuModuleLoadData(&module, image.data()), CUDA_ERROR_NO_BINARY_FOR_GPU,
                "cuModuleLoadData of a machine-code-only image");
  expect_result(cuModuleLoad(&module, image_file), CUDA_ERROR_NO_BINARY_FOR_GPU,
                "cuModuleLoad of a machine-code-only image");
}

// Device memory and an event shared with a child process through the driver's handles, which
// travel through a pipe; a handle of the process itself and an event made for one process only
// are refused.
void ipc(const char *) {
  constexpr unsigned kWords = 1000;
  int to_child[2], from_child[2];
  expect(pipe(to_child) == 0 && pipe(from_child) == 0, "pipe");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    CUipcMemHandle memory;
    CUipcEventHandle event_handle;
    bool got = read(to_child[0], &memory, sizeof memory) == sizeof memory &&
               read(to_child[0], &event_handle, sizeof event_handle) == sizeof event_handle;
    expect(got, "the child reads the handles");
    start();
    CUdeviceptr opened = 0;
    CUevent event = nullptr;
    expect_result(cuIpcOpenMemHandle(&opened, memory, CU_IPC_MEM_LAZY_ENABLE_PEER_ACCESS),
                  CUDA_SUCCESS, "cuIpcOpenMemHandle");
    expect_result(cuIpcOpenEventHandle(&event, event_handle), CUDA_SUCCESS, "cuIpcOpenEventHandle");
    expect_result(cuEventSynchronize(event), CUDA_SUCCESS, "cuEventSynchronize");
    std::vector<unsigned> words(kWords);
    expect_result(cuMemcpyDtoH(words.data(), opened, kWords * sizeof(unsigned)), CUDA_SUCCESS,
                  "cuMemcpyDtoH");
    unsigned wrong = 0;
    for (unsigned word : words)
      wrong += word != 0x12345678u;
    expect(wrong == 0, "the child reads what the parent set");
    expect_result(cuMemsetD32(opened, 0xabcdef, kWords), CUDA_SUCCESS, "cuMemsetD32 in the child");
    expect_result(cuIpcCloseMemHandle(opened), CUDA_SUCCESS, "cuIpcCloseMemHandle");
    expect_result(cuEventDestroy(event), CUDA_SUCCESS, "cuEventDestroy");
    const char done = 1;
    expect(write(from_child[1], &done, 1) == 1, "the child reports");
    std::fflush(nullptr);
    _exit(checks::failures == 0 ? 0 : 1);
  }
  start();
  CUdeviceptr buffer = 0;
  expect_result(cuMemAlloc(&buffer, kWords * sizeof(unsigned)), CUDA_SUCCESS, "cuMemAlloc");
  CUipcMemHandle memory;
  expect_result(cuIpcGetMemHandle(&memory, buffer), CUDA_SUCCESS, "cuIpcGetMemHandle");
  CUdeviceptr own = 0;
  expect_result(cuIpcOpenMemHandle(&own, memory, CU_IPC_MEM_LAZY_ENABLE_PEER_ACCESS),
                CUDA_ERROR_INVALID_CONTEXT, "opening a handle in the process that made it");
  CUevent plain = nullptr, event = nullptr;
  CUipcEventHandle event_handle;
  expect_result(cuEventCreate(&plain, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS, "cuEventCreate");
  expect_result(cuIpcGetEventHandle(&event_handle, plain), CUDA_ERROR_INVALID_HANDLE,
                "the handle of an event made without CU_EVENT_INTERPROCESS");
  expect_result(cuEventCreate(&event, CU_EVENT_INTERPROCESS | CU_EVENT_DISABLE_TIMING),
                CUDA_SUCCESS, "cuEventCreate(CU_EVENT_INTERPROCESS)");
  expect_result(cuIpcGetEventHandle(&event_handle, event), CUDA_SUCCESS, "cuIpcGetEventHandle");
  CUstream stream = nullptr;
  expect_result(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS, "cuStreamCreate");
  expect_result(cuMemsetD32Async(buffer, 0x12345678u, kWords, stream), CUDA_SUCCESS,
                "cuMemsetD32Async");
  expect_result(cuEventRecord(event, stream), CUDA_SUCCESS, "cuEventRecord");
  expect(write(to_child[1], &memory, sizeof memory) == sizeof memory &&
             write(to_child[1], &event_handle, sizeof event_handle) == sizeof event_handle,
         "the parent sends the handles");
  char done = 0;
  expect(read(from_child[0], &done, 1) == 1, "the child finishes");
  int status = 0;
  expect(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
         "the child's checks all held");
  std::vector<unsigned> words(kWords);
  expect_result(cuMemcpyDtoH(words.data(), buffer, kWords * sizeof(unsigned)), CUDA_SUCCESS,
                "cuMemcpyDtoH");
  unsigned wrong = 0;
  for (unsigned word : words)
    wrong += word != 0xabcdefu;
  expect(wrong == 0, "the parent reads what the child set");
  cuEventDestroy(plain);
  cuEventDestroy(event);
  cuStreamDestroy(stream);
  expect_result(cuMemFree(buffer), CUDA_SUCCESS, "cuMemFree");
}

constexpr checks::Case cases[] = {
    {"kernel_params", kernel_params},
    {"extra", extra},
    {"module_data", module_data},
    {"contexts", contexts},
    {"device", device},
    {"memory", memory},
    {"streams_events", streams_events},
    {"proc_address", proc_address},
    {"libraries", libraries},
    {"pitched", pitched},
    {"linking", linking},
    {"linking_several", linking_several},
    {"machine_code_refused", machine_code_refused},
    {"ipc", ipc},
};

} // namespace

int main(int argc, char **argv) {
  checks::program = "driver_api";
  return checks::run_case(cases, argc, argv);
}
