// Matrix multiply the way hand-tuned kernels feed tensor cores: tiles copied into shared memory
// with asynchronous copies (__pipeline_memcpy_async: cp.async from sm_80), fragments loaded
// with ldmatrix, and products from mma.sync (m16n8k16 from sm_80, two m16n8k8 before), in the
// fragment layouts the PTX ISA documents. D = A * B + C with A row-major half, B column-major
// half and C, D row-major float; small integers make every sum exact in any order.
#include <cstdint>
#include <random>
#include <vector>

#include <cuda_fp16.h>
#include <cuda_pipeline.h>

#include "sample_check.h"

constexpr int kM = 16, kN = 8, kK = 16; // one warp's tile and k step

__device__ uint32_t sharedAddress(const void *pointer) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(pointer));
}

// One block of one warp per 16x8 tile of D. A is rows x inner, B is stored as its transpose
// (cols x inner, row-major), so that both tiles are rows of 16 halves.
__global__ void mmaTiles(const __half *a, const __half *bT, const float *c, float *d, int inner,
                         int cols) {
  __shared__ __align__(16) __half aTile[kM * kK];
  __shared__ __align__(16) __half bTile[kN * kK];
  const int lane = threadIdx.x, group = lane / 4, thread = lane % 4;
  const int tileRow = blockIdx.y * kM, tileCol = blockIdx.x * kN;
  // The accumulator fragment: element i at row group + 8 (i / 2), column 2 thread + i % 2.
  float acc[4];
  for (int i = 0; i < 4; ++i)
    acc[i] = c[(tileRow + group + 8 * (i / 2)) * cols + tileCol + 2 * thread + i % 2];
  for (int k = 0; k < inner; k += kK) {
    // A's tile is 32 chunks of 16 bytes (one a lane), B's 16.
    const int row = lane / 2, half = lane % 2;
    __pipeline_memcpy_async(&aTile[row * kK + half * 8], &a[(tileRow + row) * inner + k + half * 8],
                            16);
    if (lane < 16)
      __pipeline_memcpy_async(&bTile[row * kK + half * 8],
                              &bT[(tileCol + row) * inner + k + half * 8], 16);
    __pipeline_commit();
    __pipeline_wait_prior(0);
    __syncwarp();
    // ldmatrix.x4: lanes 8j .. 8j + 7 address the rows of A's 8x8 quarter j (rows 8 (j % 2),
    // columns 8 (j / 2)); x2 for B's two quarters along k.
    const int quarter = lane / 8, r = lane % 8;
    uint32_t fa[4], fb[2];
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];"
                 : "=r"(fa[0]), "=r"(fa[1]), "=r"(fa[2]), "=r"(fa[3])
                 : "r"(sharedAddress(&aTile[((quarter % 2) * 8 + r) * kK + (quarter / 2) * 8])));
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0, %1}, [%2];"
                 : "=r"(fb[0]), "=r"(fb[1])
                 : "r"(sharedAddress(&bTile[r * kK + (quarter % 2) * 8])));
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, "
                 "{%4, %5, %6, %7}, {%8, %9}, {%0, %1, %2, %3};"
                 : "+f"(acc[0]), "+f"(acc[1]), "+f"(acc[2]), "+f"(acc[3])
                 : "r"(fa[0]), "r"(fa[1]), "r"(fa[2]), "r"(fa[3]), "r"(fb[0]), "r"(fb[1]));
#else
    for (int step = 0; step < 2; ++step)
      asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, "
                   "{%4, %5}, {%6}, {%0, %1, %2, %3};"
                   : "+f"(acc[0]), "+f"(acc[1]), "+f"(acc[2]), "+f"(acc[3])
                   : "r"(fa[2 * step]), "r"(fa[2 * step + 1]), "r"(fb[step]));
#endif
    __syncwarp();
  }
  for (int i = 0; i < 4; ++i)
    d[(tileRow + group + 8 * (i / 2)) * cols + tileCol + 2 * thread + i % 2] = acc[i];
}

struct Case {
  const char *name;
  int rows, inner, cols;
};

static int runCase(const Case &test, std::mt19937 &random) {
  sample::Mismatches mismatches(test.name);
  const int m = test.rows, n = test.cols, k = test.inner;
  std::uniform_int_distribution<int> small(-6, 6), big(-1000, 1000);
  std::vector<float> a(size_t(m) * k), bT(size_t(n) * k), c(size_t(m) * n);
  for (float &v : a)
    v = static_cast<float>(small(random));
  for (float &v : bT)
    v = static_cast<float>(small(random));
  for (float &v : c)
    v = static_cast<float>(big(random));
  std::vector<__half> ha(a.size()), hb(bT.size());
  for (size_t i = 0; i < a.size(); ++i)
    ha[i] = __float2half_rn(a[i]);
  for (size_t i = 0; i < bT.size(); ++i)
    hb[i] = __float2half_rn(bT[i]);
  sample::DeviceBuffer<__half> da(ha.size()), db(hb.size());
  sample::DeviceBuffer<float> dc(c.size()), dd(c.size());
  da.upload(ha);
  db.upload(hb);
  dc.upload(c);
  mmaTiles<<<dim3(n / kN, m / kM), 32>>>(da.get(), db.get(), dc.get(), dd.get(), k, n);
  CUDA_CHECK_LAUNCH();
  std::vector<float> d;
  dd.download(d);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float expected = c[i * n + j];
      for (int p = 0; p < k; ++p)
        expected += a[i * k + p] * bT[j * k + p];
      if (d[i * n + j] != expected)
        mismatches.report("D[%d][%d] = %.9g, expected %.9g", i, j, d[i * n + j], expected);
    }
  return mismatches.count();
}

int main() {
  sample::program_name = "mma_ldmatrix";
  std::mt19937 random(168);
  int mismatches = 0;
  for (const Case &test : {Case{"one tile", 16, 16, 8}, Case{"64x48 by 48x32", 64, 48, 32}})
    mismatches += runCase(test, random);
  return sample::verdict(mismatches);
}
