// The execution engine on kernels users write, each against a native C++ loop over the same
// data in the same run: a streaming update of 2^24 ints, a float SAXPY over 2^24 elements, a
// 512 x 512 float matrix multiply in 16 x 16 shared-memory tiles, and a block reduction of 2^24
// floats with warp shuffles (both also in int), and a block reduction of 2^24 ints in shared
// memory with __syncthreads. Each runs on 1 worker and on every core, on the interpreter and on
// the compiler (second argument 1), and reports its time per run, its ratio to the native loop
// on as many threads (ratio_to_native), the time of its first launch, which includes the
// compile (first_launch_ms), the compile itself (compile_ms) or the load of the kernel's code
// from the kernel cache (cache_load_ms; neither when another benchmark of the run compiled the
// same kernel), and for the streaming kernels the time per executed lane-instruction
// (ns_per_lane_instruction).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "exec/program/kernel.h"
#include "exec/executor.h"
#include "ptx/parser.h"

namespace {

using Clock = std::chrono::steady_clock;

const ptx::Module &module() {
  static const ptx::Module parsed = [] {
    std::ifstream file(BENCH_KERNELS_PTX);
    std::stringstream text;
    text << file.rdbuf();
    auto result = ptx::parse_module(text.str());
    if (auto *error = std::get_if<ptx::ParseError>(&result)) {
      std::fprintf(stderr, "%s: %s\n", BENCH_KERNELS_PTX, error->message.c_str());
      std::exit(1);
    }
    return std::get<ptx::Module>(std::move(result));
  }();
  return parsed;
}

const ptx::Function *entry(const std::string &mangled) {
  for (const ptx::Function &function : module().functions)
    if (function.is_entry && function.name == mangled)
      return &function;
  return nullptr;
}

size_t count_instructions(const std::vector<ptx::Statement> &body) {
  size_t count = 0;
  for (const ptx::Statement &statement : body) {
    if (statement.kind == ptx::Statement::Kind::Instruction)
      ++count;
    else if (statement.kind == ptx::Statement::Kind::Block)
      count += count_instructions(statement.block);
  }
  return count;
}

unsigned cores() {
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

// Splits [0, n) over `threads` host threads.
void parallel_for(unsigned threads, size_t n, const std::function<void(size_t, size_t)> &body) {
  if (threads <= 1) {
    body(0, n);
    return;
  }
  std::vector<std::thread> pool;
  size_t chunk = (n + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    size_t begin = std::min(n, t * chunk), end = std::min(n, begin + chunk);
    pool.emplace_back(body, begin, end);
  }
  for (std::thread &thread : pool)
    thread.join();
}

// Seconds a run of `native` takes: the best of three after one to warm the caches.
double time_native(const std::function<void()> &native) {
  native();
  double best = 1e30;
  for (int k = 0; k < 3; ++k) {
    auto start = Clock::now();
    native();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// A decoded kernel with its parameter block.
struct Launch {
  exec::Kernel kernel;
  std::vector<unsigned char> params;
  exec::LaunchShape shape;

  template <typename T> void set(size_t index, T value) {
    std::memcpy(params.data() + kernel.params.at(index).offset, &value, sizeof value);
  }
};

// Decodes `mangled`; on failure (a kernel the engine refuses) the benchmark reports why.
bool prepare(benchmark::State &state, const char *mangled, Launch &launch) {
  const ptx::Function *function = entry(mangled);
  if (!function) {
    state.SkipWithError((std::string("no entry ") + mangled + " in the PTX").c_str());
    return false;
  }
  exec::DecodeResult decoded = exec::decode_kernel(module(), *function);
  if (decoded.status != exec::DecodeResult::Status::Ok) {
    state.SkipWithError(decoded.message.c_str());
    return false;
  }
  launch.kernel = std::move(decoded.kernel);
  launch.params.assign(launch.kernel.param_bytes, 0);
  return true;
}

// Runs the launch in the benchmark loop, timing it, and sets the counters. `verify` runs after
// the first launch and names a wrong result, if any.
void run(benchmark::State &state, Launch &launch, exec::DeviceMemory &memory, unsigned workers,
         double native_seconds, double lane_instructions,
         const std::function<std::string()> &verify) {
  exec::LaunchOptions options{.workers = workers};
  options.engine = state.range(1) ? exec::EngineChoice::Compiler : exec::EngineChoice::Interpreter;
  // Kernels the compiler does not translate yet would be measured on the interpreter. The
  // compiler says how long each compile or load took.
  setenv("CPU_DEVICE_COMPILE_TIMES", "1", 1);
  static std::vector<std::string> *notes;
  std::vector<std::string> launch_notes;
  notes = &launch_notes;
  options.note = [](const std::string &line) { notes->push_back(line); };
  const auto first_start = Clock::now();
  if (auto fault =
          exec::run_kernel(launch.kernel, launch.shape, launch.params.data(), memory, options)) {
    state.SkipWithError(("the kernel faulted: " + fault->detail).c_str());
    return;
  }
  const double first_seconds = std::chrono::duration<double>(Clock::now() - first_start).count();
  for (const std::string &line : launch_notes) {
    // "<kernel> compiled in 12.3 ms", "<kernel> loaded from the kernel cache in 0.4 ms"
    for (const auto &[words, counter] : {std::pair{" compiled in ", "compile_ms"},
                                         {" loaded from the kernel cache in ", "cache_load_ms"}})
      if (size_t at = line.find(words); at != std::string::npos)
        state.counters[counter] = std::strtod(line.c_str() + at + std::strlen(words), nullptr);
    if (line.find(" runs on the interpreter") != std::string::npos) {
      state.SkipWithError(line.c_str());
      return;
    }
  }
  if (std::string wrong = verify(); !wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto fault =
        exec::run_kernel(launch.kernel, launch.shape, launch.params.data(), memory, options);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (fault) {
      state.SkipWithError(("the kernel faulted: " + fault->detail).c_str());
      return;
    }
  }
  double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["native_ms"] = native_seconds * 1e3;
  state.counters["ratio_to_native"] = per_run / native_seconds;
  state.counters["first_launch_ms"] = first_seconds * 1e3;
  if (lane_instructions > 0)
    state.counters["ns_per_lane_instruction"] = per_run * 1e9 / lane_instructions;
}

// `count` elements of device memory; nullptr, with the benchmark stopped, when there is none.
template <typename T>
T *allocate(benchmark::State &state, exec::DeviceMemory &memory, size_t count) {
  auto *pointer = static_cast<T *>(memory.allocate(count * sizeof(T)));
  if (!pointer)
    state.SkipWithError("device memory is exhausted");
  return pointer;
}

unsigned workers_of(const benchmark::State &state) { return static_cast<unsigned>(state.range(0)); }
unsigned native_threads(unsigned workers) { return workers == 0 ? cores() : workers; }

constexpr int kStreamCount = 1 << 24;
constexpr uint32_t kBlock = 256;

// a[i] = a[i] * 3 + 7 over 2^24 ints.
void BM_ScaleAdd(benchmark::State &state) {
  Launch launch;
  if (!prepare(state, "_Z8scaleAddPii", launch))
    return;
  exec::DeviceMemory memory;
  auto *a = allocate<int>(state, memory, kStreamCount);
  if (!a)
    return;
  std::vector<int> host(kStreamCount);
  for (int i = 0; i < kStreamCount; ++i)
    host[i] = a[i] = i - kStreamCount / 2;
  launch.set(0, reinterpret_cast<uint64_t>(a));
  launch.set(1, kStreamCount);
  launch.shape.grid.x = kStreamCount / kBlock;
  launch.shape.block.x = kBlock;
  unsigned workers = workers_of(state);
  std::vector<int> native = host;
  double native_seconds = time_native([&] {
    parallel_for(native_threads(workers), native.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i)
        native[i] = static_cast<int>(static_cast<unsigned>(native[i]) * 3u + 7u);
    });
  });
  size_t per_thread = count_instructions(entry("_Z8scaleAddPii")->body);
  run(state, launch, memory, workers, native_seconds, double(per_thread) * kStreamCount, [&] {
    for (int i = 0; i < kStreamCount; ++i)
      if (a[i] != static_cast<int>(static_cast<unsigned>(host[i]) * 3u + 7u))
        return "element " + std::to_string(i) + " is wrong";
    return std::string();
  });
  state.counters["instructions_per_thread"] = static_cast<double>(per_thread);
  state.SetItemsProcessed(state.iterations() * kStreamCount);
}

// y = alpha * x + y over 2^24 floats.
void BM_Saxpy(benchmark::State &state) {
  Launch launch;
  if (!prepare(state, "_Z5saxpyifPKfPf", launch))
    return;
  exec::DeviceMemory memory;
  auto *x = allocate<float>(state, memory, kStreamCount);
  auto *y = x ? allocate<float>(state, memory, kStreamCount) : nullptr;
  if (!y)
    return;
  std::vector<float> hx(kStreamCount), hy(kStreamCount);
  for (int i = 0; i < kStreamCount; ++i) {
    hx[i] = x[i] = static_cast<float>(i % 1000) * 0.001f;
    hy[i] = y[i] = static_cast<float>(i % 77);
  }
  const float alpha = 1.5f;
  launch.set(0, kStreamCount);
  launch.set(1, alpha);
  launch.set(2, reinterpret_cast<uint64_t>(x));
  launch.set(3, reinterpret_cast<uint64_t>(y));
  launch.shape.grid.x = kStreamCount / kBlock;
  launch.shape.block.x = kBlock;
  unsigned workers = workers_of(state);
  std::vector<float> ny = hy;
  double native_seconds = time_native([&] {
    parallel_for(native_threads(workers), ny.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i)
        ny[i] = alpha * hx[i] + ny[i];
    });
  });
  size_t per_thread = count_instructions(entry("_Z5saxpyifPKfPf")->body);
  run(state, launch, memory, workers, native_seconds, double(per_thread) * kStreamCount, [&] {
    for (int i = 0; i < kStreamCount; ++i) // nvcc fuses the multiply-add: one rounding
      if (y[i] != std::fma(alpha, hx[i], hy[i]))
        return "element " + std::to_string(i) + " is wrong";
    return std::string();
  });
  state.counters["instructions_per_thread"] = static_cast<double>(per_thread);
  state.SetItemsProcessed(state.iterations() * kStreamCount);
}

// out = a * b for N x N row-major matrices, rows spread over the native threads. N is known
// when compiled, as it is in the loops this stands for.
template <int N, typename T>
void native_matmul(const T *__restrict a, const T *__restrict b, T *__restrict out,
                   unsigned workers) {
  parallel_for(native_threads(workers), N, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      T *row = &out[i * N];
      std::fill(row, row + N, T(0));
      for (int k = 0; k < N; ++k) {
        T aik = a[i * N + k];
        for (int j = 0; j < N; ++j)
          row[j] += aik * b[k * N + j];
      }
    }
  });
}

// Empty when the kernel's result equals the native one, else which element differs.
template <typename T> std::string first_difference(const T *got, const T *expected, int count) {
  for (int i = 0; i < count; ++i)
    if (got[i] != expected[i])
      return "element " + std::to_string(i) + " is wrong";
  return std::string();
}

// 512 x 512 elements, 16 x 16 tiles.
template <typename T> void BM_MatmulTiled(benchmark::State &state, const char *mangled) {
  constexpr int n = 512;
  Launch launch;
  if (!prepare(state, mangled, launch))
    return;
  exec::DeviceMemory memory;
  auto *a = allocate<T>(state, memory, n * n);
  auto *b = a ? allocate<T>(state, memory, n * n) : nullptr;
  auto *c = b ? allocate<T>(state, memory, n * n) : nullptr;
  if (!c)
    return;
  // Small integers: every product and sum is exact, so any order gives the same C.
  for (int i = 0; i < n * n; ++i) {
    a[i] = static_cast<T>(i % 7 - 3);
    b[i] = static_cast<T>(i % 5 - 2);
  }
  launch.set(0, reinterpret_cast<uint64_t>(a));
  launch.set(1, reinterpret_cast<uint64_t>(b));
  launch.set(2, reinterpret_cast<uint64_t>(c));
  launch.set(3, n);
  launch.shape.grid = {n / 16, n / 16, 1};
  launch.shape.block = {16, 16, 1};
  unsigned workers = workers_of(state);
  std::vector<T> native(n * n);
  double native_seconds = time_native([&] { native_matmul<n>(a, b, native.data(), workers); });
  run(state, launch, memory, workers, native_seconds, 0,
      [&] { return first_difference(c, native.data(), n * n); });
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n * n);
}

// 512 x 512 half matrices into float with wmma: 1024 warps, 4 a block.
void BM_MatmulWmma(benchmark::State &state) {
  constexpr int n = 512;
  Launch launch;
  if (!prepare(state, "_Z10matmulWmmaPK6__halfS1_Pfi", launch))
    return;
  exec::DeviceMemory memory;
  auto *a = allocate<uint16_t>(state, memory, n * n);
  auto *b = a ? allocate<uint16_t>(state, memory, n * n) : nullptr;
  auto *c = b ? allocate<float>(state, memory, n * n) : nullptr;
  if (!c)
    return;
  // Small integers as half bits: every product and sum is exact, so any order gives the same C.
  std::vector<float> fa(n * n), fb(n * n);
  auto half_of = [](int v) {
    if (v == 0)
      return uint16_t(0);
    const int magnitude = std::abs(v), exponent = 31 - __builtin_clz(magnitude);
    return static_cast<uint16_t>((v < 0 ? 0x8000 : 0) | ((exponent + 15) << 10) |
                                 ((magnitude << (10 - exponent)) & 1023));
  };
  for (int i = 0; i < n * n; ++i) {
    fa[i] = static_cast<float>(i % 7 - 3);
    fb[i] = static_cast<float>(i % 5 - 2);
    a[i] = half_of(i % 7 - 3);
    b[i] = half_of(i % 5 - 2);
  }
  launch.set(0, reinterpret_cast<uint64_t>(a));
  launch.set(1, reinterpret_cast<uint64_t>(b));
  launch.set(2, reinterpret_cast<uint64_t>(c));
  launch.set(3, n);
  launch.shape.grid.x = (n / 16) * (n / 16) / 4;
  launch.shape.block.x = 128;
  unsigned workers = workers_of(state);
  // The native loop multiplies the same values as floats.
  std::vector<float> native(n * n);
  double native_seconds =
      time_native([&] { native_matmul<n>(fa.data(), fb.data(), native.data(), workers); });
  run(state, launch, memory, workers, native_seconds, 0,
      [&] { return first_difference(c, native.data(), n * n); });
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n * n);
}

// Block sums of 2^24 elements, 1024 blocks of 256 threads.
template <typename T> void BM_ReduceShuffle(benchmark::State &state, const char *mangled) {
  constexpr uint32_t blocks = 1024;
  Launch launch;
  if (!prepare(state, mangled, launch))
    return;
  exec::DeviceMemory memory;
  auto *in = allocate<T>(state, memory, kStreamCount);
  auto *out = in ? allocate<T>(state, memory, blocks) : nullptr;
  if (!out)
    return;
  // Small integers: sums stay exact, so any order of additions gives the same totals.
  for (int i = 0; i < kStreamCount; ++i)
    in[i] = static_cast<T>(i % 9 - 4);
  launch.set(0, reinterpret_cast<uint64_t>(in));
  launch.set(1, reinterpret_cast<uint64_t>(out));
  launch.set(2, static_cast<uint32_t>(kStreamCount));
  launch.shape.grid.x = blocks;
  launch.shape.block.x = kBlock;
  unsigned workers = workers_of(state);
  std::vector<T> native(blocks);
  const uint32_t stride = blocks * kBlock;
  // The same block sums, read in memory order: block b's elements are the runs of 256 at
  // b * 256 + k * stride.
  double native_seconds = time_native([&] {
    parallel_for(native_threads(workers), blocks, [&](size_t begin, size_t end) {
      std::fill(native.begin() + begin, native.begin() + end, T(0));
      for (uint32_t base = 0; base < uint32_t(kStreamCount); base += stride)
        for (size_t block = begin; block < end; ++block) {
          T sum = 0;
          const T *run = in + base + block * kBlock;
          for (uint32_t t = 0; t < kBlock; ++t)
            sum += run[t];
          native[block] += sum;
        }
    });
  });
  run(state, launch, memory, workers, native_seconds, 0, [&] {
    for (uint32_t block = 0; block < blocks; ++block)
      if (out[block] != native[block])
        return "block " + std::to_string(block) + " is wrong";
    return std::string();
  });
  state.SetItemsProcessed(state.iterations() * kStreamCount);
}

template <typename T> void BM_ReduceShared(benchmark::State &state, const char *mangled) {
  constexpr uint32_t blocks = kStreamCount / kBlock;
  Launch launch;
  if (!prepare(state, mangled, launch))
    return;
  exec::DeviceMemory memory;
  auto *in = allocate<T>(state, memory, kStreamCount);
  auto *out = in ? allocate<T>(state, memory, blocks) : nullptr;
  if (!out)
    return;
  for (int i = 0; i < kStreamCount; ++i)
    in[i] = static_cast<T>(i % 9 - 4);
  launch.set(0, reinterpret_cast<uint64_t>(in));
  launch.set(1, reinterpret_cast<uint64_t>(out));
  launch.set(2, static_cast<uint32_t>(kStreamCount));
  launch.shape.grid.x = blocks;
  launch.shape.block.x = kBlock;
  unsigned workers = workers_of(state);
  std::vector<T> native(blocks);
  double native_seconds = time_native([&] {
    parallel_for(native_threads(workers), blocks, [&](size_t begin, size_t end) {
      for (size_t block = begin; block < end; ++block) {
        T sum = 0;
        for (uint32_t t = 0; t < kBlock; ++t)
          sum += in[block * kBlock + t];
        native[block] = sum;
      }
    });
  });
  run(state, launch, memory, workers, native_seconds, 0, [&] {
    for (uint32_t block = 0; block < blocks; ++block)
      if (out[block] != native[block])
        return "block " + std::to_string(block) + " is wrong";
    return std::string();
  });
  state.SetItemsProcessed(state.iterations() * kStreamCount);
}

// Arguments: workers (0: one per core; the native loop runs on as many threads), and the
// engine (0 the interpreter, 1 the compiler).
BENCHMARK(BM_ScaleAdd)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Saxpy)->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})->UseRealTime()->Unit(
    benchmark::kMillisecond);
void BM_MatmulTiledFloat(benchmark::State &state) {
  BM_MatmulTiled<float>(state, "_Z11matmulTiledIfEvPKT_S2_PS0_i");
}
// The same tiles in int: shared memory and barriers without floating point.
void BM_MatmulTiledInt(benchmark::State &state) {
  BM_MatmulTiled<int>(state, "_Z11matmulTiledIiEvPKT_S2_PS0_i");
}
void BM_ReduceShuffleFloat(benchmark::State &state) {
  BM_ReduceShuffle<float>(state, "_Z13reduceShuffleIfEvPKT_PS0_j");
}
// The same reduction in int: shuffles without floating point.
void BM_ReduceShuffleInt(benchmark::State &state) {
  BM_ReduceShuffle<int>(state, "_Z13reduceShuffleIiEvPKT_PS0_j");
}
BENCHMARK(BM_MatmulTiledFloat)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatmulTiledInt)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatmulWmma)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceShuffleFloat)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceShuffleInt)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
void BM_ReduceSharedInt(benchmark::State &state) {
  BM_ReduceShared<int>(state, "_Z12reduceSharedIiEvPKT_PS0_j");
}
BENCHMARK(BM_ReduceSharedInt)
    ->ArgNames({"workers", "compiler"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
