// A kernel that takes a 32,000-byte table by value, as kernels may since CUDA 12.1: every
// thread looks up its coefficients in the parameter and evaluates a polynomial, and a second
// kernel takes a table and a pointer after it, so the pointer sits near the block's far end.
#include <cstdint>
#include <vector>

#include "sample_check.h"

constexpr int kEntries = 8000; // 32,000 bytes of floats

struct Table {
  float coefficients[kEntries];
};

struct TableAndTail {
  uint32_t words[kEntries - 4];
  uint32_t key;
};

__global__ void evaluate(Table table, const float *x, float *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  const float *c = table.coefficients + (i % (kEntries / 4)) * 4;
  float v = x[i];
  out[i] = ((c[3] * v + c[2]) * v + c[1]) * v + c[0];
}

__global__ void mix(TableAndTail table, uint32_t *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = table.words[(i * 7919) % (kEntries - 4)] ^ table.key;
}

int main() {
  sample::program_name = "large_parameters";
  static_assert(sizeof(Table) == 32000, "the table is 32,000 bytes");
  Table table;
  for (int k = 0; k < kEntries; ++k)
    table.coefficients[k] = static_cast<float>((k * 37) % 101) / 16.0f - 3.0f;
  const int n = 20000;
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<float>(i % 64) / 32.0f - 1.0f;
  sample::DeviceBuffer<float> dx(n), dout(n);
  dx.upload(x);
  evaluate<<<(n + 127) / 128, 128>>>(table, dx.get(), dout.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  dout.download(got);
  sample::Mismatches wrong("large parameter");
  for (int i = 0; i < n; ++i) {
    const float *c = table.coefficients + (i % (kEntries / 4)) * 4;
    float v = x[i];
    // Sixteenths and thirty-seconds keep every step exact, fused or not.
    float expected = ((c[3] * v + c[2]) * v + c[1]) * v + c[0];
    if (got[i] != expected)
      wrong.report("evaluate element %d: %g, expected %g", i, got[i], expected);
  }

  static TableAndTail words;
  for (int k = 0; k < kEntries - 4; ++k)
    words.words[k] = static_cast<uint32_t>(k) * 2654435761u;
  words.key = 0x5a5a1234u;
  sample::DeviceBuffer<uint32_t> dmix(n);
  mix<<<(n + 255) / 256, 256>>>(words, dmix.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<uint32_t> mixed;
  dmix.download(mixed);
  for (int i = 0; i < n; ++i) {
    uint32_t expected = words.words[(i * 7919) % (kEntries - 4)] ^ words.key;
    if (mixed[i] != expected)
      wrong.report("mix element %d: %#x, expected %#x", i, mixed[i], expected);
  }
  return sample::verdict(wrong.count());
}
