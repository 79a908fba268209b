// A block reduction finished by one atomic per block, in float and double, and a lock-free
// counter that hands out work items between blocks; plus __managed__ variables that host and
// kernels both read and write.
#include <cmath>
#include <vector>

#include "sample_check.h"

constexpr int kThreads = 256;

template <typename T> __global__ void sumInto(const T *values, int count, T *total) {
  __shared__ T partial[kThreads];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  partial[threadIdx.x] = i < count ? values[i] : T(0);
  __syncthreads();
  for (int stride = kThreads / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride)
      partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0)
    atomicAdd(total, partial[0]);
}

__managed__ int itemsDone = 0;     // written by the kernel, read by the host
__managed__ int itemCount = 0;     // set by the host, read by the kernel
__device__ unsigned nextItem = 0;  // the work queue's head

// Each thread takes items off a shared counter until none are left, squaring each.
__global__ void drainQueue(int *squares) {
  for (;;) {
    const unsigned item = atomicAdd(&nextItem, 1u);
    if (item >= unsigned(itemCount))
      return;
    squares[item] = int(item) * int(item);
    atomicAdd(&itemsDone, 1);
  }
}

template <typename T> int checkSum(const char *type, int count) {
  std::vector<T> host(count);
  for (int i = 0; i < count; ++i)
    host[i] = T((i * 37) % 101) / T(8); // exact in binary: every partial sum is exact
  sample::DeviceBuffer<T> values(count), total(1);
  values.upload(host);
  CUDA_CHECK(cudaMemset(total.get(), 0, sizeof(T)));
  sumInto<T><<<(count + kThreads - 1) / kThreads, kThreads>>>(values.get(), count, total.get());
  CUDA_CHECK_LAUNCH();
  std::vector<T> result;
  total.download(result);
  T expected = 0;
  for (T v : host)
    expected += v;
  sample::Mismatches wrong(type);
  if (result[0] != expected)
    wrong.report("sum %.17g, expected %.17g", double(result[0]), double(expected));
  return wrong.count();
}

int main() {
  sample::program_name = "atomic_reduce";
  int failures = checkSum<float>("float sum", 1 << 16) + checkSum<double>("double sum", 100003);
  itemCount = 5000;
  sample::DeviceBuffer<int> squares(itemCount);
  drainQueue<<<12, 64>>>(squares.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> host;
  squares.download(host);
  sample::Mismatches wrong("work queue");
  if (itemsDone != itemCount)
    wrong.report("%d items done, expected %d", itemsDone, itemCount);
  for (int i = 0; i < itemCount; ++i)
    if (host[i] != i * i)
      wrong.report("item %d gave %d", i, host[i]);
  return sample::verdict(failures + wrong.count());
}
