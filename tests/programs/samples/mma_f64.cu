// A double-precision matrix multiply on mma.sync m8n8k4 (the double tensor cores from sm_80;
// before that, the same fused multiply-adds one thread at a time), in the fragment layout the
// PTX ISA documents: each warp computes an 8x8 tile of D = A * B + C, four steps of k at a
// time. The host computes the same fused multiply-adds in the order of k, so the device's
// results must equal the host's bit for bit.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kTile = 8, kStep = 4;

__global__ void dmma(const double *a, const double *b, const double *c, double *d, int inner,
                     int cols) {
  const int lane = threadIdx.x % 32, group = lane / 4, thread = lane % 4;
  const int tileRow = blockIdx.y * kTile, tileCol = blockIdx.x * kTile;
  // C and D: element i at row group, column 2 thread + i.
  double acc[2];
  for (int i = 0; i < 2; ++i)
    acc[i] = c[(tileRow + group) * cols + tileCol + 2 * thread + i];
  for (int k = 0; k < inner; k += kStep) {
#if __CUDA_ARCH__ >= 800
    // A's register: A[group][thread] of the step; B's: B[thread][group].
    double fa = a[(tileRow + group) * inner + k + thread];
    double fb = b[(k + thread) * cols + tileCol + group];
    asm volatile("mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%0, %1}, {%2}, {%3}, "
                 "{%0, %1};"
                 : "+d"(acc[0]), "+d"(acc[1])
                 : "d"(fa), "d"(fb));
#else
    for (int i = 0; i < 2; ++i)
      for (int p = 0; p < kStep; ++p)
        acc[i] = fma(a[(tileRow + group) * inner + k + p],
                     b[(k + p) * cols + tileCol + 2 * thread + i], acc[i]);
#endif
  }
  for (int i = 0; i < 2; ++i)
    d[(tileRow + group) * cols + tileCol + 2 * thread + i] = acc[i];
}

int main() {
  sample::program_name = "mma_f64";
  const int rows = 24, inner = 36, cols = 32;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> any(-2.0, 2.0);
  std::vector<double> a(rows * inner), b(inner * cols), c(rows * cols);
  for (double &x : a)
    x = any(random);
  for (double &x : b)
    x = any(random);
  for (double &x : c)
    x = any(random) * 100.0;
  sample::DeviceBuffer<double> da(a.size()), db(b.size()), dc(c.size()), dd(c.size());
  da.upload(a);
  db.upload(b);
  dc.upload(c);
  dmma<<<dim3(cols / kTile, rows / kTile), 32>>>(da.get(), db.get(), dc.get(), dd.get(), inner,
                                                  cols);
  CUDA_CHECK_LAUNCH();
  std::vector<double> got;
  dd.download(got);
  sample::Mismatches wrong("mma f64");
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double sum = c[i * cols + j];
      for (int p = 0; p < inner; ++p)
        sum = std::fma(a[i * inner + p], b[p * cols + j], sum);
      if (got[i * cols + j] != sum)
        wrong.report("d[%d][%d] = %.17g, expected %.17g", i, j, got[i * cols + j], sum);
    }
  return sample::verdict(wrong.count());
}
