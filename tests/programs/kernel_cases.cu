// Runs the program's own kernel in the cases its normal run does not reach, checking every
// result; the case is named by the first argument. Exit status 0 means the case behaved.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

// The program's kernel, with the program's main renamed out of the way.
#define main kernelProgramMain
#include "../../src/kernel.cu"
#undef main

namespace {

int failures = 0;

void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "kernel_cases: FAILED: %s\n", what);
    ++failures;
  }
}

void expect_status(cudaError_t actual, cudaError_t expected, const char *what) {
  if (actual != expected) {
    std::fprintf(stderr, "kernel_cases: FAILED: %s gave %s, expected %s\n", what,
                 cudaGetErrorName(actual), cudaGetErrorName(expected));
    ++failures;
  }
}

// Copies `values` to the device, runs kernelTest over them with `length` in `grid` x `block`,
// and returns what the device then holds. `allocated` elements are allocated (at least the
// values' count).
std::vector<int> run(const std::vector<int> &values, int length, dim3 grid, dim3 block,
                     cudaError_t expected_launch = cudaSuccess) {
  int *device = nullptr;
  size_t bytes = values.size() * sizeof(int);
  expect_status(cudaMalloc(&device, bytes), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemcpy(device, values.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess,
                "cudaMemcpy to device");
  kernelTest<<<grid, block>>>(device, length);
  expect_status(cudaGetLastError(), expected_launch, "launch");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  std::vector<int> result(values.size());
  expect_status(cudaMemcpy(result.data(), device, bytes, cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy to host");
  expect_status(cudaFree(device), cudaSuccess, "cudaFree");
  return result;
}

std::vector<int> iota(int count) {
  std::vector<int> values(count);
  for (int k = 0; k < count; ++k)
    values[k] = k;
  return values;
}

void length_zero() {
  std::vector<int> values = iota(16);
  expect(run(values, 0, dim3(4), dim3(4)) == values, "length 0 leaves every element unchanged");
}

void largest_int_wraps() {
  std::vector<int> values = {INT_MAX, INT_MAX - 9, -1, INT_MIN};
  std::vector<int> expected = {INT_MIN + 9, INT_MIN, 9, INT_MIN + 10};
  expect(run(values, 4, dim3(1), dim3(4)) == expected, "adding 10 wraps in two's complement");
}

void fewer_threads_than_elements() {
  std::vector<int> values = iota(100);
  std::vector<int> expected = values;
  for (int k = 0; k < 8; ++k)
    expected[k] += 10;
  expect(run(values, 100, dim3(2), dim3(4)) == expected,
         "8 threads over 100 elements change exactly the first 8");
}

// Shapes and sizes a device refuses at launch; nothing runs and the device stays usable.
void shapes_refused() {
  struct Shape {
    const char *what;
    dim3 grid, block;
    size_t shared_bytes;
    cudaError_t expected;
  };
  const Shape shapes[] = {
      {"1025 threads a block", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"32 x 33 threads a block", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
      {"a block 65 deep", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"an empty grid", dim3(0), dim3(4), 0, cudaErrorInvalidConfiguration},
      {"an empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"a grid 65536 high", dim3(1, 65536), dim3(4), 0, cudaErrorInvalidConfiguration},
      {"more shared memory than a block has", dim3(1), dim3(4), 48 * 1024 + 1,
       cudaErrorInvalidValue},
      {"shared memory of size_t's range", dim3(1), dim3(4), ~size_t(0), cudaErrorInvalidValue},
  };
  std::vector<int> values = iota(8);
  int *device = nullptr;
  expect_status(cudaMalloc(&device, values.size() * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(
      cudaMemcpy(device, values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice),
      cudaSuccess, "cudaMemcpy to device");
  for (const Shape &shape : shapes) {
    kernelTest<<<shape.grid, shape.block, shape.shared_bytes>>>(device, 8);
    expect_status(cudaGetLastError(), shape.expected, shape.what);
  }
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "the device after refused launches");
  std::vector<int> result(values.size());
  expect_status(
      cudaMemcpy(result.data(), device, result.size() * sizeof(int), cudaMemcpyDeviceToHost),
      cudaSuccess, "cudaMemcpy to host");
  expect(result == values, "no refused launch ran");
  // The largest block a device takes runs.
  kernelTest<<<1, dim3(8, 128)>>>(device, 8);
  expect_status(cudaGetLastError(), cudaSuccess, "a block of 8 x 128 threads");
}

void out_of_bounds_store() {
  // 4 elements allocated, 8 claimed: threads 4 to 7 store past the allocation.
  int *device = nullptr;
  expect_status(cudaMalloc(&device, 4 * sizeof(int)), cudaSuccess, "cudaMalloc");
  kernelTest<<<1, 8>>>(device, 8);
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "cudaDeviceSynchronize");
  // The fault corrupts the context: it sticks, and every later call reports it.
  int host[4];
  expect_status(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost),
                cudaErrorIllegalAddress, "cudaMemcpy after the fault");
  expect_status(cudaGetLastError(), cudaErrorIllegalAddress, "cudaGetLastError after the fault");
  expect_status(cudaGetLastError(), cudaErrorIllegalAddress, "cudaGetLastError again");
}

void copy_waits_for_a_fault() {
  // 2^24 elements, one more claimed: only the grid's very last thread stores past the end, long
  // after the copy below was queued behind the kernel. The copy waits for the kernel, and
  // returns its fault instead of success.
  const int count = 1 << 24;
  int *device = nullptr;
  expect_status(cudaMalloc(&device, count * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemset(device, 0, count * sizeof(int)), cudaSuccess, "cudaMemset");
  kernelTest<<<(count + 1 + 255) / 256, 256>>>(device, count + 1);
  expect_status(cudaGetLastError(), cudaSuccess, "launch");
  int first = -1;
  expect_status(cudaMemcpy(&first, device, sizeof first, cudaMemcpyDeviceToHost),
                cudaErrorIllegalAddress, "cudaMemcpy queued behind the faulting kernel");
  int *again = nullptr;
  expect_status(cudaMalloc(&again, 4), cudaErrorIllegalAddress, "the next call");
}

void copies_outside_allocations() {
  int *device = nullptr;
  expect_status(cudaMalloc(&device, 16 * sizeof(int)), cudaSuccess, "cudaMalloc");
  std::vector<int> host(32, 7);
  // One element past the end, a range starting before the allocation, and a wild pointer.
  expect_status(cudaMemcpy(device, host.data(), 17 * sizeof(int), cudaMemcpyHostToDevice),
                cudaErrorInvalidValue, "copy in one element too many");
  expect_status(cudaMemcpy(host.data(), device - 1, 4 * sizeof(int), cudaMemcpyDeviceToHost),
                cudaErrorInvalidValue, "copy out from before the allocation");
  expect(host == std::vector<int>(32, 7), "a refused copy leaves host memory untouched");
  expect_status(cudaMemcpy(host.data(), device + 1000000, 4, cudaMemcpyDeviceToHost),
                cudaErrorInvalidValue, "copy out from a wild pointer");
  expect_status(cudaMemset(device + 8, 0, 9 * sizeof(int)), cudaErrorInvalidValue,
                "memset past the end");
  expect_status(cudaMemcpy(device, host.data(), 4, static_cast<cudaMemcpyKind>(9)),
                cudaErrorInvalidMemcpyDirection, "copy with an unknown direction");
  expect_status(cudaGetLastError(), cudaErrorInvalidMemcpyDirection, "last error");
  expect_status(cudaGetLastError(), cudaSuccess, "last error once taken");
  expect_status(cudaFree(device), cudaSuccess, "cudaFree");
  expect_status(cudaMemcpy(device, host.data(), 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue,
                "copy into freed memory");
  expect_status(cudaFree(device), cudaErrorInvalidValue, "second cudaFree of one pointer");
  expect_status(cudaFree(nullptr), cudaSuccess, "cudaFree of null");
}

void lifecycle() {
  std::fprintf(stderr, "kernel_cases: main begins\n");
  std::vector<int> values = iota(4);
  expect(run(values, 4, dim3(1), dim3(4)) == std::vector<int>({10, 11, 12, 13}), "one launch");
  std::fprintf(stderr, "kernel_cases: main returns\n");
}

struct Case {
  const char *name;
  void (*body)();
};
const Case cases[] = {
    {"length_zero", length_zero},
    {"largest_int_wraps", largest_int_wraps},
    {"fewer_threads_than_elements", fewer_threads_than_elements},
    {"shapes_refused", shapes_refused},
    {"out_of_bounds_store", out_of_bounds_store},
    {"copies_outside_allocations", copies_outside_allocations},
    {"copy_waits_for_a_fault", copy_waits_for_a_fault},
    {"lifecycle", lifecycle},
};

} // namespace

int main(int argc, char **argv) {
  for (const Case &c : cases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
      c.body();
      return failures == 0 ? 0 : 1;
    }
  }
  std::fprintf(stderr, "usage: kernel_cases CASE; cases:");
  for (const Case &c : cases)
    std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}
