// Device code that the kernels of main.cu call across translation units.
#include "table.h"

__device__ int scale = 3;
__device__ int hits = 0;
__constant__ int offsets[kOffsets] = {10, 20, 30, 40};

// A name main.cu also gives a variable of its own: each unit keeps its own.
static __device__ int local = 77;

__device__ __noinline__ int transform(int x) {
  return twice(scale * x) / 2 + offsets[x % kOffsets];
}

extern __shared__ int dynamicShared[];

__device__ __noinline__ int sumShared(int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i)
    sum += dynamicShared[i];
  return sum;
}

__global__ void readLocal(int *out) { *out = local; }
