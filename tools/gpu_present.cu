// Exits 0 when the CUDA runtime finds a GPU, 1 otherwise; lets scripts choose where to run.
#include <cuda_runtime.h>

int main() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0 ? 0 : 1;
}
