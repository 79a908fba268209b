// Device code whose PTX uses more of the language than the test program's kernel: module-scope
// arrays with initializers, pointers to globals, managed memory, shared memory (static and
// dynamic), barriers, atomics, warp shuffles, calls to device functions with return values,
// indirect calls through a table, printf, vector loads, float and double math and loops.
#include <cstdio>

__device__ int table[4] = {1, 2, 3, 4};
__constant__ float coeffs[3] = {0.5f, 1.5f, -2.0f};
__device__ int counter;
__device__ int *counter_address = &counter;
__device__ __managed__ int managed_value;

typedef int (*IntFunction)(int);
__device__ __noinline__ int add_one(int x) { return x + 1; }
__device__ __noinline__ int twice(int x) { return x * 2; }
__device__ IntFunction functions[2] = {add_one, twice};

__device__ __noinline__ float scale(float x, int k) { return x * coeffs[k % 3] + __sinf(x); }
__device__ __noinline__ void bump(int *p) { atomicAdd(p, 1); }

struct Pair {
  int a;
  double b;
};
__device__ __noinline__ Pair make_pair(int a) { return Pair{a, a * 2.0}; }

__global__ void __launch_bounds__(256, 2) features(float *out, const float *in, int n) {
  __shared__ float tile[256];
  extern __shared__ int dynamic_shared[];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = i < n ? in[i] : 0.0f;
  __syncthreads();
  float v = scale(tile[(threadIdx.x + 1) % blockDim.x], i);
  dynamic_shared[threadIdx.x] = table[i & 3] + functions[i & 1](i) + *counter_address;
  bump(&counter);
  Pair p = make_pair(i);
  float4 q = reinterpret_cast<const float4 *>(in)[0];
  atomicMax(&dynamic_shared[0], i);
  if (i < n)
    out[i] = v + __shfl_down_sync(0xffffffff, v, 1) + (float)p.b + q.y + managed_value;
  if (i == 0)
    printf("n=%d %f\n", n, (double)v);
#pragma unroll 1
  for (int k = 0; k < n; ++k)
    out[k] += sqrtf((float)k);
}
