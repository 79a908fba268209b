// Kernels with a planted fault each, written the way people write them, for the reports of
// findings: the source line, the allocation the address was near, use after free. Each case
// checks that the fault reached the program as a GPU's does; the line the report must name is
// marked "planted:" (the tests find it there).
#include "program_checks.h"

__global__ void fillPastTheEnd(int *data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i + 1] = i; // planted: past the end
}

__global__ void shiftBeforeTheStart(float *data, int n, int shift) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i - shift] = 1.0f; // planted: before the start
}

__global__ void sumFreed(const int *data, int n, int *sum) {
  if (threadIdx.x == 0 && blockIdx.x == 0) {
    int total = 0;
    for (int k = 0; k < n; ++k)
      total += data[k]; // planted: use after free
    *sum = total;
  }
}

// Inlined into its caller: with -lineinfo the report names both lines (-G inlines it too, but
// its line information does not say so).
__device__ __forceinline__ void setFlag(unsigned *flags, int index) {
  flags[index] = 1u; // planted: in a helper
}

__global__ void setFlags(unsigned *flags, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n)
    setFlag(flags, i); // planted: call of the helper
}

// Called, not inlined, in every build: the report names the call.
__device__ __noinline__ void clearFlag(unsigned *flags, int index) {
  flags[index] = 0u; // planted: in a called function
}

__global__ void clearFlags(unsigned *flags, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n)
    clearFlag(flags, i); // planted: call of the function
}

__global__ void fillExactly(int *data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] = i;
}

namespace {

// The launch runs; the fault surfaces at the synchronisation, if not before.
void expect_fault(const char *what) {
  // The launch's own check may already see the fault, when the kernel ran that fast.
  const cudaError_t launched = cudaGetLastError();
  if (launched != cudaErrorIllegalAddress)
    checks::expect_status(launched, cudaSuccess, what);
  checks::expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, what);
}

// 1,000 ints, written one further: the last thread stores 4 bytes past the end.
void past_the_end() {
  int *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(int)), cudaSuccess, "cudaMalloc");
  fillPastTheEnd<<<4, 256>>>(data, 1000);
  expect_fault("fillPastTheEnd");
}

// Shifted by 4 floats: the first thread stores 16 bytes before the start.
void before_the_start() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 4000), cudaSuccess, "cudaMalloc");
  shiftBeforeTheStart<<<1, 32>>>(data, 32, 4);
  expect_fault("shiftBeforeTheStart");
}

// Freed before the kernel that reads it.
void use_after_free() {
  int *data = nullptr, *sum = nullptr;
  checks::expect_status(cudaMalloc(&sum, sizeof(int)), cudaSuccess, "cudaMalloc sum");
  checks::expect_status(cudaMalloc(&data, 256 * sizeof(int)), cudaSuccess, "cudaMalloc data");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
  sumFreed<<<1, 32>>>(data, 256, sum);
  expect_fault("sumFreed");
}

// One flag too many, set in a helper: thread 64 stores 4 bytes past the end of 64 flags.
void in_a_helper() {
  unsigned *flags = nullptr;
  checks::expect_status(cudaMalloc(&flags, 64 * sizeof(unsigned)), cudaSuccess, "cudaMalloc");
  setFlags<<<3, 32>>>(flags, 64);
  expect_fault("setFlags");
}

// The same through a function that is called.
void in_a_called_function() {
  unsigned *flags = nullptr;
  checks::expect_status(cudaMalloc(&flags, 64 * sizeof(unsigned)), cudaSuccess, "cudaMalloc");
  clearFlags<<<3, 32>>>(flags, 64);
  expect_fault("clearFlags");
}

// No fault: the reports say so.
void clean() {
  int *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(int)), cudaSuccess, "cudaMalloc");
  fillExactly<<<4, 256>>>(data, 1000);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "fillExactly");
  int last = 0;
  checks::expect_status(cudaMemcpy(&last, data + 999, sizeof last, cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy");
  checks::expect(last == 999, "the last element is 999");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
}

} // namespace

int main(int argc, char **argv) {
  checks::program = "planted_faults";
  const checks::Case cases[] = {{"past_the_end", past_the_end},
                                {"before_the_start", before_the_start},
                                {"use_after_free", use_after_free},
                                {"in_a_helper", in_a_helper},
                                {"in_a_called_function", in_a_called_function},
                                {"clean", clean}};
  return checks::run_case(cases, argc, argv);
}
