// Benchmarks of the global-memory access check: one allocation hit again and again, accesses
// that rotate over three allocations, and misses, each from several threads at once.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "exec/memory/device_memory.h"

namespace {

exec::DeviceMemory &memory() {
  static exec::DeviceMemory *instance = new exec::DeviceMemory();
  return *instance;
}

struct Allocations {
  uint64_t base[3];
  Allocations() {
    for (uint64_t &b : base)
      b = reinterpret_cast<uintptr_t>(memory().allocate(1 << 16));
  }
};

const Allocations &allocations() {
  static const Allocations instance;
  return instance;
}

void BM_ContainsOneAllocation(benchmark::State &state) {
  const uint64_t base = allocations().base[0];
  uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory().contains(base + offset, 4));
    offset = (offset + 4) & 0xfff;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsOneAllocation)->ThreadRange(1, 8)->UseRealTime();

// A kernel reading two arrays and writing a third touches three allocations in turn.
void BM_ContainsThreeAllocationsInTurn(benchmark::State &state) {
  const Allocations &a = allocations();
  unsigned k = 0;
  uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory().contains(a.base[k] + offset, 4));
    if (++k == 3) {
      k = 0;
      offset = (offset + 4) & 0xfff;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsThreeAllocationsInTurn)->ThreadRange(1, 8)->UseRealTime();

// Ranges just past the end of an allocation: the check must say no.
void BM_ContainsMiss(benchmark::State &state) {
  const uint64_t end = allocations().base[2] + (1 << 16);
  uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory().contains(end + offset, 4));
    offset = (offset + 4) & 0xff;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsMiss)->ThreadRange(1, 8)->UseRealTime();

} // namespace
