// A single-precision matrix multiply on the warp matrix functions in tf32 (16x16x8 tiles, from
// sm_80): A row-major and B column-major loaded from float matrices, D = A * B + C in float.
// The tensor cores read ten bits of each input's mantissa, the 13 low bits ignored; the host
// truncates the inputs the same way and sums in the CPU device's documented order (C, then
// k = 0, 1, ..., each product exact and each sum rounded to nearest), so the results must equal
// the host's bit for bit. Then again with the inputs rounded to tf32 first (__float_to_tf32,
// to nearest, ties away from zero), as programs are told to. Before sm_80 the kernel computes
// the same sums one thread at a time.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <mma.h>

#include "sample_check.h"

using namespace nvcuda;

constexpr int kM = 16, kN = 16, kK = 8;

// One warp a 16x16 tile of D. A is rows x inner (row-major), B inner x cols (column-major),
// C and D rows x cols (row-major).
// To the nearest tf32, ties away from zero (the values here are finite and small), as
// __float_to_tf32 rounds.
__host__ __device__ float rounded(float x) {
  uint32_t bits;
  memcpy(&bits, &x, 4);
  bits = (bits + 0x1000u) & ~0x1fffu;
  memcpy(&x, &bits, 4);
  return x;
}

template <bool Round>
__global__ void wmmaTf32(const float *a, const float *b, const float *c, float *d, int inner,
                         int cols) {
  const int tileRow = blockIdx.y * kM, tileCol = blockIdx.x * kN;
#if __CUDA_ARCH__ >= 800
  wmma::fragment<wmma::matrix_a, kM, kN, kK, wmma::precision::tf32, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, kM, kN, kK, wmma::precision::tf32, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, kM, kN, kK, float> acc;
  wmma::load_matrix_sync(acc, c + tileRow * cols + tileCol, cols, wmma::mem_row_major);
  for (int p = 0; p < inner; p += kK) {
    wmma::load_matrix_sync(fa, a + tileRow * inner + p, inner);
    wmma::load_matrix_sync(fb, b + tileCol * inner + p, inner);
    if (Round) {
      for (int e = 0; e < fa.num_elements; ++e)
        fa.x[e] = wmma::__float_to_tf32(fa.x[e]);
      for (int e = 0; e < fb.num_elements; ++e)
        fb.x[e] = wmma::__float_to_tf32(fb.x[e]);
    }
    wmma::mma_sync(acc, fa, fb, acc);
  }
  wmma::store_matrix_sync(d + tileRow * cols + tileCol, acc, cols, wmma::mem_row_major);
#else
  for (int e = threadIdx.x; e < kM * kN; e += blockDim.x) {
    const int i = tileRow + e / kN, j = tileCol + e % kN;
    float sum = c[i * cols + j];
    for (int p = 0; p < inner; ++p) {
      float x = a[i * inner + p], y = b[j * inner + p];
      if (Round)
        x = rounded(x), y = rounded(y);
      x = __uint_as_float(__float_as_uint(x) & ~0x1fffu);
      y = __uint_as_float(__float_as_uint(y) & ~0x1fffu);
      sum = __fadd_rn(sum, __fmul_rn(x, y));
    }
    d[i * cols + j] = sum;
  }
#endif
}

static float truncated(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits &= ~0x1fffu;
  std::memcpy(&x, &bits, 4);
  return x;
}

template <bool Round>
static int runCase(const std::vector<float> &a, const std::vector<float> &b,
                   const std::vector<float> &c, int rows, int inner, int cols) {
  sample::DeviceBuffer<float> da(a.size()), db(b.size()), dc(c.size()), dd(c.size());
  da.upload(a);
  db.upload(b);
  dc.upload(c);
  wmmaTf32<Round><<<dim3(cols / kN, rows / kM), 32>>>(da.get(), db.get(), dc.get(), dd.get(),
                                                       inner, cols);
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  dd.download(got);
  sample::Mismatches wrong(Round ? "wmma tf32, rounded inputs" : "wmma tf32");
  int changed = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      float sum = c[i * cols + j], untouched = c[i * cols + j];
      for (int p = 0; p < inner; ++p) {
        const float x = a[i * inner + p], y = b[j * inner + p];
        sum += Round ? rounded(x) * rounded(y) : truncated(x) * truncated(y);
        untouched += x * y;
      }
      changed += sum != untouched;
      if (got[i * cols + j] != sum)
        wrong.report("d[%d][%d] = %.9g, expected %.9g", i, j, got[i * cols + j], sum);
    }
  if (changed == 0)
    wrong.report("%s", "no element shows the inputs' loss of precision");
  return wrong.count();
}

int main() {
  sample::program_name = "wmma_tf32";
  const int rows = 32, inner = 24, cols = 32;
  std::mt19937 random(8);
  // Values with up to 14 significant bits, so that dropping the 13 low bits of the mantissa
  // changes many of them.
  std::uniform_int_distribution<int> mantissa(-8191, 8191);
  std::vector<float> a(rows * inner), b(cols * inner), c(rows * cols);
  for (float &x : a)
    x = mantissa(random) / 4096.0f;
  for (float &x : b)
    x = mantissa(random) / 4096.0f;
  for (float &x : c)
    x = static_cast<float>(mantissa(random) / 64);
  return sample::verdict(runCase<false>(a, b, c, rows, inner, cols) +
                         runCase<true>(a, b, c, rows, inner, cols));
}
