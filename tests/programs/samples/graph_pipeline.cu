// A reduction run as a CUDA graph in the usual two ways: built by hand (copy in from pageable
// memory, memset, block sums, final sum, copy out, host node) and captured from a stream with a
// fork and a join; each replayed several times on new input, the captured one updated from a
// fresh capture between launches, and a halving loop as a conditional while node.
#include <vector>

#include "sample_check.h"

constexpr int kThreads = 256;

__global__ void blockSums(const float *in, float *partial, int n) {
  __shared__ float cache[kThreads];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  cache[threadIdx.x] = i < n ? in[i] : 0.0f;
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride)
      cache[threadIdx.x] += cache[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0)
    partial[blockIdx.x] = cache[0];
}

__global__ void finalSum(const float *partial, float *out, int blocks) {
  if (threadIdx.x == 0 && blockIdx.x == 0) {
    float sum = 0.0f;
    for (int b = 0; b < blocks; ++b)
      sum += partial[b];
    *out = sum;
  }
}

__global__ void scale(float *data, int n, float factor) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] *= factor;
}

// One step of a loop that halves `value` until it is at most 1, counting the steps.
__global__ void halve(float *value, int *steps, cudaGraphConditionalHandle handle) {
  *value *= 0.5f;
  ++*steps;
  cudaGraphSetConditional(handle, *value > 1.0f);
}

struct Result {
  const float *sum = nullptr;
  float seen = -1.0f;
};
void CUDART_CB takeResult(void *data) {
  auto *result = static_cast<Result *>(data);
  result->seen = *result->sum;
}

int main() {
  sample::program_name = "graph_pipeline";
  const int n = 1 << 14, blocks = (n + kThreads - 1) / kThreads;
  std::vector<float> input(n);
  float sum = 0.0f;
  sample::DeviceBuffer<float> data(n), partial(blocks), total(1);
  cudaStream_t stream, side;
  CUDA_CHECK(cudaStreamCreate(&stream));
  CUDA_CHECK(cudaStreamCreate(&side));
  sample::Mismatches wrong("graph");

  // By hand.
  cudaGraph_t graph;
  CUDA_CHECK(cudaGraphCreate(&graph, 0));
  cudaGraphNode_t copyIn, clear, sums, final, copyOut, host;
  CUDA_CHECK(cudaGraphAddMemcpyNode1D(&copyIn, graph, nullptr, 0, data.get(), input.data(),
                                      n * sizeof(float), cudaMemcpyHostToDevice));
  cudaMemsetParams memset = {};
  memset.dst = partial.get();
  memset.elementSize = sizeof(float);
  memset.width = blocks;
  memset.height = 1;
  CUDA_CHECK(cudaGraphAddMemsetNode(&clear, graph, nullptr, 0, &memset));
  float *in = data.get(), *part = partial.get(), *out = total.get();
  int count = n, blockCount = blocks;
  void *sumArgs[] = {&in, &part, &count};
  cudaKernelNodeParams kernel = {};
  kernel.func = reinterpret_cast<void *>(blockSums);
  kernel.gridDim = dim3(blocks);
  kernel.blockDim = dim3(kThreads);
  kernel.kernelParams = sumArgs;
  cudaGraphNode_t both[] = {copyIn, clear};
  CUDA_CHECK(cudaGraphAddKernelNode(&sums, graph, both, 2, &kernel));
  void *finalArgs[] = {&part, &out, &blockCount};
  kernel.func = reinterpret_cast<void *>(finalSum);
  kernel.gridDim = dim3(1);
  kernel.blockDim = dim3(1);
  kernel.kernelParams = finalArgs;
  CUDA_CHECK(cudaGraphAddKernelNode(&final, graph, &sums, 1, &kernel));
  CUDA_CHECK(cudaGraphAddMemcpyNode1D(&copyOut, graph, &final, 1, &sum, out, sizeof(float),
                                      cudaMemcpyDeviceToHost));
  Result result;
  result.sum = &sum;
  cudaHostNodeParams hostParams = {takeResult, &result};
  CUDA_CHECK(cudaGraphAddHostNode(&host, graph, &copyOut, 1, &hostParams));
  cudaGraphExec_t exec;
  CUDA_CHECK(cudaGraphInstantiate(&exec, graph, 0));
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < n; ++i)
      input[i] = static_cast<float>(round * (i % 8));
    CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    const float expected = round * 3.5f * n;
    if (sum != expected || result.seen != expected)
      wrong.report("hand-built round %d: %g (host node saw %g), expected %g", round,
                   static_cast<double>(sum), static_cast<double>(result.seen),
                   static_cast<double>(expected));
  }

  // Captured: scale on a side stream, then the same reduction; re-captured with another
  // factor and the executable graph updated from it.
  cudaEvent_t fork, join;
  CUDA_CHECK(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
  CUDA_CHECK(cudaEventCreateWithFlags(&join, cudaEventDisableTiming));
  auto capture = [&](float factor) {
    cudaGraph_t captured;
    CUDA_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
    CUDA_CHECK(cudaMemcpyAsync(data.get(), input.data(), n * sizeof(float), cudaMemcpyHostToDevice,
                               stream));
    CUDA_CHECK(cudaEventRecord(fork, stream));
    CUDA_CHECK(cudaStreamWaitEvent(side, fork, 0));
    scale<<<blocks, kThreads, 0, side>>>(data.get(), n, factor);
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaEventRecord(join, side));
    CUDA_CHECK(cudaStreamWaitEvent(stream, join, 0));
    blockSums<<<blocks, kThreads, 0, stream>>>(data.get(), partial.get(), n);
    finalSum<<<1, 1, 0, stream>>>(partial.get(), total.get(), blocks);
    CUDA_CHECK(cudaMemcpyAsync(&sum, total.get(), sizeof(float), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamEndCapture(stream, &captured));
    return captured;
  };
  cudaGraph_t captured = capture(2.0f);
  cudaGraphExec_t capturedExec;
  CUDA_CHECK(cudaGraphInstantiate(&capturedExec, captured, 0));
  for (int round = 1; round <= 4; ++round) {
    const float factor = round <= 2 ? 2.0f : 3.0f;
    if (round == 3) {
      cudaGraph_t again = capture(factor);
      cudaGraphExecUpdateResultInfo info;
      CUDA_CHECK(cudaGraphExecUpdate(capturedExec, again, &info));
      CUDA_CHECK(cudaGraphDestroy(again));
    }
    for (int i = 0; i < n; ++i)
      input[i] = static_cast<float>(i % 4);
    CUDA_CHECK(cudaGraphLaunch(capturedExec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    const float expected = factor * 1.5f * n;
    if (sum != expected)
      wrong.report("captured round %d: %g, expected %g", round, static_cast<double>(sum),
                   static_cast<double>(expected));
  }

  // The conditional loop halves the sum until it is at most 1.
  cudaGraph_t loop;
  CUDA_CHECK(cudaGraphCreate(&loop, 0));
  cudaGraphConditionalHandle handle;
  CUDA_CHECK(cudaGraphConditionalHandleCreate(&handle, loop, 1, cudaGraphCondAssignDefault));
  cudaGraphNodeParams whileParams = {};
  whileParams.type = cudaGraphNodeTypeConditional;
  whileParams.conditional.handle = handle;
  whileParams.conditional.type = cudaGraphCondTypeWhile;
  whileParams.conditional.size = 1;
  cudaGraphNode_t whileNode, step;
#if CUDART_VERSION >= 13000
  CUDA_CHECK(cudaGraphAddNode(&whileNode, loop, nullptr, nullptr, 0, &whileParams));
#else
  CUDA_CHECK(cudaGraphAddNode(&whileNode, loop, nullptr, 0, &whileParams));
#endif
  sample::DeviceBuffer<int> steps(1);
  int *stepCount = steps.get();
  void *halveArgs[] = {&out, &stepCount, &handle};
  kernel.func = reinterpret_cast<void *>(halve);
  kernel.kernelParams = halveArgs;
  CUDA_CHECK(
      cudaGraphAddKernelNode(&step, whileParams.conditional.phGraph_out[0], nullptr, 0, &kernel));
  cudaGraphExec_t loopExec;
  CUDA_CHECK(cudaGraphInstantiate(&loopExec, loop, 0));
  CUDA_CHECK(cudaMemset(stepCount, 0, sizeof(int)));
  const float start = 1000.0f;
  CUDA_CHECK(cudaMemcpy(out, &start, sizeof start, cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaGraphLaunch(loopExec, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  int stepsTaken = 0;
  float halved = 0.0f;
  CUDA_CHECK(cudaMemcpy(&stepsTaken, stepCount, sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&halved, out, sizeof(float), cudaMemcpyDeviceToHost));
  // 1000 / 2^10 is the first value at most 1.
  if (stepsTaken != 10 || halved != 1000.0f / 1024.0f)
    wrong.report("loop: %d steps to %g, expected 10 to %g", stepsTaken, static_cast<double>(halved),
                 1000.0 / 1024.0);

  CUDA_CHECK(cudaGraphExecDestroy(loopExec));
  CUDA_CHECK(cudaGraphDestroy(loop));
  CUDA_CHECK(cudaGraphExecDestroy(capturedExec));
  CUDA_CHECK(cudaGraphDestroy(captured));
  CUDA_CHECK(cudaGraphExecDestroy(exec));
  CUDA_CHECK(cudaGraphDestroy(graph));
  CUDA_CHECK(cudaEventDestroy(fork));
  CUDA_CHECK(cudaEventDestroy(join));
  CUDA_CHECK(cudaStreamDestroy(side));
  CUDA_CHECK(cudaStreamDestroy(stream));
  return sample::verdict(wrong.count());
}
