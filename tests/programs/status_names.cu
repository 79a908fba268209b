// Prints the name and text of every status code from 0 to 1100, and of one unknown code, so the
// CPU device's table can be compared with the real runtime's.
#include <cstdio>

#include <cuda_runtime.h>

int main() {
  for (int code = 0; code <= 1100; ++code) {
    cudaError_t status = static_cast<cudaError_t>(code);
    std::printf("%d\t%s\t%s\n", code, cudaGetErrorName(status), cudaGetErrorString(status));
  }
  std::printf("%d\t%s\t%s\n", 123456, cudaGetErrorName(static_cast<cudaError_t>(123456)),
              cudaGetErrorString(static_cast<cudaError_t>(123456)));
  return 0;
}
