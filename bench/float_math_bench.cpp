// Per-lane cost of the floating-point semantics library: the host fast paths (round to nearest)
// against the exact engine (directed rounding, f16/bf16), over arrays of 1024 operands.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "exec/semantics/float_math.h"

namespace {

using namespace exec::fp;
namespace fp = exec::fp;
constexpr int kLanes = 1024;

template <class T> std::vector<T> values(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  std::vector<T> v(kLanes);
  for (T &x : v)
    x = T(dist(rng));
  return v;
}
std::vector<Half> halves(uint32_t seed) {
  std::vector<Half> v;
  for (float x : values<float>(seed))
    v.push_back(f32_to_f16(x / 64.0f));
  return v;
}

// Runs op over every lane, storing its results as D; the items counted are lanes.
template <class T, class Op, class D = T> void lanes2(benchmark::State &state, Op op) {
  std::vector<T> a = values<T>(1), b = values<T>(2);
  std::vector<D> d(kLanes);
  for (auto _ : state) {
    for (int i = 0; i < kLanes; ++i)
      d[i] = op(a[i], b[i]);
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}

void F32AddNearest(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return add(a, b); });
}
void F32AddZero(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return add(a, b, Rounding::Zero); });
}
void F32AddNearestFtzSat(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return add(a, b, Rounding::Nearest, true, true); });
}
void F32FmaNearest(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return fp::fma(a, b, a); });
}
void F32DivNearest(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return div(a, b); });
}
void F32DivUp(benchmark::State &s) {
  lanes2<float>(s, [](float a, float b) { return div(a, b, Rounding::Up); });
}
void F64AddNearest(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return add(a, b); });
}
void F64AddDown(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return add(a, b, Rounding::Down); });
}
void F64MulUp(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return mul(a, b, Rounding::Up); });
}
void F64FmaNearest(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return fp::fma(a, b, a); });
}
void F64FmaZero(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return fp::fma(a, b, a, Rounding::Zero); });
}
void F64DivZero(benchmark::State &s) {
  lanes2<double>(s, [](double a, double b) { return div(a, b, Rounding::Zero); });
}
void F64SqrtUp(benchmark::State &s) {
  lanes2<double>(s, [](double a, double) { return fp::sqrt(a < 0 ? -a : a, Rounding::Up); });
}
void F32ToF16(benchmark::State &s) {
  auto op = [](float a, float) { return f32_to_f16(a).bits; };
  lanes2<float, decltype(op), uint16_t>(s, op);
}
void F32ToS32(benchmark::State &s) {
  auto op = [](float a, float) { return to_signed(a, Rounding::Nearest, 32); };
  lanes2<float, decltype(op), int64_t>(s, op);
}
void F16Add(benchmark::State &state) {
  std::vector<Half> a = halves(1), b = halves(2), d(kLanes);
  for (auto _ : state) {
    for (int i = 0; i < kLanes; ++i)
      d[i] = add(a[i], b[i]);
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}
void F16AddExactEngine(benchmark::State &state) {
  std::vector<Half> a = halves(1), b = halves(2), d(kLanes);
  for (auto _ : state) {
    for (int i = 0; i < kLanes; ++i)
      d[i] = Half{exact::add_f16(a[i].bits, b[i].bits, Rounding::Nearest)};
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}
void F16Fma(benchmark::State &state) {
  std::vector<Half> a = halves(1), b = halves(2), d(kLanes);
  for (auto _ : state) {
    for (int i = 0; i < kLanes; ++i)
      d[i] = fp::fma(a[i], b[i], a[i]);
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}

BENCHMARK(F32AddNearest);
BENCHMARK(F32AddNearestFtzSat);
BENCHMARK(F32AddZero);
BENCHMARK(F32FmaNearest);
BENCHMARK(F32DivNearest);
BENCHMARK(F32DivUp);
BENCHMARK(F64AddNearest);
BENCHMARK(F64AddDown);
BENCHMARK(F64MulUp);
BENCHMARK(F64FmaNearest);
BENCHMARK(F64FmaZero);
BENCHMARK(F64DivZero);
BENCHMARK(F64SqrtUp);
BENCHMARK(F32ToF16);
BENCHMARK(F32ToS32);
BENCHMARK(F16Add);
BENCHMARK(F16AddExactEngine);
BENCHMARK(F16Fma);

} // namespace

BENCHMARK_MAIN();
