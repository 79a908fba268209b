// A CUDA program with a data race: two blocks meet through an atomic counter, so that both run
// at once, then both store to one word with nothing ordering the two stores. Under the tsan
// preset ThreadSanitizer must report it: the check that the CPU device's race detection reaches
// a program's own plain accesses.
#include <cstdio>

#include <cuda_runtime.h>

__global__ void storeAfterMeeting(unsigned *arrived, int *word) {
  atomicAdd(arrived, 1u);
  while (*reinterpret_cast<volatile unsigned *>(arrived) < gridDim.x) {
  }
  *word = blockIdx.x;
}

int main() {
  unsigned *arrived = nullptr;
  int *word = nullptr;
  if (cudaMalloc(&arrived, sizeof *arrived) != cudaSuccess ||
      cudaMalloc(&word, sizeof *word) != cudaSuccess ||
      cudaMemset(arrived, 0, sizeof *arrived) != cudaSuccess)
    return 1;
  storeAfterMeeting<<<2, 1>>>(arrived, word);
  int stored = -1;
  cudaError_t status = cudaMemcpy(&stored, word, sizeof stored, cudaMemcpyDeviceToHost);
  if (status != cudaSuccess || (stored != 0 && stored != 1)) {
    std::fprintf(stderr, "racing_blocks: %s, word %d\n", cudaGetErrorName(status), stored);
    return 1;
  }
  std::printf("racing_blocks: block %d stored last\n", stored);
  return 0;
}
