// Benchmarks of the execution engine on the program's kernel: decoding it, and running it over
// the program's own small grid and over a large one, reported as elements per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include "exec/program/kernel.h"
#include "exec/executor.h"
#include "ptx/parser.h"

namespace {

ptx::Module kernel_test_module() {
  std::ifstream file(KERNEL_TEST_PTX);
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = ptx::parse_module(text.str());
  if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
    std::fprintf(stderr, "%s: %s\n", KERNEL_TEST_PTX, error->message.c_str());
    std::exit(1);
  }
  return std::get<ptx::Module>(std::move(parsed));
}

const ptx::Module &module() {
  static const ptx::Module parsed = kernel_test_module();
  return parsed;
}

void BM_DecodeKernelTest(benchmark::State &state) {
  const ptx::Function &entry = module().functions.front();
  for (auto _ : state) {
    exec::DecodeResult result = exec::decode_kernel(module(), entry);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeKernelTest);

// Arguments: element count, blocks, threads per block, workers (0: one per core).
void BM_RunKernelTest(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const uint32_t grid = static_cast<uint32_t>(state.range(1));
  const uint32_t block = static_cast<uint32_t>(state.range(2));
  const unsigned workers = static_cast<unsigned>(state.range(3));
  exec::DecodeResult decoded = exec::decode_kernel(module(), module().functions.front());
  if (decoded.status != exec::DecodeResult::Status::Ok) {
    state.SkipWithError(decoded.message.c_str());
    return;
  }
  exec::DeviceMemory memory;
  auto *values = static_cast<int *>(memory.allocate(count * sizeof(int)));
  unsigned char params[12];
  uint64_t pointer = reinterpret_cast<uintptr_t>(values);
  std::memcpy(params, &pointer, 8);
  std::memcpy(params + 8, &count, 4);
  exec::LaunchShape shape;
  shape.block.x = block;
  shape.grid.x = grid;
  for (auto _ : state) {
    if (exec::run_kernel(decoded.kernel, shape, params, memory, {.workers = workers})) {
      state.SkipWithError("the kernel faulted");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RunKernelTest)
    ->ArgNames({"elements", "grid", "block", "workers"})
    ->Args({100, 32, 4, 1}) // the program's own launch
    ->Args({100, 32, 4, 0})
    ->Args({1 << 20, 4096, 256, 1})
    ->Args({1 << 20, 4096, 256, 0})
    ->UseRealTime();

} // namespace
