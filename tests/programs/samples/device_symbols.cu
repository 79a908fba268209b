// __device__ variables: one with an initial value read back before any kernel runs, an array
// written by a kernel and read back with cudaMemcpyFromSymbol (whole and at an offset), and a
// variable set with cudaMemcpyToSymbol that a kernel reads through cudaGetSymbolAddress's
// pointer as well as by name.
#include <vector>

#include "sample_check.h"

__device__ int initialised = 42;
__device__ int squares[64];
__device__ long long scale;

__global__ void fill(long long *scaleThroughPointer, long long *seen) {
  int i = threadIdx.x;
  squares[i] = i * i * static_cast<int>(scale);
  if (i == 0) {
    seen[0] = scale;
    seen[1] = *scaleThroughPointer;
    seen[2] = initialised;
  }
}

int main() {
  sample::program_name = "device_symbols";
  sample::Mismatches wrong("device variables");
  int start = 0;
  CUDA_CHECK(cudaMemcpyFromSymbol(&start, initialised, sizeof start));
  if (start != 42)
    wrong.report("initialised = %d before any kernel, expected 42", start);

  long long factor = 3;
  CUDA_CHECK(cudaMemcpyToSymbol(scale, &factor, sizeof factor));
  long long *scaleAddress = nullptr;
  CUDA_CHECK(cudaGetSymbolAddress(reinterpret_cast<void **>(&scaleAddress), scale));
  sample::DeviceBuffer<long long> seen(3);
  fill<<<1, 64>>>(scaleAddress, seen.get());
  CUDA_CHECK_LAUNCH();

  std::vector<long long> observed;
  seen.download(observed);
  if (observed[0] != 3 || observed[1] != 3 || observed[2] != 42)
    wrong.report("the kernel saw scale %lld, through its address %lld, initialised %lld",
                 observed[0], observed[1], observed[2]);
  std::vector<int> all(64), tail(16);
  CUDA_CHECK(cudaMemcpyFromSymbol(all.data(), squares, 64 * sizeof(int)));
  CUDA_CHECK(cudaMemcpyFromSymbol(tail.data(), squares, 16 * sizeof(int), 48 * sizeof(int)));
  for (int i = 0; i < 64; ++i)
    if (all[i] != 3 * i * i)
      wrong.report("squares[%d] = %d, expected %d", i, all[i], 3 * i * i);
  for (int i = 0; i < 16; ++i)
    if (tail[i] != 3 * (48 + i) * (48 + i))
      wrong.report("squares[%d] at an offset = %d, expected %d", 48 + i, tail[i],
                   3 * (48 + i) * (48 + i));
  return sample::verdict(wrong.count());
}
