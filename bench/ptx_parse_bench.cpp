// Parsing a large PTX module (tens of megabytes, as big libraries ship): time, and the heap it
// takes at its peak and once parsed, as multiples of the text's size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <variant>

#include "ptx/parser.h"

namespace {

// Heap bytes in use and the highest mark since the last reset, counted by the allocator below.
std::atomic<size_t> heap_in_use{0}, heap_peak{0};

void note_allocation(void *block) {
  if (block == nullptr)
    return;
  size_t now = heap_in_use.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

// The benchmark kernels' module, its functions copied with renamed symbols until the text
// reaches `bytes`.
std::string large_module(size_t bytes) {
  std::ifstream file(BENCH_KERNELS_PTX);
  std::stringstream read;
  read << file.rdbuf();
  std::string text = read.str();
  size_t body_start = text.find(".visible");
  if (body_start == std::string::npos) {
    std::fprintf(stderr, "%s: no functions\n", BENCH_KERNELS_PTX);
    std::exit(1);
  }
  std::string header = text.substr(0, body_start);
  // Every mangled name gets a placeholder suffix that each copy fills in.
  std::string body =
      std::regex_replace(text.substr(body_start), std::regex("\\b(_Z[A-Za-z0-9_]+)"), "$1\x01");
  std::string result = header;
  for (int copy = 0; result.size() < bytes; ++copy) {
    std::string suffix = "_c" + std::to_string(copy);
    for (char c : body) {
      if (c == '\x01')
        result += suffix;
      else
        result += c;
    }
  }
  return result;
}

void BM_ParseLargeModule(benchmark::State &state) {
  const std::string text = large_module(static_cast<size_t>(state.range(0)) << 20);
  size_t peak = 0, retained = 0;
  for (auto _ : state) {
    size_t before = heap_in_use.load();
    heap_peak.store(before);
    auto parsed = ptx::parse_module(text);
    if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
      state.SkipWithError(error->message.c_str());
      return;
    }
    retained = heap_in_use.load() - before;
    peak = heap_peak.load() - before;
    benchmark::DoNotOptimize(parsed);
  }
  const double text_bytes = static_cast<double>(text.size());
  state.counters["text_MB"] = text_bytes / (1 << 20);
  state.counters["peak_x_text"] = static_cast<double>(peak) / text_bytes;
  state.counters["module_x_text"] = static_cast<double>(retained) / text_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeModule)->Arg(21)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

// Every allocation of this program passes here, so that a parse's heap can be measured.
void *operator new(size_t size) {
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr)
    throw std::bad_alloc();
  note_allocation(block);
  return block;
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *block) noexcept {
  if (block != nullptr)
    heap_in_use.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
void operator delete[](void *block) noexcept { operator delete(block); }
void operator delete(void *block, size_t) noexcept { operator delete(block); }
void operator delete[](void *block, size_t) noexcept { operator delete(block); }

BENCHMARK_MAIN();
