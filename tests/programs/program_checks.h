// Checks and a case table shared by the whole-program tests: each failed check prints one line
// and the run's exit status says whether every check of the chosen case held.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace checks {

inline int failures = 0;
inline const char *program = "program";

inline void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "%s: FAILED: %s\n", program, what);
    ++failures;
  }
}

inline void expect_status(cudaError_t actual, cudaError_t expected, const char *what) {
  if (actual != expected) {
    std::fprintf(stderr, "%s: FAILED: %s gave %s, expected %s\n", program, what,
                 cudaGetErrorName(actual), cudaGetErrorName(expected));
    ++failures;
  }
}

// A host function that holds its stream until the test opens it, so that work queued behind it
// is certainly not done yet; it gives up after ten seconds and records that as a failure.
struct Gate {
  std::atomic<bool> open{false};
  static void CUDART_CB wait(void *self) {
    auto *gate = static_cast<Gate *>(self);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gate->open.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        expect(false, "a gate was never opened: a call waited for work it should not wait for");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void hold(cudaStream_t stream) {
    expect_status(cudaLaunchHostFunc(stream, wait, this), cudaSuccess, "cudaLaunchHostFunc");
  }
  void release() { open = true; }
};

struct Case {
  const char *name;
  void (*body)();
};

template <size_t N> int run_case(const Case (&cases)[N], int argc, char **argv) {
  for (const Case &c : cases)
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
      c.body();
      return failures == 0 ? 0 : 1;
    }
  std::fprintf(stderr, "usage: %s CASE; cases:", program);
  for (const Case &c : cases)
    std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}

} // namespace checks
