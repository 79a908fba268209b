// Recursive device functions with a real call stack: Fibonacci by double recursion, factorial,
// and the number of ways to place n queens by backtracking, each thread with its own depth.
#include <cstdint>
#include <vector>

#include "sample_check.h"

__device__ int fibonacci(int n) { return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2); }

__device__ uint64_t factorial(int n) { return n <= 1 ? 1 : n * factorial(n - 1); }

// Queens placed row by row; `columns` and the diagonals are bit sets of the attacked squares.
__device__ int queens(int n, int row, unsigned columns, unsigned left, unsigned right) {
  if (row == n)
    return 1;
  int ways = 0;
  unsigned free = ~(columns | left | right) & ((1u << n) - 1);
  while (free) {
    unsigned bit = free & -free;
    free -= bit;
    ways += queens(n, row + 1, columns | bit, (left | bit) << 1, (right | bit) >> 1);
  }
  return ways;
}

__global__ void recurse(int *fib, uint64_t *fact, int *ways, int count) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count)
    return;
  fib[i] = fibonacci(i % 18);
  fact[i] = factorial(i % 21);
  ways[i] = queens(1 + i % 7, 0, 0, 0, 0);
}

int main() {
  sample::program_name = "recursion";
  const int count = 200;
  sample::DeviceBuffer<int> fib(count), ways(count);
  sample::DeviceBuffer<uint64_t> fact(count);
  recurse<<<(count + 63) / 64, 64>>>(fib.get(), fact.get(), ways.get(), count);
  CUDA_CHECK_LAUNCH();
  std::vector<int> fibs, placements;
  std::vector<uint64_t> factorials;
  fib.download(fibs);
  fact.download(factorials);
  ways.download(placements);
  // Known values: Fibonacci numbers, n!, and the queens counts for boards of 1 to 7.
  const int knownQueens[] = {1, 0, 0, 2, 10, 4, 40};
  sample::Mismatches wrong("recursion");
  for (int i = 0; i < count; ++i) {
    int a = 0, b = 1;
    for (int k = 0; k < i % 18; ++k) {
      int next = a + b;
      a = b;
      b = next;
    }
    uint64_t f = 1;
    for (int k = 2; k <= i % 21; ++k)
      f *= k;
    if (fibs[i] != a)
      wrong.report("fibonacci(%d) = %d, expected %d", i % 18, fibs[i], a);
    if (factorials[i] != f)
      wrong.report("factorial(%d) = %llu, expected %llu", i % 21,
                   static_cast<unsigned long long>(factorials[i]),
                   static_cast<unsigned long long>(f));
    if (placements[i] != knownQueens[i % 7])
      wrong.report("queens(%d) = %d, expected %d", 1 + i % 7, placements[i], knownQueens[i % 7]);
  }
  return sample::verdict(wrong.count());
}
