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

// Launches of a small kernel that calls a function: each has its 256 threads' stacks of local
// memory (some 512 KB at the default stack size), on one worker.
void BM_LaunchWithCalls(benchmark::State &state) {
  static const char *const kText = R"(.version 9.0
.target sm_75
.address_size 64
.func (.param .b32 r) twice(.param .b32 x)
{
  .reg .b32 %v;
  ld.param.b32 %v, [x];
  add.u32 %v, %v, %v;
  st.param.b32 [r], %v;
  ret;
}
.visible .entry t(.param .u64 out)
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r1, %tid.x;
  {
    .param .b32 x;
    .param .b32 r;
    st.param.b32 [x], %r1;
    call.uni (r), twice, (x);
    ld.param.b32 %r2, [r];
  }
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r2;
  ret;
}
)";
  auto parsed = ptx::parse_module(kText);
  if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
    state.SkipWithError(error->message.c_str());
    return;
  }
  const ptx::Module &calls = std::get<ptx::Module>(parsed);
  const ptx::Function *entry = nullptr;
  for (const ptx::Function &function : calls.functions)
    if (function.is_entry)
      entry = &function;
  exec::DecodeResult decoded = exec::decode_kernel(calls, *entry);
  if (decoded.status != exec::DecodeResult::Status::Ok) {
    state.SkipWithError(decoded.message.c_str());
    return;
  }
  exec::DeviceMemory memory;
  auto *out = static_cast<uint32_t *>(memory.allocate(256 * sizeof(uint32_t)));
  uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  exec::LaunchShape shape;
  shape.block.x = 256;
  for (auto _ : state) {
    if (exec::run_kernel(decoded.kernel, shape, &pointer, memory, {.workers = 1})) {
      state.SkipWithError("the kernel faulted");
      return;
    }
  }
  if (out[255] != 2 * 255)
    state.SkipWithError("wrong result");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LaunchWithCalls)->Unit(benchmark::kMicrosecond);

} // namespace
