// Programs with a planted defect each for the checking tools (--tool, --leak-check full),
// written the way people write them: a leaked allocation, frees of what was freed or never
// allocated. Each case checks that the program saw what a GPU gives it; the line a report must
// name is marked "planted:" (the tests find it there).
#include "program_checks.h"

__global__ void scale(float *data, int n, float factor) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] *= factor;
}

namespace {

// 1,000 floats, used and never freed.
void leak() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(data, 0, 1000 * sizeof(float)), cudaSuccess, "cudaMemset");
  scale<<<4, 256>>>(data, 1000, 2.0f);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "scale");
}

// Freed on an error path and again at the end.
void double_free() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 256), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaFree(data), cudaSuccess, "the first cudaFree");
  checks::expect_status(cudaFree(data), cudaErrorInvalidValue, "the second cudaFree");
}

// Freed by a pointer into the allocation instead of its start.
void invalid_free() {
  char *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 4000), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaFree(data + 12), cudaErrorInvalidValue, "cudaFree of the middle");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
}

// Everything freed, every byte written before it is read: no tool finds anything.
void clean() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(data, 0, 1000 * sizeof(float)), cudaSuccess, "cudaMemset");
  scale<<<4, 256>>>(data, 1000, 2.0f);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "scale");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
}

} // namespace

int main(int argc, char **argv) {
  checks::program = "tool_defects";
  const checks::Case cases[] = {{"leak", leak},
                                {"double_free", double_free},
                                {"invalid_free", invalid_free},
                                {"clean", clean}};
  return checks::run_case(cases, argc, argv);
}
