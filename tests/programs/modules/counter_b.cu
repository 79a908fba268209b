// The other translation unit: variables of the same names, in an image of their own.
#include <cuda_runtime.h>

static __device__ int count = 7;
__constant__ int scale[2] = {11, 13};

__global__ void addInB(int amount) { atomicAdd(&count, amount * scale[1]); }

cudaError_t launchInB(int amount) {
  addInB<<<2, 32>>>(amount);
  return cudaGetLastError();
}

cudaError_t readCountB(int *value) { return cudaMemcpyFromSymbol(value, count, sizeof(int)); }
