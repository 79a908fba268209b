// A program whose device code carries invalid PTX (a `div` of a bit type, written by hand in
// inline assembly and built as PTX only, which a driver compiles at load): its module does not
// load, so every launch from it fails with cudaErrorInvalidPtx, the valid kernel's included, as
// does a copy to one of its variables; the program's check reports that and exits 1, as it
// would on a GPU.
#include <cstdio>
#include <string>

#include <cuda_runtime.h>

#define CHECK(call)                                                                            \
  do {                                                                                         \
    cudaError_t status_ = (call);                                                              \
    if (status_ != cudaSuccess) {                                                              \
      std::fprintf(stderr, "invalid_ptx: %s: %s (%s)\n", #call, cudaGetErrorString(status_),   \
                   cudaGetErrorName(status_));                                                 \
      return 1;                                                                                \
    }                                                                                          \
  } while (0)

__device__ int counter;

__global__ void increment(int *value) { *value += counter; }

__global__ void divideBits(unsigned *value) {
  unsigned result;
  asm volatile("div.b32 %0, %1, 3;" : "=r"(result) : "r"(*value));
  *value = result;
}

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int *value = nullptr;
  CHECK(cudaMalloc(&value, sizeof(int)));
  if (mode == "symbol") {
    const int one = 1;
    CHECK(cudaMemcpyToSymbol(counter, &one, sizeof one));
  } else if (mode == "divide") {
    divideBits<<<1, 1>>>(reinterpret_cast<unsigned *>(value));
  } else {
    increment<<<1, 1>>>(value);
  }
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  std::printf("launched\n");
  return 0;
}
