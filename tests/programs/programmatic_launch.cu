// Programmatic dependent launch as Hopper programs write it (built for sm_90): a producer that
// releases its dependents early with cudaTriggerProgrammaticLaunchCompletion, and a consumer
// launched with programmatic stream serialisation that waits with cudaGridDependencySynchronize
// before it reads what the producer wrote, in a pipeline of rounds. Exit status 0 means every
// value the consumers read was the producers' own.
#include <vector>

#include "program_checks.h"

using checks::expect;
using checks::expect_status;

__global__ void produce(int *data, int n, int round) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] = i * 3 + round;
  cudaTriggerProgrammaticLaunchCompletion();
}

__global__ void consume(const int *data, int *sums, int n) {
  cudaGridDependencySynchronize();
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    sums[i] += data[i];
}

int main() {
  checks::program = "programmatic_launch";
  const int n = 5000, threads = 128, blocks = (n + threads - 1) / threads, rounds = 6;
  int *data = nullptr, *sums = nullptr;
  expect_status(cudaMalloc(&data, n * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMalloc(&sums, n * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemset(sums, 0, n * sizeof(int)), cudaSuccess, "cudaMemset");
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = 1;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(blocks);
  config.blockDim = dim3(threads);
  config.stream = stream;
  config.attrs = &attribute;
  config.numAttrs = 1;
  for (int round = 0; round < rounds; ++round) {
    produce<<<blocks, threads, 0, stream>>>(data, n, round);
    expect_status(cudaGetLastError(), cudaSuccess, "the producer's launch");
    expect_status(cudaLaunchKernelEx(&config, consume, static_cast<const int *>(data), sums, n),
                  cudaSuccess, "the consumer's programmatic launch");
  }
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  std::vector<int> got(n);
  expect_status(cudaMemcpy(got.data(), sums, n * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  bool all = true;
  for (int i = 0; i < n; ++i)
    all = all && got[i] == rounds * i * 3 + rounds * (rounds - 1) / 2;
  expect(all, "every consumer read what its producer wrote");
  return checks::failures == 0 ? 0 : 1;
}
