// What the two translation units of the separately compiled program share: device functions
// and variables defined in one and used in the other.
#pragma once

constexpr int kOffsets = 4;

extern __device__ int scale; // defined in table.cu, set by the host
extern __device__ int hits;  // counted by the kernel in main.cu
extern __constant__ int offsets[kOffsets];

__device__ int transform(int x);     // scale * x + offsets[x % kOffsets], in table.cu
__device__ int sumShared(int count); // sums the block's dynamic shared memory, in table.cu

// Inline in both units: each object carries a copy, and the link keeps one.
__device__ inline int twice(int x) { return 2 * x; }

__global__ void readLocal(int *out); // in table.cu: its own unit's `local`
