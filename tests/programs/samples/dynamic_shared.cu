// Shared memory sized at launch (extern __shared__, the third <<<>>> argument): each block
// reverses its slice of an array through a dynamic buffer, and a second kernel carves one
// dynamic buffer into a double, a float and an int array at computed offsets. Sizes up to the
// 48 KiB a block may take without opting in; one byte more is refused.
#include <cstdint>
#include <vector>

#include "sample_check.h"

__global__ void reverseSlices(int *data) {
  extern __shared__ int slice[];
  int t = threadIdx.x, base = blockIdx.x * blockDim.x;
  slice[t] = data[base + t];
  __syncthreads();
  data[base + t] = slice[blockDim.x - 1 - t];
}

// One buffer holding n doubles, then n floats, then n ints; each thread fills its slot of all
// three, then reads its mirror's.
__global__ void mixedLayout(const int *in, double *outD, float *outF, int *outI) {
  extern __shared__ double pool[];
  int n = blockDim.x, t = threadIdx.x, i = blockIdx.x * n + t;
  double *doubles = pool;
  float *floats = reinterpret_cast<float *>(doubles + n);
  int *ints = reinterpret_cast<int *>(floats + n);
  doubles[t] = in[i] * 0.5;
  floats[t] = in[i] * 0.25f;
  ints[t] = in[i] * 3;
  __syncthreads();
  int mirror = n - 1 - t;
  outD[i] = doubles[mirror];
  outF[i] = floats[mirror];
  outI[i] = ints[mirror];
}

int main() {
  sample::program_name = "dynamic_shared";
  sample::Mismatches wrong("dynamic shared memory");
  // Threads per block and blocks: small, a warp and a bit, the largest block.
  for (int threads : {1, 40, 256, 1024}) {
    const int blocks = 64, n = blocks * threads;
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i)
      values[i] = i * 7 - 1000;
    sample::DeviceBuffer<int> data(n), outI(n);
    sample::DeviceBuffer<double> outD(n);
    sample::DeviceBuffer<float> outF(n);
    data.upload(values);
    reverseSlices<<<blocks, threads, threads * sizeof(int)>>>(data.get());
    CUDA_CHECK_LAUNCH();
    std::vector<int> reversed;
    data.download(reversed);
    data.upload(values);
    size_t mixedBytes = threads * (sizeof(double) + sizeof(float) + sizeof(int));
    mixedLayout<<<blocks, threads, mixedBytes>>>(data.get(), outD.get(), outF.get(), outI.get());
    CUDA_CHECK_LAUNCH();
    std::vector<double> d;
    std::vector<float> f;
    std::vector<int> k;
    outD.download(d);
    outF.download(f);
    outI.download(k);
    for (int i = 0; i < n; ++i) {
      int block = i / threads, t = i % threads;
      int mirror = values[block * threads + threads - 1 - t];
      if (reversed[i] != mirror)
        wrong.report("%d threads, reversed element %d: %d, expected %d", threads, i, reversed[i],
                     mirror);
      // Products by powers of two of small ints: exact in float and double.
      if (d[i] != mirror * 0.5 || f[i] != mirror * 0.25f || k[i] != mirror * 3)
        wrong.report("%d threads, mixed element %d: %g %g %d, expected %g %g %d", threads, i, d[i],
                     static_cast<double>(f[i]), k[i], mirror * 0.5,
                     static_cast<double>(mirror * 0.25f), mirror * 3);
    }
  }
  // The whole 48 KiB a block may take, then one byte more, which the launch must refuse.
  const int largest = 48 * 1024 / sizeof(int);
  sample::DeviceBuffer<int> big(largest);
  std::vector<int> values(largest);
  for (int i = 0; i < largest; ++i)
    values[i] = i;
  big.upload(values);
  // 1024 threads reverse the first 1024 elements, with 48 KiB of dynamic shared memory.
  reverseSlices<<<1, 1024, 48 * 1024>>>(big.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> got;
  big.download(got);
  for (int i = 0; i < 1024; ++i)
    if (got[i] != 1023 - i)
      wrong.report("48 KiB launch, element %d: %d, expected %d", i, got[i], 1023 - i);
  reverseSlices<<<1, 1024, 48 * 1024 + 1>>>(big.get());
  cudaError_t refused = cudaGetLastError();
  if (refused != cudaErrorInvalidValue)
    wrong.report("a launch with 48 KiB + 1 of shared memory gave %s", cudaGetErrorName(refused));
  CUDA_CHECK(cudaDeviceSynchronize());
  big.download(got);
  for (int i = 0; i < 1024; ++i)
    if (got[i] != 1023 - i)
      wrong.report("the refused launch changed element %d", i);
  return sample::verdict(wrong.count());
}
