// Two translation units with device variables of the same names: each image keeps its own
// module state, so each kernel updates its own unit's variable. Exit 0 when so.
#include <cstdio>

#include <cuda_runtime.h>

cudaError_t launchInA(int amount);
cudaError_t launchInB(int amount);
cudaError_t readCountA(int *value);
cudaError_t readCountB(int *value);

int main() {
  int a = 0, b = 0;
  if (launchInA(1) != cudaSuccess || launchInB(2) != cudaSuccess ||
      readCountA(&a) != cudaSuccess || readCountB(&b) != cudaSuccess) {
    std::fprintf(stderr, "modules: a runtime call failed\n");
    return 1;
  }
  // A: 100 + 32 threads * 1 * 3; B: 7 + 64 threads * 2 * 13.
  if (a != 100 + 32 * 3 || b != 7 + 64 * 2 * 13) {
    std::fprintf(stderr, "modules: counts %d and %d, expected %d and %d\n", a, b, 100 + 32 * 3,
                 7 + 64 * 2 * 13);
    return 1;
  }
  std::printf("modules: PASS\n");
  return 0;
}
