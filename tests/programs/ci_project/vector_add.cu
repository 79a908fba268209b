// Adds two vectors of N floats on the device and checks the sums; with "past_the_end", the
// kernel is launched over one element more than was allocated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

__global__ void add(const float *a, const float *b, float *c, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    c[i] = a[i] + b[i];
}

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool past_the_end = argc > 2 && std::strcmp(argv[2], "past_the_end") == 0;
  std::vector<float> a(n, 1.0f), b(n, 2.0f), c(n);
  float *da = nullptr, *db = nullptr, *dc = nullptr;
  const size_t bytes = n * sizeof(float);
  if (cudaMalloc(&da, bytes) != cudaSuccess || cudaMalloc(&db, bytes) != cudaSuccess ||
      cudaMalloc(&dc, bytes) != cudaSuccess ||
      cudaMemcpy(da, a.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess ||
      cudaMemcpy(db, b.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
    std::fprintf(stderr, "vector_add: setting up failed\n");
    return 1;
  }
  const int launched = past_the_end ? n + 1 : n;
  add<<<(launched + 255) / 256, 256>>>(da, db, dc, launched);
  const cudaError_t status = cudaMemcpy(c.data(), dc, bytes, cudaMemcpyDeviceToHost);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "vector_add: %s\n", cudaGetErrorString(status));
    return 1;
  }
  for (int i = 0; i < n; ++i)
    if (c[i] != 3.0f) {
      std::fprintf(stderr, "vector_add: element %d is %g\n", i, c[i]);
      return 1;
    }
  std::printf("vector_add: %d sums right\n", n);
  return 0;
}
