// Overlapped copies and kernels in the usual pattern: pinned host memory, four streams each
// copying a chunk in, scaling it and copying it back asynchronously, events timing the whole
// and ordering one stream after another, then every chunk checked.
#include <vector>

#include "sample_check.h"

constexpr int kStreams = 4;

__global__ void scaleChunk(float *data, int n, float factor) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] = data[i] * factor + 1.0f;
}

// Adds `other`'s chunk into `data` once the event says `other`'s stream got that far.
__global__ void addChunk(float *data, const float *other, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += other[i];
}

int main() {
  sample::program_name = "streams_async";
  const int chunk = 1 << 16, n = kStreams * chunk;
  float *host = nullptr;
  CUDA_CHECK(cudaMallocHost(&host, n * sizeof(float)));
  for (int i = 0; i < n; ++i)
    host[i] = static_cast<float>(i % 1000);
  sample::DeviceBuffer<float> device(n);
  cudaStream_t streams[kStreams];
  for (cudaStream_t &s : streams)
    CUDA_CHECK(cudaStreamCreate(&s));
  cudaEvent_t start, stop, firstDone;
  CUDA_CHECK(cudaEventCreate(&start));
  CUDA_CHECK(cudaEventCreate(&stop));
  CUDA_CHECK(cudaEventCreate(&firstDone));

  CUDA_CHECK(cudaEventRecord(start, 0));
  for (int s = 0; s < kStreams; ++s) {
    float *part = device.get() + s * chunk;
    CUDA_CHECK(cudaMemcpyAsync(part, host + s * chunk, chunk * sizeof(float),
                               cudaMemcpyHostToDevice, streams[s]));
    scaleChunk<<<(chunk + 255) / 256, 256, 0, streams[s]>>>(part, chunk, 2.0f);
    CUDA_CHECK(cudaGetLastError());
    if (s == 0)
      CUDA_CHECK(cudaEventRecord(firstDone, streams[0]));
  }
  // The last stream adds the first stream's finished chunk to its own.
  CUDA_CHECK(cudaStreamWaitEvent(streams[kStreams - 1], firstDone, 0));
  addChunk<<<(chunk + 255) / 256, 256, 0, streams[kStreams - 1]>>>(
      device.get() + (kStreams - 1) * chunk, device.get(), chunk);
  CUDA_CHECK(cudaGetLastError());
  for (int s = 0; s < kStreams; ++s)
    CUDA_CHECK(cudaMemcpyAsync(host + s * chunk, device.get() + s * chunk, chunk * sizeof(float),
                               cudaMemcpyDeviceToHost, streams[s]));
  CUDA_CHECK(cudaEventRecord(stop, 0));
  CUDA_CHECK(cudaEventSynchronize(stop));
  float milliseconds = -1;
  CUDA_CHECK(cudaEventElapsedTime(&milliseconds, start, stop));
  for (cudaStream_t &s : streams)
    CUDA_CHECK(cudaStreamSynchronize(s));

  sample::Mismatches wrong("streams");
  if (!(milliseconds >= 0))
    wrong.report("elapsed time %g ms", static_cast<double>(milliseconds));
  for (int i = 0; i < n; ++i) {
    float original = static_cast<float>(i % 1000), expected = original * 2.0f + 1.0f;
    if (i >= (kStreams - 1) * chunk)
      expected += static_cast<float>((i - (kStreams - 1) * chunk) % 1000) * 2.0f + 1.0f;
    if (host[i] != expected)
      wrong.report("element %d: %g, expected %g", i, static_cast<double>(host[i]),
                   static_cast<double>(expected));
  }
  for (cudaStream_t &s : streams)
    CUDA_CHECK(cudaStreamDestroy(s));
  CUDA_CHECK(cudaEventDestroy(start));
  CUDA_CHECK(cudaEventDestroy(stop));
  CUDA_CHECK(cudaEventDestroy(firstDone));
  CUDA_CHECK(cudaFreeHost(host));
  return sample::verdict(wrong.count());
}
