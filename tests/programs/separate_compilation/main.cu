// A program in two translation units built as separately compiled device code (nvcc
// -rdc=true, or CMake's CUDA_SEPARABLE_COMPILATION): its kernels call device functions and use
// __device__ and __constant__ variables of the other unit, the host reaches those variables
// through the symbol calls, and a static variable of the same name in each unit stays apart.
// Prints "separate_compilation: PASS" and exits 0 when every check holds.
#include <cstdio>

#include "table.h"

static __device__ int local = 5;

extern __shared__ int dynamicShared[];

__global__ void apply(int *out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    out[i] = twice(transform(i)) + local;
    atomicAdd(&hits, 1);
  }
}

// Each thread fills its slot of the dynamic shared memory, and thread 0 sums them in table.cu.
__global__ void sumBlock(int *out) {
  dynamicShared[threadIdx.x] = threadIdx.x + 1;
  __syncthreads();
  if (threadIdx.x == 0)
    *out = sumShared(blockDim.x);
}

static int failures = 0;

static void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "separate_compilation: FAILED: %s\n", what);
    ++failures;
  }
}

static bool ok(cudaError_t status, const char *call) {
  if (status == cudaSuccess)
    return true;
  std::fprintf(stderr, "separate_compilation: %s: %s (%s)\n", call, cudaGetErrorString(status),
               cudaGetErrorName(status));
  ++failures;
  return false;
}

int main() {
  constexpr int n = 100;
  int *out = nullptr;
  if (!ok(cudaMalloc(&out, n * sizeof(int)), "cudaMalloc"))
    return 1;
  // The variable's initial value, then one set by the host.
  int value = 0;
  ok(cudaMemcpyFromSymbol(&value, scale, sizeof value), "cudaMemcpyFromSymbol(scale)");
  expect(value == 3, "scale starts at its initial value 3");
  const int newScale = 5;
  ok(cudaMemcpyToSymbol(scale, &newScale, sizeof newScale), "cudaMemcpyToSymbol(scale)");
  const int newOffsets[kOffsets] = {1, 2, 3, 4};
  ok(cudaMemcpyToSymbol(offsets, newOffsets, sizeof newOffsets), "cudaMemcpyToSymbol(offsets)");
  for (int round = 0; round < 2; ++round) {
    // The count starts from zero each round, reset through its device address.
    int *hitsAddress = nullptr;
    ok(cudaGetSymbolAddress(reinterpret_cast<void **>(&hitsAddress), hits),
       "cudaGetSymbolAddress(hits)");
    ok(cudaMemset(hitsAddress, 0, sizeof(int)), "cudaMemset(hits)");
    apply<<<(n + 31) / 32, 32>>>(out, n);
    ok(cudaGetLastError(), "apply launch");
    int host[n] = {};
    ok(cudaMemcpy(host, out, sizeof host, cudaMemcpyDeviceToHost), "cudaMemcpy");
    int wrong = 0;
    for (int i = 0; i < n; ++i)
      wrong += host[i] != 2 * (newScale * i + newOffsets[i % kOffsets]) + 5;
    expect(wrong == 0, "every element is twice transform(i) plus main.cu's local");
    int count = 0;
    ok(cudaMemcpyFromSymbol(&count, hits, sizeof count), "cudaMemcpyFromSymbol(hits)");
    expect(count == n, "the kernel counted one hit a thread");
  }
  size_t size = 0;
  ok(cudaGetSymbolSize(&size, offsets), "cudaGetSymbolSize(offsets)");
  expect(size == sizeof newOffsets, "offsets has the size table.cu defines");

  readLocal<<<1, 1>>>(out);
  ok(cudaGetLastError(), "readLocal launch");
  ok(cudaMemcpy(&value, out, sizeof value, cudaMemcpyDeviceToHost), "cudaMemcpy");
  expect(value == 77, "table.cu's local is its own");

  constexpr int threads = 64;
  sumBlock<<<1, threads, threads * sizeof(int)>>>(out);
  ok(cudaGetLastError(), "sumBlock launch");
  ok(cudaMemcpy(&value, out, sizeof value, cudaMemcpyDeviceToHost), "cudaMemcpy");
  expect(value == threads * (threads + 1) / 2, "both units see the same dynamic shared memory");

  ok(cudaFree(out), "cudaFree");
  std::printf("separate_compilation: %s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
