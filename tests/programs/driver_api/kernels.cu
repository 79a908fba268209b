// Device code that the driver-API programs load at run time, as PTX text (nvcc -ptx).
extern "C" __device__ unsigned int launches;

__device__ unsigned int launches = 0;

// out[i] = a * in[i] + i, and a count of the blocks that ran, in `launches`.
extern "C" __global__ void scale_add(float *out, const float *in, float a, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = a * in[i] + static_cast<float>(i);
  if (threadIdx.x == 0)
    atomicAdd(&launches, 1u);
}

// A parameter block of mixed sizes and alignments: a char, a double, a short and a pointer.
extern "C" __global__ void mixed_parameters(char c, double d, short s, long long *out) {
  out[0] = c;
  out[1] = static_cast<long long>(d * 4);
  out[2] = s;
}

// 16 bytes of constant memory, which every kernel of the module reports.
__constant__ int ones[4] = {1, 1, 1, 1};

// Launch bounds of 64 threads a block (.maxntid 64).
extern "C" __global__ void __launch_bounds__(64) bounded(int *out) {
  out[threadIdx.x] = ones[threadIdx.x % 4];
}
