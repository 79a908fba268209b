// Kernels under the default engine: a kernel is interpreted until it has run long enough and
// compiled then, with results that never change across the switch; a fork while another
// thread compiles gives a child that launches on; an exit() while the kernel compiles ends the
// process cleanly.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "program_checks.h"

using checks::expect;
using checks::expect_status;

constexpr int kCount = 1 << 16; // a grid that makes the kernel hot at its first launch
constexpr int kSmall = 4096;    // one that does not
constexpr int kBlock = 256;

// A little arithmetic per element, so that a lost or repeated update shows.
__global__ void mixStep(unsigned *values, int count, unsigned round) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) {
    unsigned v = values[i];
    for (int k = 0; k < 4; ++k)
      v = v * 2654435761u + round + static_cast<unsigned>(k);
    values[i] = v ^ (v >> 13);
  }
}

unsigned mixed(unsigned v, unsigned round) {
  for (int k = 0; k < 4; ++k)
    v = v * 2654435761u + round + static_cast<unsigned>(k);
  return v ^ (v >> 13);
}

// Runs `rounds` launches over `device` and checks the values against the same steps on the host.
// Only the first `count` values change.
void runRounds(unsigned *device, std::vector<unsigned> &host, unsigned first, unsigned rounds,
               const char *who, int count = kCount) {
  for (unsigned round = first; round < first + rounds; ++round) {
    mixStep<<<count / kBlock, kBlock>>>(device, count, round);
    expect_status(cudaGetLastError(), cudaSuccess, "mixStep launch");
    for (int i = 0; i < count; ++i)
      host[i] = mixed(host[i], round);
  }
  std::vector<unsigned> got(kCount);
  expect_status(cudaMemcpy(got.data(), device, kCount * sizeof(unsigned), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  int wrong = 0;
  for (int i = 0; i < kCount; ++i)
    wrong += got[i] != host[i];
  if (wrong != 0)
    std::fprintf(stderr, "auto_engine: %s: %d of %d values wrong after round %u\n", who, wrong,
                 kCount, first + rounds - 1);
  expect(wrong == 0, "every value as the host computes it");
}

struct Values {
  unsigned *device = nullptr;
  std::vector<unsigned> host = std::vector<unsigned>(kCount);
  Values() {
    for (int i = 0; i < kCount; ++i)
      host[i] = static_cast<unsigned>(i) * 7u + 1u;
    expect_status(cudaMalloc(&device, kCount * sizeof(unsigned)), cudaSuccess, "cudaMalloc");
    expect_status(cudaMemcpy(device, host.data(), kCount * sizeof(unsigned),
                             cudaMemcpyHostToDevice),
                  cudaSuccess, "cudaMemcpy");
  }
};

// Small launches on the interpreter, then large ones: the kernel is compiled once it has run
// enough threads, and every value is as the interpreter's steps leave it.
void manyLaunches() {
  Values values;
  runRounds(values.device, values.host, 0, 3, "main", kSmall);
  for (unsigned batch = 0; batch < 8; ++batch)
    runRounds(values.device, values.host, 3 + batch * 5, 5, "main");
  std::printf("auto_engine: many_launches: %s\n", checks::failures == 0 ? "PASS" : "FAIL");
}

// A host thread makes the kernel hot (and so compiles it) while the main thread forks: the fork
// waits for the compile, and the child launches on its own values, as the parent does.
void forkWhileCompiling() {
  Values values;
  std::thread launcher([&] { runRounds(values.device, values.host, 0, 1, "parent"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    // Its own values: the parent's may have been mid-launch at the fork.
    Values own;
    runRounds(own.device, own.host, 0, 10, "child");
    std::printf("auto_engine: child: %s\n", checks::failures == 0 ? "PASS" : "FAIL");
    std::fflush(stdout);
    _exit(checks::failures == 0 ? 0 : 1);
  }
  if (child < 0)
    launcher.join();
  expect(child > 0, "fork");
  if (child > 0)
    launcher.join();
  int status = 0;
  expect(child > 0 && waitpid(child, &status, 0) == child, "waitpid");
  expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's launches all right");
  runRounds(values.device, values.host, 1, 20, "parent");
  std::printf("auto_engine: fork_while_compiling: %s\n", checks::failures == 0 ? "PASS" : "FAIL");
}

// Each child launches the kernel (which compiles it, on the stream's thread) and calls exit()
// a little later than the one before, so that some exit in the middle of its code generation:
// the end waits for the compile, and LLVM's static objects are not destroyed under it.
void exitWhileCompiling() {
  constexpr int kChildren = 12;
  for (int k = 0; k < kChildren; ++k) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      Values values;
      mixStep<<<kCount / kBlock, kBlock>>>(values.device, kCount, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(15 * k));
      std::exit(checks::failures == 0 ? 0 : 1);
    }
    expect(child > 0, "fork");
    int status = 0;
    expect(child > 0 && waitpid(child, &status, 0) == child, "waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "auto_engine: the child exiting after %d ms ended with status %#x\n",
                   15 * k, status);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a clean end while compiling");
  }
  std::printf("auto_engine: exit_while_compiling: %s\n", checks::failures == 0 ? "PASS" : "FAIL");
}

int main(int argc, char **argv) {
  checks::program = "auto_engine";
  static const checks::Case cases[] = {
      {"many_launches", manyLaunches},
      {"fork_while_compiling", forkWhileCompiling},
      {"exit_while_compiling", exitWhileCompiling},
  };
  return checks::run_case(cases, argc, argv);
}
