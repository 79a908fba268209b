// Matrix multiply on the warp matrix functions (nvcuda::wmma, 16x16x16 tiles): D = A * B + C
// with half inputs and a float accumulator, A row-major and B column-major read straight from
// global memory; and the same with a half accumulator, A column-major and B row-major staged
// through shared memory, D stored column-major. Inputs are small multiples of 1/4 and small
// integers, so every product and partial sum is exact and any order of summation gives the
// host's result bit for bit.
#include <cstdint>
#include <random>
#include <vector>

#include <cuda_fp16.h>
#include <mma.h>

#include "sample_check.h"

using namespace nvcuda;

constexpr int kTile = 16;

// One warp a 16x16 tile of D. A is rows x inner (row-major), B inner x cols (column-major),
// C and D rows x cols (row-major).
__global__ void wmmaGlobal(const __half *a, const __half *b, const float *c, float *d, int rows,
                           int inner, int cols) {
  int warp = (blockIdx.x * blockDim.x + threadIdx.x) / warpSize;
  int tilesPerRow = cols / kTile;
  int tileRow = warp / tilesPerRow, tileCol = warp % tilesPerRow;
  if (tileRow * kTile >= rows)
    return;
  wmma::fragment<wmma::matrix_a, kTile, kTile, kTile, __half, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, kTile, kTile, kTile, __half, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, kTile, kTile, kTile, float> acc;
  const float *cTile = c + tileRow * kTile * cols + tileCol * kTile;
  wmma::load_matrix_sync(acc, cTile, cols, wmma::mem_row_major);
  for (int k = 0; k < inner; k += kTile) {
    wmma::load_matrix_sync(fa, a + tileRow * kTile * inner + k, inner);
    wmma::load_matrix_sync(fb, b + tileCol * kTile * inner + k, inner);
    wmma::mma_sync(acc, fa, fb, acc);
  }
  wmma::store_matrix_sync(d + tileRow * kTile * cols + tileCol * kTile, acc, cols,
                          wmma::mem_row_major);
}

// One block of one warp per 16x16 tile. A is rows x inner (column-major), B inner x cols
// (row-major), C and D rows x cols (column-major), all half.
__global__ void wmmaShared(const __half *a, const __half *b, const __half *c, __half *d, int rows,
                           int inner) {
  __shared__ __half aTile[kTile * kTile], bTile[kTile * kTile];
  int tileRow = blockIdx.y, tileCol = blockIdx.x;
  int lane = threadIdx.x;
  wmma::fragment<wmma::matrix_a, kTile, kTile, kTile, __half, wmma::col_major> fa;
  wmma::fragment<wmma::matrix_b, kTile, kTile, kTile, __half, wmma::row_major> fb;
  wmma::fragment<wmma::accumulator, kTile, kTile, kTile, __half> acc;
  wmma::load_matrix_sync(acc, c + tileCol * kTile * rows + tileRow * kTile, rows,
                         wmma::mem_col_major);
  int cols = gridDim.x * kTile;
  for (int k = 0; k < inner; k += kTile) {
    // aTile column-major (column k' holds A[tileRow*16 .. +16][k + k']), bTile row-major.
    for (int e = lane; e < kTile * kTile; e += warpSize) {
      int r = e % kTile, s = e / kTile;
      aTile[e] = a[(k + s) * rows + tileRow * kTile + r];
      bTile[e] = b[(k + s) * cols + tileCol * kTile + r];
    }
    __syncwarp();
    wmma::load_matrix_sync(fa, aTile, kTile);
    wmma::load_matrix_sync(fb, bTile, kTile);
    wmma::mma_sync(acc, fa, fb, acc);
    __syncwarp();
  }
  wmma::store_matrix_sync(d + tileCol * kTile * rows + tileRow * kTile, acc, rows,
                          wmma::mem_col_major);
}

struct Case {
  const char *name;
  int rows, inner, cols;
};

// A quarter-step value in [-2, 2] or an integer in [-range, range], as float and as half.
static std::vector<float> values(size_t count, bool quarters, int range, std::mt19937 &random) {
  std::uniform_int_distribution<int> pick(quarters ? -8 : -range, quarters ? 8 : range);
  std::vector<float> out(count);
  for (float &v : out)
    v = quarters ? pick(random) / 4.0f : static_cast<float>(pick(random));
  return out;
}

static std::vector<__half> to_half(const std::vector<float> &in) {
  std::vector<__half> out(in.size());
  for (size_t k = 0; k < in.size(); ++k)
    out[k] = __float2half_rn(in[k]);
  return out;
}

static int runGlobal(const Case &test, std::mt19937 &random) {
  sample::Mismatches mismatches(test.name);
  const int m = test.rows, n = test.cols, k = test.inner;
  std::vector<float> a = values(size_t(m) * k, true, 0, random);  // row-major
  std::vector<float> b = values(size_t(k) * n, false, 8, random); // column-major
  std::vector<float> c = values(size_t(m) * n, false, 100, random);
  sample::DeviceBuffer<__half> da(a.size()), db(b.size());
  sample::DeviceBuffer<float> dc(c.size()), dd(c.size());
  da.upload(to_half(a));
  db.upload(to_half(b));
  dc.upload(c);
  const int warps = (m / kTile) * (n / kTile), warpsPerBlock = 4;
  wmmaGlobal<<<(warps + warpsPerBlock - 1) / warpsPerBlock, warpsPerBlock * 32>>>(
      da.get(), db.get(), dc.get(), dd.get(), m, k, n);
  CUDA_CHECK_LAUNCH();
  std::vector<float> d;
  dd.download(d);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float expected = c[i * n + j];
      for (int p = 0; p < k; ++p)
        expected += a[i * k + p] * b[j * k + p];
      if (d[i * n + j] != expected)
        mismatches.report("D[%d][%d] = %.9g, expected %.9g", i, j, d[i * n + j], expected);
    }
  return mismatches.count();
}

static int runShared(const Case &test, std::mt19937 &random) {
  sample::Mismatches mismatches(test.name);
  const int m = test.rows, n = test.cols, k = test.inner;
  // |sum| <= 32 * 3 * 3 + 64 = 352: an integer that half holds exactly.
  std::vector<float> a = values(size_t(m) * k, false, 3, random);  // column-major
  std::vector<float> b = values(size_t(k) * n, false, 3, random);  // row-major
  std::vector<float> c = values(size_t(m) * n, false, 64, random); // column-major
  sample::DeviceBuffer<__half> da(a.size()), db(b.size()), dc(c.size()), dd(c.size());
  da.upload(to_half(a));
  db.upload(to_half(b));
  dc.upload(to_half(c));
  wmmaShared<<<dim3(n / kTile, m / kTile), 32>>>(da.get(), db.get(), dc.get(), dd.get(), m, k);
  CUDA_CHECK_LAUNCH();
  std::vector<__half> d;
  dd.download(d);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float expected = c[j * m + i];
      for (int p = 0; p < k; ++p)
        expected += a[p * m + i] * b[p * n + j];
      float got = __half2float(d[j * m + i]);
      if (got != expected)
        mismatches.report("D[%d][%d] = %.9g, expected %.9g", i, j, got, expected);
    }
  return mismatches.count();
}

int main() {
  sample::program_name = "wmma_matmul";
  std::mt19937 random(1616);
  int mismatches = 0;
  for (const Case &test : {Case{"float accumulator, one tile", 16, 16, 16},
                           Case{"float accumulator, 64x48 by 48x80", 64, 48, 80}})
    mismatches += runGlobal(test, random);
  for (const Case &test : {Case{"half accumulator, one tile", 16, 16, 16},
                           Case{"half accumulator, 48x32 by 32x32", 48, 32, 32}})
    mismatches += runShared(test, random);
  return sample::verdict(mismatches);
}
