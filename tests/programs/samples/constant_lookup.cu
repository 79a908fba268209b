// Lookup tables in __constant__ memory filled by cudaMemcpyToSymbol, whole and at an offset:
// every thread maps its value through a substitution table and adds a per-round key, the way a
// block cipher's rounds use their tables. A copy past the symbol's end must be refused.
#include <cstdint>
#include <vector>

#include "sample_check.h"

constexpr int kRounds = 4;
__constant__ uint32_t substitution[256];
__constant__ uint32_t roundKeys[kRounds];

__global__ void encrypt(const uint32_t *in, uint32_t *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  uint32_t value = in[i];
  for (int r = 0; r < kRounds; ++r)
    value = (substitution[value & 0xff] ^ (value >> 8)) + roundKeys[r];
  out[i] = value;
}

static uint32_t hostEncrypt(uint32_t value, const std::vector<uint32_t> &table,
                            const uint32_t *keys) {
  for (int r = 0; r < kRounds; ++r)
    value = (table[value & 0xff] ^ (value >> 8)) + keys[r];
  return value;
}

int main() {
  sample::program_name = "constant_lookup";
  std::vector<uint32_t> table(256);
  uint32_t state = 12345;
  for (uint32_t &entry : table) {
    state = state * 1664525u + 1013904223u;
    entry = state;
  }
  uint32_t keys[kRounds] = {0x01234567u, 0x89abcdefu, 0xdeadbeefu, 0x0badf00du};
  CUDA_CHECK(cudaMemcpyToSymbol(substitution, table.data(), 256 * sizeof(uint32_t)));
  // The keys in two copies: the first two, then the last two at an offset.
  CUDA_CHECK(cudaMemcpyToSymbol(roundKeys, keys, 2 * sizeof(uint32_t)));
  CUDA_CHECK(cudaMemcpyToSymbol(roundKeys, keys + 2, 2 * sizeof(uint32_t), 2 * sizeof(uint32_t)));

  sample::Mismatches wrong("lookup");
  // A copy that would run past the end of the symbol changes nothing and is refused.
  cudaError_t refused = cudaMemcpyToSymbol(roundKeys, keys, sizeof keys, sizeof(uint32_t));
  if (refused != cudaErrorInvalidValue)
    wrong.report("a copy past the end of roundKeys gave %s", cudaGetErrorName(refused));
  cudaGetLastError(); // the refusal above is expected: clear it

  const int n = 65536;
  std::vector<uint32_t> values(n);
  for (int i = 0; i < n; ++i)
    values[i] = static_cast<uint32_t>(i) * 2654435761u;
  sample::DeviceBuffer<uint32_t> in(n), out(n);
  in.upload(values);
  encrypt<<<(n + 255) / 256, 256>>>(in.get(), out.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<uint32_t> got;
  out.download(got);
  for (int i = 0; i < n; ++i) {
    uint32_t expected = hostEncrypt(values[i], table, keys);
    if (got[i] != expected)
      wrong.report("element %d: %#x, expected %#x", i, got[i], expected);
  }
  return sample::verdict(wrong.count());
}
