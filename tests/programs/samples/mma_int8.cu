// An 8-bit integer matrix multiply on mma.sync, in the fragment layouts the PTX ISA documents:
// each warp computes a 16x8 tile of D = A * B + C with signed A, unsigned B and 32-bit integer
// C and D, 32 steps of k at a time: one m16n8k32 from sm_80, four m8n8k16 before. Fragments
// are read straight from global memory, A row-major and B stored as its transpose, so that each
// register is four consecutive bytes along k. Integer sums are exact and wrap modulo 2^32; the
// accumulators start near the top of the range so that some do, and the device's results must
// equal the host's bit for bit.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sample_check.h"

constexpr int kM = 16, kN = 8, kK = 32; // one warp's tile and k step

__global__ void mmaInt8(const int8_t *a, const uint8_t *bT, const int *c, int *d, int inner,
                        int cols) {
  const int lane = threadIdx.x % 32, group = lane / 4, thread = lane % 4;
  const int tileRow = blockIdx.y * kM, tileCol = blockIdx.x * kN;
  // The accumulator: element i at row group + 8 (i / 2), column 2 thread + i % 2.
  int acc[4];
  for (int i = 0; i < 4; ++i)
    acc[i] = c[(tileRow + group + 8 * (i / 2)) * cols + tileCol + 2 * thread + i % 2];
  for (int k = 0; k < inner; k += kK) {
    // A's register j: row group + 8 (j % 2), k from 16 (j / 2) + 4 thread; B's register j:
    // column group, k from 16 j + 4 thread.
    uint32_t fa[4], fb[2];
    for (int j = 0; j < 4; ++j)
      fa[j] = *reinterpret_cast<const uint32_t *>(
          &a[(tileRow + group + 8 * (j % 2)) * inner + k + 16 * (j / 2) + 4 * thread]);
    for (int j = 0; j < 2; ++j)
      fb[j] = *reinterpret_cast<const uint32_t *>(
          &bT[(tileCol + group) * inner + k + 16 * j + 4 * thread]);
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k32.row.col.s32.s8.u8.s32 {%0, %1, %2, %3}, "
                 "{%4, %5, %6, %7}, {%8, %9}, {%0, %1, %2, %3};"
                 : "+r"(acc[0]), "+r"(acc[1]), "+r"(acc[2]), "+r"(acc[3])
                 : "r"(fa[0]), "r"(fa[1]), "r"(fa[2]), "r"(fa[3]), "r"(fb[0]), "r"(fb[1]));
#else
    // m8n8k16 for each half of the rows and each half of the step.
    for (int half = 0; half < 2; ++half)
      for (int step = 0; step < 2; ++step)
        asm volatile("mma.sync.aligned.m8n8k16.row.col.s32.s8.u8.s32 {%0, %1}, {%2}, {%3}, "
                     "{%0, %1};"
                     : "+r"(acc[2 * half]), "+r"(acc[2 * half + 1])
                     : "r"(fa[half + 2 * step]), "r"(fb[step]));
#endif
  }
  for (int i = 0; i < 4; ++i)
    d[(tileRow + group + 8 * (i / 2)) * cols + tileCol + 2 * thread + i % 2] = acc[i];
}

int main() {
  sample::program_name = "mma_int8";
  const int rows = 48, inner = 96, cols = 40;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> any_byte(0, 255), offset(0, 1 << 20);
  std::vector<int8_t> a(rows * inner);
  std::vector<uint8_t> bT(cols * inner);
  std::vector<int> c(rows * cols);
  for (int8_t &x : a)
    x = static_cast<int8_t>(any_byte(random) - 128);
  for (uint8_t &x : bT)
    x = static_cast<uint8_t>(any_byte(random));
  for (int &x : c)
    x = offset(random) % 2 ? 0x7ff00000 + offset(random) : -offset(random);
  sample::DeviceBuffer<int8_t> da(a.size());
  sample::DeviceBuffer<uint8_t> db(bT.size());
  sample::DeviceBuffer<int> dc(c.size()), dd(c.size());
  da.upload(a);
  db.upload(bT);
  dc.upload(c);
  mmaInt8<<<dim3(cols / kN, rows / kM), 32>>>(da.get(), db.get(), dc.get(), dd.get(), inner, cols);
  CUDA_CHECK_LAUNCH();
  std::vector<int> got;
  dd.download(got);
  sample::Mismatches wrong("mma int8");
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      uint32_t sum = static_cast<uint32_t>(c[i * cols + j]);
      for (int p = 0; p < inner; ++p)
        sum += static_cast<uint32_t>(a[i * inner + p] * bT[j * inner + p]);
      if (static_cast<uint32_t>(got[i * cols + j]) != sum)
        wrong.report("d[%d][%d] = %d, expected %d", i, j, got[i * cols + j],
                     static_cast<int>(sum));
    }
  return sample::verdict(wrong.count());
}
