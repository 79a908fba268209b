// An 8-bit integer matrix multiply on the warp matrix functions: D = A * B + C with signed
// inputs and 32-bit integer accumulators, in the three tile shapes (16x16x16, 32x8x16,
// 8x32x16), A row-major and B column-major from global memory, and again with B row-major
// staged through shared memory and D stored column-major, with unsigned inputs. Integer sums
// are exact: they wrap modulo 2^32 where they overflow (the accumulators start near the top of
// the range, so that some do), or saturate with the multiply's saturating form; the device's
// results must equal the host's bit for bit.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include <mma.h>

#include "sample_check.h"

using namespace nvcuda;

// One warp a tile of D. A is rows x inner (row-major), B inner x cols (column-major),
// C and D rows x cols (row-major).
template <int M, int N, int K, bool Saturate>
__global__ void wmmaGlobal(const signed char *a, const signed char *b, const int *c, int *d,
                           int rows, int inner, int cols) {
  int warp = (blockIdx.x * blockDim.x + threadIdx.x) / warpSize;
  int tilesPerRow = cols / N;
  int tileRow = warp / tilesPerRow, tileCol = warp % tilesPerRow;
  if (tileRow * M >= rows)
    return;
  wmma::fragment<wmma::matrix_a, M, N, K, signed char, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, M, N, K, signed char, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, M, N, K, int> acc;
  wmma::load_matrix_sync(acc, c + tileRow * M * cols + tileCol * N, cols, wmma::mem_row_major);
  for (int p = 0; p < inner; p += K) {
    wmma::load_matrix_sync(fa, a + tileRow * M * inner + p, inner);
    wmma::load_matrix_sync(fb, b + tileCol * N * inner + p, inner);
    wmma::mma_sync(acc, fa, fb, acc, Saturate);
  }
  wmma::store_matrix_sync(d + tileRow * M * cols + tileCol * N, acc, cols, wmma::mem_row_major);
}

// A 16x16 tile per warp with both inputs unsigned, B row-major staged through shared memory, D
// stored column-major (rows x cols, column-major) and the accumulator starting from zero.
__global__ void wmmaShared(const unsigned char *a, const unsigned char *b, int *d, int rows,
                           int inner, int cols) {
  __shared__ unsigned char tileB[16 * 16];
  int tileRow = blockIdx.y, tileCol = blockIdx.x;
  wmma::fragment<wmma::matrix_a, 16, 16, 16, unsigned char, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, unsigned char, wmma::row_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
  wmma::fill_fragment(acc, 0);
  for (int p = 0; p < inner; p += 16) {
    for (int e = threadIdx.x; e < 256; e += blockDim.x)
      tileB[e] = b[(p + e / 16) * cols + tileCol * 16 + e % 16];
    __syncwarp();
    wmma::load_matrix_sync(fa, a + tileRow * 16 * inner + p, inner);
    wmma::load_matrix_sync(fb, tileB, 16);
    wmma::mma_sync(acc, fa, fb, acc);
    __syncwarp();
  }
  wmma::store_matrix_sync(d + tileCol * 16 * rows + tileRow * 16, acc, rows, wmma::mem_col_major);
}

template <int M, int N, int K, bool Saturate = false> int runGlobal(std::mt19937 &random) {
  const int rows = 2 * M, inner = 3 * K, cols = 2 * N;
  std::vector<signed char> a(rows * inner), b(inner * cols);
  std::vector<int> c(rows * cols);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (signed char &x : a)
    x = static_cast<signed char>(any_byte(random) - 128);
  for (signed char &x : b)
    x = static_cast<signed char>(any_byte(random) - 128);
  // Accumulators near the top of the range, so that some sums wrap.
  for (int &x : c)
    x = static_cast<int>(0x7ff00000u + static_cast<unsigned>(any_byte(random)) * 4099u);
  sample::DeviceBuffer<signed char> da(a.size()), db(b.size());
  sample::DeviceBuffer<int> dc(c.size()), dd(c.size());
  da.upload(a);
  db.upload(b);
  dc.upload(c);
  const int warps = (rows / M) * (cols / N);
  wmmaGlobal<M, N, K, Saturate><<<warps, 32>>>(da.get(), db.get(), dc.get(), dd.get(), rows, inner, cols);
  CUDA_CHECK_LAUNCH();
  std::vector<int> got;
  dd.download(got);
  sample::Mismatches wrong("wmma int8 global");
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Each multiply saturates its own sum, as the device's do, one K-step at a time.
      int64_t sum = c[i * cols + j];
      for (int p = 0; p < inner; ++p) {
        sum += a[i * inner + p] * b[j * inner + p];
        if (p % K == K - 1)
          sum = Saturate ? std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)
                         : static_cast<int32_t>(static_cast<uint32_t>(sum));
      }
      if (got[i * cols + j] != sum)
        wrong.report("%dx%dx%d d[%d][%d] = %d, expected %lld", M, N, K, i, j, got[i * cols + j],
                     static_cast<long long>(sum));
    }
  return wrong.count();
}

int main() {
  sample::program_name = "wmma_int8";
  std::mt19937 random(7);
  int mismatches = runGlobal<16, 16, 16>(random) + runGlobal<32, 8, 16>(random) +
                   runGlobal<8, 32, 16>(random) + runGlobal<16, 16, 16, true>(random);

  const int rows = 32, inner = 48, cols = 32;
  std::vector<unsigned char> a(rows * inner), b(inner * cols);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (unsigned char &x : a)
    x = static_cast<unsigned char>(any_byte(random));
  for (unsigned char &x : b)
    x = static_cast<unsigned char>(any_byte(random));
  sample::DeviceBuffer<unsigned char> da(a.size()), db(b.size());
  sample::DeviceBuffer<int> dd(rows * cols);
  da.upload(a);
  db.upload(b);
  wmmaShared<<<dim3(cols / 16, rows / 16), 32>>>(da.get(), db.get(), dd.get(), rows, inner, cols);
  CUDA_CHECK_LAUNCH();
  std::vector<int> got;
  dd.download(got);
  sample::Mismatches wrong("wmma int8 shared");
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      int sum = 0;
      for (int p = 0; p < inner; ++p)
        sum += a[i * inner + p] * b[p * cols + j];
      if (got[j * rows + i] != sum)
        wrong.report("d[%d][%d] = %d, expected %d", i, j, got[j * rows + i], sum);
    }
  return sample::verdict(mismatches + wrong.count());
}
