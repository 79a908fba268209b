// A CUDA 12 program calling the runtime calls whose arguments CUDA 13 changed under the same
// name: libcudart.so.12 must refuse them (it implements only CUDA 13's forms), never read CUDA
// 12's arguments as CUDA 13's. Exit status 0 means every call was refused.
#include <cstdio>

#include <cuda_runtime.h>

#if CUDART_VERSION >= 13000
#error "a CUDA 12 program"
#endif

int main() {
  int failures = 0;
  auto expect_refused = [&](cudaError_t status, const char *name) {
    if (status != cudaErrorNotSupported) {
      std::fprintf(stderr, "cuda12_changed_calls: FAILED: %s gave %s, expected refusal\n", name,
                   cudaGetErrorName(status));
      ++failures;
    }
    cudaGetLastError();
  };
  int *p = nullptr;
  if (cudaMalloc(&p, 256) != cudaSuccess) {
    std::fprintf(stderr, "cuda12_changed_calls: FAILED: cudaMalloc\n");
    return 1;
  }
  expect_refused(cudaMemPrefetchAsync(p, 256, 0, nullptr), "cudaMemPrefetchAsync");
  expect_refused(cudaMemAdvise(p, 256, cudaMemAdviseSetReadMostly, 0), "cudaMemAdvise");
  cudaFree(p);
  return failures == 0 ? 0 : 1;
}
