// C = A * B in float with 16 x 16 tiles staged through shared memory, two barriers a tile, and
// sizes that are not multiples of the tile (edge tiles padded with zeros).
#include <cmath>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kTile = 16;

// A is rows x inner, B is inner x cols, C is rows x cols, all row-major.
__global__ void matmulTiled(const float *a, const float *b, float *c, int rows, int inner,
                            int cols) {
  __shared__ float aTile[kTile][kTile];
  __shared__ float bTile[kTile][kTile];
  int row = blockIdx.y * kTile + threadIdx.y;
  int col = blockIdx.x * kTile + threadIdx.x;
  float sum = 0.0f;
  for (int t = 0; t < (inner + kTile - 1) / kTile; ++t) {
    int aCol = t * kTile + threadIdx.x, bRow = t * kTile + threadIdx.y;
    aTile[threadIdx.y][threadIdx.x] = row < rows && aCol < inner ? a[row * inner + aCol] : 0.0f;
    bTile[threadIdx.y][threadIdx.x] = bRow < inner && col < cols ? b[bRow * cols + col] : 0.0f;
    __syncthreads();
    for (int k = 0; k < kTile; ++k)
      sum += aTile[threadIdx.y][k] * bTile[k][threadIdx.x];
    __syncthreads();
  }
  if (row < rows && col < cols)
    c[row * cols + col] = sum;
}

struct Case {
  const char *name;
  int rows, inner, cols;
  bool integers; // small integers: every product and sum is exact, so C must be exact
};

static int runCase(const Case &test, std::mt19937 &random) {
  sample::Mismatches mismatches(test.name);
  std::vector<float> a(test.rows * test.inner), b(test.inner * test.cols);
  std::uniform_int_distribution<int> digits(-9, 9);
  std::uniform_int_distribution<int> fraction(-1024, 1024);
  for (auto *matrix : {&a, &b})
    for (float &v : *matrix)
      v = test.integers ? static_cast<float>(digits(random))
                        : std::ldexp(static_cast<float>(fraction(random)), -10);
  sample::DeviceBuffer<float> da(a.size()), db(b.size()), dc(test.rows * test.cols);
  da.upload(a);
  db.upload(b);
  dim3 block(kTile, kTile);
  dim3 grid((test.cols + kTile - 1) / kTile, (test.rows + kTile - 1) / kTile);
  matmulTiled<<<grid, block>>>(da.get(), db.get(), dc.get(), test.rows, test.inner, test.cols);
  CUDA_CHECK_LAUNCH();
  std::vector<float> c;
  dc.download(c);
  // Each step of the sum rounds once (a fused multiply-add) or twice (multiply, then add), in
  // the same order as here; the classic bound for such a sum of n products is
  // |error| <= gamma(n + 1) * sum |a_ik * b_kj| with gamma(m) = m u / (1 - m u), u = 2^-24.
  // Inputs are multiples of 2^-10 no smaller than 2^-10, so no product is subnormal and
  // flushing them (-use_fast_math) changes nothing.
  const double u = std::ldexp(1.0, -24);
  const double gamma = (test.inner + 1) * u / (1 - (test.inner + 1) * u);
  for (int i = 0; i < test.rows; ++i)
    for (int j = 0; j < test.cols; ++j) {
      double exact = 0, magnitude = 0;
      for (int k = 0; k < test.inner; ++k) {
        double product = static_cast<double>(a[i * test.inner + k]) * b[k * test.cols + j];
        exact += product;
        magnitude += std::fabs(product);
      }
      double got = c[i * test.cols + j];
      double bound = test.integers ? 0.0 : gamma * magnitude;
      if (!(std::fabs(got - exact) <= bound))
        mismatches.report("C[%d][%d] = %.9g, expected %.9g within %.3g", i, j, got, exact, bound);
    }
  return mismatches.count();
}

int main() {
  sample::program_name = "matmul_tiled";
  std::mt19937 random(16);
  int mismatches = 0;
  for (const Case &test : {Case{"whole tiles, integers", 128, 96, 160, true},
                           Case{"edge tiles, integers", 100, 75, 131, true},
                           Case{"edge tiles, fractions", 200, 150, 180, false},
                           Case{"one row by one column", 1, 300, 1, false}})
    mismatches += runCase(test, random);
  return sample::verdict(mismatches);
}
