// One of two translation units, each with its own device image and its own `count` and
// `scale`: a kernel here sees only this unit's variables.
#include <cuda_runtime.h>

static __device__ int count = 100;
__constant__ int scale[2] = {3, 5};

__global__ void addInA(int amount) { atomicAdd(&count, amount * scale[0]); }

cudaError_t launchInA(int amount) {
  addInA<<<1, 32>>>(amount);
  return cudaGetLastError();
}

cudaError_t readCountA(int *value) { return cudaMemcpyFromSymbol(value, count, sizeof(int)); }
