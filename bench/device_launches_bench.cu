// Benchmarks of dynamic parallelism on the CPU device: a kernel launching many small grids, and
// a recursive quicksort whose every partition launches two more grids. Linked to the CPU device
// directly.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

namespace {

__global__ void mark(int *marks, int k) {
  if (threadIdx.x == 0)
    marks[k] = k;
}

__global__ void launchMany(int *marks, int count) {
  for (int k = 0; k < count; ++k)
    mark<<<1, 32>>>(marks, k);
}

__global__ void quicksort(unsigned *data, int left, int right) {
  if (right - left < 16) {
    for (int i = left; i <= right; ++i)
      for (int j = i + 1; j <= right; ++j)
        if (data[j] < data[i]) {
          const unsigned kept = data[i];
          data[i] = data[j];
          data[j] = kept;
        }
    return;
  }
  const unsigned pivot = data[left + (right - left) / 2];
  int l = left, r = right;
  while (l <= r) {
    while (data[l] < pivot)
      ++l;
    while (data[r] > pivot)
      --r;
    if (l <= r) {
      const unsigned kept = data[l];
      data[l++] = data[r];
      data[r--] = kept;
    }
  }
  if (left < r)
    quicksort<<<1, 1, 0, cudaStreamFireAndForget>>>(data, left, r);
  if (l < right)
    quicksort<<<1, 1, 0, cudaStreamFireAndForget>>>(data, l, right);
}

bool check(benchmark::State &state, cudaError_t status) {
  if (status != cudaSuccess)
    state.SkipWithError(cudaGetErrorName(status));
  return status == cudaSuccess;
}

// One thread launching `count` grids of 32 threads: the cost of a launch from the device.
void BM_LaunchesFromTheDevice(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  int *marks = nullptr;
  cudaMalloc(&marks, count * sizeof(int));
  for (auto _ : state) {
    launchMany<<<1, 1>>>(marks, count);
    if (!check(state, cudaDeviceSynchronize()))
      break;
  }
  state.SetItemsProcessed(state.iterations() * count);
  cudaFree(marks);
}
BENCHMARK(BM_LaunchesFromTheDevice)->Arg(16)->Arg(1024)->UseRealTime();

// 4,096 values sorted by grids of one thread each, about 500 of them.
void BM_RecursiveQuicksort(benchmark::State &state) {
  constexpr int kCount = 4096;
  unsigned host[kCount];
  unsigned *data = nullptr;
  cudaMalloc(&data, sizeof host);
  for (auto _ : state) {
    state.PauseTiming();
    unsigned seed = 7;
    for (unsigned &value : host)
      value = seed = seed * 1103515245u + 12345u;
    cudaMemcpy(data, host, sizeof host, cudaMemcpyHostToDevice);
    state.ResumeTiming();
    quicksort<<<1, 1>>>(data, 0, kCount - 1);
    if (!check(state, cudaDeviceSynchronize()))
      break;
  }
  cudaFree(data);
}
BENCHMARK(BM_RecursiveQuicksort)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
