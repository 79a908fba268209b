// Kernels whose result depends on the order blocks, warps and diverged lanes run in, and one
// whose result does not: the subjects of seeded schedules and of their exploration.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

// Every thread adds one to a counter without an atomic: updates are lost where another warp's
// load and store come between a warp's own.
__global__ void countPlainly(int *counter) {
  volatile int *shared_counter = counter;
  int seen = *shared_counter;
  *shared_counter = seen + 1;
}

__global__ void countAtomically(int *counter) { atomicAdd(counter, 1); }

// Half a warp polls a flag the other half sets: how often it looked depends on when it yields.
__global__ void pollSibling(int *polls) {
  __shared__ volatile int flag;
  if (threadIdx.x == 0)
    flag = 0;
  __syncwarp();
  if (threadIdx.x < 16) {
    int count = 0;
    while (flag == 0)
      ++count;
    if (threadIdx.x == 0)
      *polls = count;
  } else if (threadIdx.x == 16) {
    flag = 1;
  }
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  int *value = nullptr;
  if (cudaMalloc(&value, sizeof *value) != cudaSuccess ||
      cudaMemset(value, 0, sizeof *value) != cudaSuccess)
    return 1;
  const int blocks = 4, threads = 128;
  if (std::strcmp(mode, "plain") == 0)
    countPlainly<<<blocks, threads>>>(value);
  else if (std::strcmp(mode, "atomic") == 0)
    countAtomically<<<blocks, threads>>>(value);
  else if (std::strcmp(mode, "poll") == 0)
    pollSibling<<<1, 32>>>(value);
  else {
    std::fprintf(stderr, "usage: schedule_order plain|atomic|poll\n");
    return 2;
  }
  int result = -1;
  if (cudaMemcpy(&result, value, sizeof result, cudaMemcpyDeviceToHost) != cudaSuccess)
    return 1;
  std::printf("%s: %d\n", mode, result);
  return 0;
}
