// The end of a process with kernels: a kernel still running when main returns or exit() is
// called does not hold the process (its context goes with it, as on a GPU), and kernels
// launched from an atexit handler or a global destructor run and give their results.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

// Spins until *flag is set, which nothing does: the kernel never ends by itself.
__global__ void spinForever(volatile int *flag) {
  while (*flag == 0) {
  }
}

__global__ void addOne(int *values, int count) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count)
    values[i] += 1;
}

// Launches addOne over 1,000 zeros and checks every element is one; prints what it saw.
static bool launchAndCheck(const char *where) {
  const int count = 1000;
  int *values = nullptr;
  static int host[count];
  bool ok = cudaMalloc(&values, count * sizeof(int)) == cudaSuccess &&
            cudaMemset(values, 0, count * sizeof(int)) == cudaSuccess;
  if (ok) {
    addOne<<<(count + 127) / 128, 128>>>(values, count);
    ok = cudaGetLastError() == cudaSuccess &&
         cudaMemcpy(host, values, sizeof host, cudaMemcpyDeviceToHost) == cudaSuccess &&
         cudaFree(values) == cudaSuccess;
  }
  for (int k = 0; ok && k < count; ++k)
    ok = host[k] == 1;
  std::printf("process_exit: %s: %s\n", where, ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  return ok;
}

struct LaunchesWhenDestroyed {
  ~LaunchesWhenDestroyed() { launchAndCheck("global destructor"); }
};
static LaunchesWhenDestroyed *destroyed_at_exit = nullptr;

static void launchAtExit() { launchAndCheck("atexit handler"); }

static void startSpinning() {
  int *flag = nullptr;
  if (cudaMalloc(&flag, sizeof(int)) != cudaSuccess ||
      cudaMemset(flag, 0, sizeof(int)) != cudaSuccess) {
    std::printf("process_exit: FAIL: no flag\n");
    std::exit(1);
  }
  spinForever<<<4, 64>>>(flag);
  if (cudaGetLastError() != cudaSuccess) {
    std::printf("process_exit: FAIL: launch\n");
    std::exit(1);
  }
}

int main(int argc, char **argv) {
  const char *how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "return") == 0) {
    startSpinning();
    return 0;
  }
  if (std::strcmp(how, "exit") == 0) {
    startSpinning();
    std::exit(3);
  }
  if (std::strcmp(how, "launch_at_exit") == 0) {
    // A kernel launched in main first, so that the exit path has a thread's launch state.
    if (!launchAndCheck("main"))
      return 1;
    static LaunchesWhenDestroyed destroyed;
    destroyed_at_exit = &destroyed;
    std::atexit(launchAtExit);
    return 0;
  }
  std::fprintf(stderr, "usage: process_exit return|exit|launch_at_exit\n");
  return 2;
}
