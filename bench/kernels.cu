// Kernels the execution benchmarks run: nvcc turns this file into PTX at build time, and the
// benchmarks decode and run each entry against a native loop over the same data.
#include <cuda_fp16.h>
#include <mma.h>

constexpr int kTile = 16;
constexpr unsigned kWarp = 32;

// Streaming: one element per thread, straight-line code.
__global__ void scaleAdd(int *a, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    a[i] = a[i] * 3 + 7;
}

__global__ void saxpy(int n, float alpha, const float *x, float *y) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    y[i] = alpha * x[i] + y[i];
}

// C = A * B for n x n matrices, n a multiple of the tile; in float, and in int for the same
// shared-memory and barrier traffic without floating point.
template <typename T> __global__ void matmulTiled(const T *a, const T *b, T *c, int n) {
  __shared__ T aTile[kTile][kTile];
  __shared__ T bTile[kTile][kTile];
  int row = blockIdx.y * kTile + threadIdx.y, col = blockIdx.x * kTile + threadIdx.x;
  T sum = 0;
  for (int t = 0; t < n / kTile; ++t) {
    aTile[threadIdx.y][threadIdx.x] = a[row * n + t * kTile + threadIdx.x];
    bTile[threadIdx.y][threadIdx.x] = b[(t * kTile + threadIdx.y) * n + col];
    __syncthreads();
    for (int k = 0; k < kTile; ++k)
      sum += aTile[threadIdx.y][k] * bTile[k][threadIdx.x];
    __syncthreads();
  }
  c[row * n + col] = sum;
}

// C = A * B for n x n half matrices (row-major) into float, one warp a 16 x 16 tile of C with
// the warp matrix functions (wmma.load, wmma.mma, wmma.store).
__global__ void matmulWmma(const __half *a, const __half *b, float *c, int n) {
  using namespace nvcuda;
  int warp = (blockIdx.x * blockDim.x + threadIdx.x) / kWarp, tiles = n / kTile;
  int tileRow = warp / tiles, tileCol = warp % tiles;
  wmma::fragment<wmma::matrix_a, kTile, kTile, kTile, __half, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, kTile, kTile, kTile, __half, wmma::row_major> fb;
  wmma::fragment<wmma::accumulator, kTile, kTile, kTile, float> acc;
  wmma::fill_fragment(acc, 0.0f);
  for (int k = 0; k < n; k += kTile) {
    wmma::load_matrix_sync(fa, a + tileRow * kTile * n + k, n);
    wmma::load_matrix_sync(fb, b + k * n + tileCol * kTile, n);
    wmma::mma_sync(acc, fa, fb, acc);
  }
  wmma::store_matrix_sync(c + tileRow * kTile * n + tileCol * kTile, acc, n, wmma::mem_row_major);
}

// Block sums: a grid-stride loop, then warp shuffles, then the first warp; float and int.
template <typename T> __global__ void reduceShuffle(const T *in, T *out, unsigned n) {
  __shared__ T warpTotals[kWarp];
  T sum = 0;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    sum += in[i];
  for (unsigned offset = kWarp / 2; offset > 0; offset /= 2)
    sum += __shfl_down_sync(0xffffffffu, sum, offset);
  unsigned lane = threadIdx.x % kWarp, warp = threadIdx.x / kWarp;
  if (lane == 0)
    warpTotals[warp] = sum;
  __syncthreads();
  if (warp == 0) {
    sum = lane < blockDim.x / kWarp ? warpTotals[lane] : T(0);
    for (unsigned offset = kWarp / 2; offset > 0; offset /= 2)
      sum += __shfl_down_sync(0xffffffffu, sum, offset);
    if (lane == 0)
      out[blockIdx.x] = sum;
  }
}

// Block sums in shared memory: one element per thread, then a tree of halvings, each step
// ended by __syncthreads (blocks of 256 threads).
template <typename T> __global__ void reduceShared(const T *in, T *out, unsigned n) {
  __shared__ T partial[256];
  unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
  partial[t] = i < n ? in[i] : T(0);
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s)
      partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0)
    out[blockIdx.x] = partial[0];
}

template __global__ void matmulTiled<float>(const float *, const float *, float *, int);
template __global__ void matmulTiled<int>(const int *, const int *, int *, int);
template __global__ void reduceShuffle<float>(const float *, float *, unsigned);
template __global__ void reduceShuffle<int>(const int *, int *, unsigned);
template __global__ void reduceShared<int>(const int *, int *, unsigned);
