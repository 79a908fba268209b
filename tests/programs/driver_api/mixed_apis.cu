// A program that mixes the runtime and the driver API, as libraries built on either do: one
// device, one set of allocations, one primary context, streams that both APIs take.
#include <dlfcn.h>

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <vector>

#include "program.h"

using checks::expect;
using checks::expect_result;

namespace {

constexpr int kElements = 300, kBlock = 128, kBlocks = (kElements + kBlock - 1) / kBlock;

__global__ void add_one(float *data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += 1;
}

void expect_runtime(cudaError_t status, const char *what) {
  expect(status == cudaSuccess, what);
  if (status != cudaSuccess)
    std::fprintf(stderr, "mixed_apis: %s gave %s\n", what, cudaGetErrorName(status));
}

void mixed(const char *ptx_file) {
  std::vector<float> in(kElements), out(kElements);
  for (int i = 0; i < kElements; ++i)
    in[i] = static_cast<float>(i % 17);
  // The runtime allocates and copies first, which makes the primary context current.
  float *device_in = nullptr, *device_out = nullptr;
  expect_runtime(cudaMalloc(&device_in, kElements * sizeof(float)), "cudaMalloc");
  expect_runtime(cudaMalloc(&device_out, kElements * sizeof(float)), "cudaMalloc");
  expect_runtime(
      cudaMemcpy(device_in, in.data(), kElements * sizeof(float), cudaMemcpyHostToDevice),
      "cudaMemcpy to the device");

  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  CUcontext current = nullptr, primary = nullptr;
  expect_result(cuCtxGetCurrent(&current), CUDA_SUCCESS, "cuCtxGetCurrent");
  expect_result(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS, "cuDevicePrimaryCtxRetain");
  expect(current != nullptr && current == primary,
         "after runtime calls the primary context is current");

  // The driver launches from a module it loads, on the runtime's allocations and stream.
  CUmodule module = nullptr;
  expect_result(cuModuleLoad(&module, ptx_file), CUDA_SUCCESS, "cuModuleLoad");
  CUfunction scale_add = nullptr;
  expect_result(cuModuleGetFunction(&scale_add, module, "scale_add"), CUDA_SUCCESS,
                "cuModuleGetFunction");
  cudaStream_t stream = nullptr;
  expect_runtime(cudaStreamCreate(&stream), "cudaStreamCreate");
  float a = 2;
  int n = kElements;
  void *params[] = {&device_out, &device_in, &a, &n};
  expect_result(cuLaunchKernel(scale_add, kBlocks, 1, 1, kBlock, 1, 1, 0, stream, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel on the runtime's stream");
  // The runtime's kernel next on the same stream, in order after the driver's.
  add_one<<<kBlocks, kBlock, 0, stream>>>(device_out, kElements);
  expect_runtime(cudaGetLastError(), "the runtime's launch");
  expect_runtime(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
  expect_runtime(
      cudaMemcpy(out.data(), device_out, kElements * sizeof(float), cudaMemcpyDeviceToHost),
      "cudaMemcpy to the host");
  int wrong = 0;
  for (int i = 0; i < kElements; ++i)
    wrong += out[i] != a * in[i] + static_cast<float>(i) + 1;
  expect(wrong == 0, "the driver's kernel and then the runtime's ran on the runtime's memory");

  // Memory the driver allocates, the runtime sets, queries, copies and frees.
  CUdeviceptr driver_memory = 0;
  expect_result(cuMemAlloc(&driver_memory, 64), CUDA_SUCCESS, "cuMemAlloc");
  void *pointer = reinterpret_cast<void *>(driver_memory);
  expect_runtime(cudaMemset(pointer, 0x5a, 64), "cudaMemset of the driver's memory");
  cudaPointerAttributes attributes{};
  expect_runtime(cudaPointerGetAttributes(&attributes, pointer), "cudaPointerGetAttributes");
  expect(attributes.type == cudaMemoryTypeDevice, "the runtime sees the driver's allocation");
  unsigned char bytes[64] = {};
  expect_result(cuMemcpyDtoH(bytes, driver_memory, 64), CUDA_SUCCESS, "cuMemcpyDtoH");
  expect(bytes[0] == 0x5a && bytes[63] == 0x5a, "the runtime's set, read by the driver");
  expect_runtime(cudaFree(pointer), "cudaFree of the driver's allocation");
  expect_result(cuMemFree(driver_memory), CUDA_ERROR_INVALID_VALUE, "cuMemFree after cudaFree");

  // A stream-ordered block the driver frees: the runtime's pool forgets it, and never hands out
  // the freed memory again as its own.
  cudaMemPool_t pool = nullptr;
  expect_runtime(cudaDeviceGetDefaultMemPool(&pool, 0), "cudaDeviceGetDefaultMemPool");
  auto pool_used = [&] {
    unsigned long long used = 0;
    expect_runtime(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used),
                   "cudaMemPoolGetAttribute");
    return used;
  };
  const unsigned long long used_before = pool_used();
  void *pooled = nullptr;
  expect_runtime(cudaMallocAsync(&pooled, 256, stream), "cudaMallocAsync");
  expect_runtime(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
  expect(pool_used() >= used_before + 256, "the pool counts its block");
  expect_result(cuMemFree(reinterpret_cast<CUdeviceptr>(pooled)), CUDA_SUCCESS,
                "cuMemFree of a stream-ordered block");
  expect(pool_used() == used_before, "the pool no longer counts the block the driver freed");
  expect(cudaFreeAsync(pooled, stream) == cudaErrorInvalidValue,
         "the pool no longer knows the block the driver freed");
  cudaGetLastError();
  void *again = nullptr;
  expect_runtime(cudaMallocAsync(&again, 256, stream), "cudaMallocAsync again");
  expect_runtime(cudaMemsetAsync(again, 1, 256, stream), "cudaMemsetAsync of the new block");
  expect_runtime(cudaFreeAsync(again, stream), "cudaFreeAsync");
  expect_runtime(cudaStreamSynchronize(stream), "cudaStreamSynchronize");

  // A limit the driver sets, the runtime reads, and the other way round.
  expect_result(cuCtxSetLimit(CU_LIMIT_PRINTF_FIFO_SIZE, 3 << 20), CUDA_SUCCESS, "cuCtxSetLimit");
  size_t limit = 0;
  expect_runtime(cudaDeviceGetLimit(&limit, cudaLimitPrintfFifoSize), "cudaDeviceGetLimit");
  expect(limit == 3 << 20, "the runtime reads the driver's limit");
  expect_runtime(cudaDeviceSetLimit(cudaLimitStackSize, 4096), "cudaDeviceSetLimit");
  expect_result(cuCtxGetLimit(&limit, CU_LIMIT_STACK_SIZE), CUDA_SUCCESS, "cuCtxGetLimit");
  expect(limit == 4096, "the driver reads the runtime's limit");

  // A stream the driver made, used by the runtime.
  CUstream driver_stream = nullptr;
  expect_result(cuStreamCreate(&driver_stream, CU_STREAM_DEFAULT), CUDA_SUCCESS, "cuStreamCreate");
  add_one<<<kBlocks, kBlock, 0, driver_stream>>>(device_out, kElements);
  expect_runtime(cudaGetLastError(), "a runtime launch on the driver's stream");
  expect_result(cuStreamSynchronize(driver_stream), CUDA_SUCCESS, "cuStreamSynchronize");
  expect_runtime(cudaMemcpy(out.data(), device_out, sizeof(float), cudaMemcpyDeviceToHost),
                 "cudaMemcpy");
  expect(out[0] == a * in[0] + 2, "the runtime's kernel ran on the driver's stream");
  expect_result(cuStreamDestroy(driver_stream), CUDA_SUCCESS, "cuStreamDestroy");

  // The runtime hands out the driver's calls: the forms of its own CUDA version or of the one
  // asked for, legacy or per-thread.
  struct EntryPoint {
    const char *symbol;
    unsigned version; // 0: cudaGetDriverEntryPoint, the runtime's version
    unsigned long long flags;
    const char *expected;
  };
  const EntryPoint entry_points[] = {
      {"cuMemAlloc", 0, cudaEnableDefault, "cuMemAlloc_v2"},
      {"cuLaunchKernel", 0, cudaEnablePerThreadDefaultStream, "cuLaunchKernel_ptsz"},
      {"cuCtxCreate", 11040, cudaEnableDefault, "cuCtxCreate_v3"},
      {"cuMemcpyHtoD", 12000, cudaEnableLegacyStream, "cuMemcpyHtoD_v2"},
  };
  for (const EntryPoint &row : entry_points) {
    void *entry = nullptr;
    cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
    expect_runtime(row.version == 0 ? cudaGetDriverEntryPoint(row.symbol, &entry, row.flags, &found)
                                    : cudaGetDriverEntryPointByVersion(
                                          row.symbol, &entry, row.version, row.flags, &found),
                   row.expected);
    expect(found == cudaDriverEntryPointSuccess && entry != nullptr &&
               entry == dlsym(RTLD_DEFAULT, row.expected),
           row.expected);
  }
  void *entry = reinterpret_cast<void *>(1);
  cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSuccess;
  expect_runtime(cudaGetDriverEntryPointByVersion("cuNoSuchCall", &entry, 12000, 0, &found),
                 "cudaGetDriverEntryPointByVersion of an unknown call");
  expect(entry == nullptr && found == cudaDriverEntryPointSymbolNotFound,
         "an unknown driver call is not found");
  expect(cudaGetDriverEntryPoint("cuMemAlloc", &entry, 4, &found) == cudaErrorInvalidValue,
         "an unknown flag is refused");

  expect_runtime(cudaStreamDestroy(stream), "cudaStreamDestroy");
  expect_result(cuModuleUnload(module), CUDA_SUCCESS, "cuModuleUnload");
  expect_runtime(cudaFree(device_in), "cudaFree");
  expect_runtime(cudaFree(device_out), "cudaFree");
  expect_result(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS, "cuDevicePrimaryCtxRelease");
}

constexpr checks::Case cases[] = {{"mixed", mixed}};

} // namespace

int main(int argc, char **argv) {
  checks::program = "mixed_apis";
  return checks::run_case(cases, argc, argv);
}
