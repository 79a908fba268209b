// Benchmarks of the runtime's stream machinery on the CPU device: a launch and its
// synchronisation, asynchronous copies from page-locked memory, event records, and a captured
// graph of ten launches against the ten launches themselves. Linked to the CPU device directly.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

namespace {

__global__ void addOne(int *data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += 1;
}

constexpr int kElements = 256;

struct Fixture {
  cudaStream_t stream = nullptr;
  int *device = nullptr, *host = nullptr;
  Fixture() {
    cudaStreamCreate(&stream);
    cudaMalloc(&device, kElements * sizeof(int));
    cudaMallocHost(&host, kElements * sizeof(int));
  }
  ~Fixture() {
    cudaStreamDestroy(stream);
    cudaFree(device);
    cudaFreeHost(host);
  }
};

bool check(benchmark::State &state, cudaError_t status) {
  if (status != cudaSuccess)
    state.SkipWithError(cudaGetErrorName(status));
  return status == cudaSuccess;
}

// One small launch on a stream and the wait for it: the handoff to the stream's thread and back.
void BM_LaunchAndSynchronize(benchmark::State &state) {
  Fixture f;
  for (auto _ : state) {
    addOne<<<1, kElements, 0, f.stream>>>(f.device, kElements);
    if (!check(state, cudaStreamSynchronize(f.stream)))
      return;
  }
}
BENCHMARK(BM_LaunchAndSynchronize)->UseRealTime();

// The same launch on the legacy default stream followed by a synchronous copy back.
void BM_LaunchAndCopyBack(benchmark::State &state) {
  Fixture f;
  int value = 0;
  for (auto _ : state) {
    addOne<<<1, kElements>>>(f.device, kElements);
    if (!check(state, cudaMemcpy(&value, f.device, sizeof value, cudaMemcpyDeviceToHost)))
      return;
  }
}
BENCHMARK(BM_LaunchAndCopyBack)->UseRealTime();

// Copies in and out of page-locked memory, queued, then one wait.
void BM_AsyncCopyRoundTrip(benchmark::State &state) {
  Fixture f;
  for (auto _ : state) {
    cudaMemcpyAsync(f.device, f.host, kElements * sizeof(int), cudaMemcpyHostToDevice, f.stream);
    cudaMemcpyAsync(f.host, f.device, kElements * sizeof(int), cudaMemcpyDeviceToHost, f.stream);
    if (!check(state, cudaStreamSynchronize(f.stream)))
      return;
  }
  state.SetBytesProcessed(state.iterations() * 2 * kElements * sizeof(int));
}
BENCHMARK(BM_AsyncCopyRoundTrip)->UseRealTime();

// An event recorded on an idle stream and queried.
void BM_EventRecordAndQuery(benchmark::State &state) {
  Fixture f;
  cudaEvent_t event;
  cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
  for (auto _ : state) {
    cudaEventRecord(event, f.stream);
    if (!check(state, cudaEventQuery(event)))
      return;
  }
  cudaEventDestroy(event);
}
BENCHMARK(BM_EventRecordAndQuery)->UseRealTime();

// Ten launches, queued one by one or replayed as one captured graph.
void BM_TenLaunches(benchmark::State &state) {
  Fixture f;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k)
      addOne<<<1, kElements, 0, f.stream>>>(f.device, kElements);
    if (!check(state, cudaStreamSynchronize(f.stream)))
      return;
  }
}
BENCHMARK(BM_TenLaunches)->UseRealTime();

void BM_TenLaunchesAsGraph(benchmark::State &state) {
  Fixture f;
  cudaGraph_t graph = nullptr;
  cudaGraphExec_t exec = nullptr;
  cudaStreamBeginCapture(f.stream, cudaStreamCaptureModeGlobal);
  for (int k = 0; k < 10; ++k)
    addOne<<<1, kElements, 0, f.stream>>>(f.device, kElements);
  if (!check(state, cudaStreamEndCapture(f.stream, &graph)) ||
      !check(state, cudaGraphInstantiate(&exec, graph, 0)))
    return;
  for (auto _ : state) {
    cudaGraphLaunch(exec, f.stream);
    if (!check(state, cudaStreamSynchronize(f.stream)))
      return;
  }
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
}
BENCHMARK(BM_TenLaunchesAsGraph)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
