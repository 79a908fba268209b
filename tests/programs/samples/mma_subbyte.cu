// Sub-byte tensor-core products on mma.sync, in the fragment layouts the PTX ISA documents: a
// 4-bit integer GEMM (m8n8k32, signed A, unsigned B) and the Hamming distances between rows of
// bits (m8n8k128 .b1 with .xor.popc, the binary GEMM of binarised networks), and from sm_80
// the matching bits' count (.and.popc). Each warp computes an 8x8 tile; each lane's register
// holds its run of a row of A (a column of B): 8 nibbles, or 32 bits. The sums are exact, so
// the device's results must equal the host's bit for bit.
#include <cstdint>
#include <random>
#include <vector>

#include "sample_check.h"

// A: rows x words, B stored as its transpose: cols x words, in 32-bit words of packed elements.
__global__ void subByteGemm(const uint32_t *a, const uint32_t *bT, int *d4, int *dXor, int *dAnd,
                            int words, int cols) {
  const int lane = threadIdx.x % 32, group = lane / 4, thread = lane % 4;
  const int row = blockIdx.y * 8 + group, col = blockIdx.x * 8 + group;
  int acc4[2] = {0, 0}, accXor[2] = {0, 0}, accAnd[2] = {0, 0};
  for (int w = 0; w < words; w += 4) {
    uint32_t fa = a[row * words + w + thread], fb = bT[col * words + w + thread];
    asm volatile("mma.sync.aligned.m8n8k32.row.col.s32.s4.u4.s32 {%0, %1}, {%2}, {%3}, {%0, %1};"
                 : "+r"(acc4[0]), "+r"(acc4[1])
                 : "r"(fa), "r"(fb));
    asm volatile("mma.sync.aligned.m8n8k128.row.col.s32.b1.b1.s32.xor.popc {%0, %1}, {%2}, {%3}, "
                 "{%0, %1};"
                 : "+r"(accXor[0]), "+r"(accXor[1])
                 : "r"(fa), "r"(fb));
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m8n8k128.row.col.s32.b1.b1.s32.and.popc {%0, %1}, {%2}, {%3}, "
                 "{%0, %1};"
                 : "+r"(accAnd[0]), "+r"(accAnd[1])
                 : "r"(fa), "r"(fb));
#else
    // Before sm_80: the same count one thread at a time, for its two elements.
    for (int e = 0; e < 2; ++e)
      for (int k = 0; k < 4; ++k)
        accAnd[e] += __popc(a[row * words + w + k] &
                            bT[(blockIdx.x * 8 + 2 * thread + e) * words + w + k]);
#endif
  }
  for (int e = 0; e < 2; ++e) {
    const int at = row * cols + blockIdx.x * 8 + 2 * thread + e;
    d4[at] = acc4[e];
    dXor[at] = accXor[e];
    dAnd[at] = accAnd[e];
  }
}

int main() {
  sample::program_name = "mma_subbyte";
  const int rows = 16, cols = 24, words = 12; // 96 nibbles or 384 bits of k
  std::mt19937 random(3);
  std::vector<uint32_t> a(rows * words), bT(cols * words);
  for (uint32_t &x : a)
    x = static_cast<uint32_t>(random());
  for (uint32_t &x : bT)
    x = static_cast<uint32_t>(random());
  sample::DeviceBuffer<uint32_t> da(a.size()), db(bT.size());
  sample::DeviceBuffer<int> d4(rows * cols), dXor(rows * cols), dAnd(rows * cols);
  da.upload(a);
  db.upload(bT);
  subByteGemm<<<dim3(cols / 8, rows / 8), 32>>>(da.get(), db.get(), d4.get(), dXor.get(),
                                                 dAnd.get(), words, cols);
  CUDA_CHECK_LAUNCH();
  std::vector<int> got4, gotXor, gotAnd;
  d4.download(got4);
  dXor.download(gotXor);
  dAnd.download(gotAnd);
  sample::Mismatches wrong("sub-byte");
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      int sum4 = 0, hamming = 0, matching = 0;
      for (int w = 0; w < words; ++w) {
        const uint32_t x = a[i * words + w], y = bT[j * words + w];
        for (int n = 0; n < 8; ++n) {
          const int sa = static_cast<int>(x << (28 - 4 * n)) >> 28; // signed nibble
          const int ub = (y >> (4 * n)) & 0xf;
          sum4 += sa * ub;
        }
        hamming += __builtin_popcount(x ^ y);
        matching += __builtin_popcount(x & y);
      }
      const int at = i * cols + j;
      if (got4[at] != sum4)
        wrong.report("s4 d[%d][%d] = %d, expected %d", i, j, got4[at], sum4);
      if (gotXor[at] != hamming)
        wrong.report("xor d[%d][%d] = %d, expected %d", i, j, gotXor[at], hamming);
      if (gotAnd[at] != matching)
        wrong.report("and d[%d][%d] = %d, expected %d", i, j, gotAnd[at], matching);
    }
  return sample::verdict(wrong.count());
}
