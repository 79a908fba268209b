// Test program for the CUDA platform: adds 10 to 100 integers on the GPU, checks every step and
// every result, and prints the results followed by "Hurray!".
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

// Adds 10 to element `index` of `i` for every thread whose global index lies below `length`.
__global__ void kernelTest(int *i, int length) {
  unsigned int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < static_cast<unsigned int>(length))
    i[index] += 10;
}

// Reports a failed runtime call on standard error; true when `status` is success.
static bool succeeded(cudaError_t status, const char *what) {
  if (status == cudaSuccess)
    return true;
  std::fprintf(stderr, "kernel: %s: %s (%s)\n", what, cudaGetErrorString(status),
               cudaGetErrorName(status));
  return false;
}

int main() {
  const int valueCount = 100;
  const size_t byteCount = static_cast<size_t>(valueCount) * sizeof(int);

  int *hostValues = static_cast<int *>(std::malloc(byteCount));
  if (hostValues == nullptr) {
    std::fprintf(stderr, "kernel: malloc: cannot allocate %zu bytes of host memory\n", byteCount);
    return 1;
  }
  for (int k = 0; k < valueCount; ++k)
    hostValues[k] = k;

  int *deviceValues = nullptr;
  if (!succeeded(cudaMalloc(&deviceValues, byteCount), "cudaMalloc"))
    return 1;
  if (!succeeded(cudaMemcpy(deviceValues, hostValues, byteCount, cudaMemcpyHostToDevice),
                 "cudaMemcpy to device"))
    return 1;

  // 32 blocks of valueCount / 32 + 1 threads: enough threads for every element.
  dim3 gridShape(32);
  dim3 blockShape(valueCount / gridShape.x + 1);
  kernelTest<<<gridShape, blockShape>>>(deviceValues, valueCount);
  if (!succeeded(cudaGetLastError(), "kernel launch"))
    return 1;

  // The copy back waits for the kernel on the default stream.
  if (!succeeded(cudaMemcpy(hostValues, deviceValues, byteCount, cudaMemcpyDeviceToHost),
                 "cudaMemcpy to host"))
    return 1;

  // Released and checked before the verdict, so that "Hurray!" means every call succeeded.
  if (!succeeded(cudaFree(deviceValues), "cudaFree"))
    return 1;

  for (int k = 0; k < valueCount; ++k) {
    if (hostValues[k] != k + 10) {
      std::fprintf(stderr, "kernel: element %d is %d, expected %d\n", k, hostValues[k], k + 10);
      return 1;
    }
  }
  for (int k = 0; k < valueCount; ++k)
    std::printf("%d\t", hostValues[k]);
  std::printf("Hurray!");

  std::free(hostValues);
  return 0;
}
