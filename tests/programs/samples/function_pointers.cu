// Indirect calls through a __device__ table of function pointers: each thread picks the
// operation for its element, so the lanes of a warp call different functions at one call site.
#include <vector>

#include "sample_check.h"

typedef int (*BinaryOp)(int, int);

__device__ int add(int a, int b) { return a + b; }
__device__ int subtract(int a, int b) { return a - b; }
__device__ int multiply(int a, int b) { return a * b; }
__device__ int maximum(int a, int b) { return a > b ? a : b; }
__device__ int exclusiveOr(int a, int b) { return a ^ b; }

constexpr int kOps = 5;
__device__ BinaryOp operations[kOps] = {add, subtract, multiply, maximum, exclusiveOr};

__global__ void applyOperations(const int *a, const int *b, const int *which, int *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = operations[which[i]](a[i], b[i]);
}

static int hostApply(int op, int a, int b) {
  switch (op) {
  case 0:
    return a + b;
  case 1:
    return a - b;
  case 2:
    return a * b;
  case 3:
    return a > b ? a : b;
  default:
    return a ^ b;
  }
}

int main() {
  sample::program_name = "function_pointers";
  const int n = 65536;
  std::vector<int> a(n), b(n), which(n);
  for (int i = 0; i < n; ++i) {
    a[i] = (i * 7919) % 2001 - 1000;
    b[i] = static_cast<int>((i * 104729LL) % 999) - 499;
    // Neighbouring lanes call different functions; some warps all call the same one.
    which[i] = (i / 32) % 4 == 0 ? (i / 32) % kOps : (i * 3 + i / 7) % kOps;
  }
  sample::DeviceBuffer<int> da(n), db(n), dwhich(n), dout(n);
  da.upload(a);
  db.upload(b);
  dwhich.upload(which);
  applyOperations<<<(n + 255) / 256, 256>>>(da.get(), db.get(), dwhich.get(), dout.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<int> out;
  dout.download(out);
  sample::Mismatches wrong("indirect calls");
  for (int i = 0; i < n; ++i) {
    int expected = hostApply(which[i], a[i], b[i]);
    if (out[i] != expected)
      wrong.report("element %d, operation %d: %d, expected %d", i, which[i], out[i], expected);
  }
  return sample::verdict(wrong.count());
}
