// Whole-process timings: the kernel program on the CPU device against a native program that
// prints the same line, so their ratio is measured in one run on the same machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

// Runs `argv` with standard output and error sent to /dev/null; false when it does not exit
// with `expected_status`.
bool run_quietly(const std::vector<std::string> &argv, int expected_status = 0) {
  std::vector<char *> pointers;
  for (const std::string &argument : argv)
    pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == expected_status;
}

void BM_NativePrint(benchmark::State &state) {
  for (auto _ : state)
    if (!run_quietly({NATIVE_PRINT}))
      state.SkipWithError("native_print failed");
}
BENCHMARK(BM_NativePrint)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_KernelOnCpuDevice(benchmark::State &state) {
  for (auto _ : state)
    if (!run_quietly({RUN_ON_CPU, KERNEL}))
      state.SkipWithError("run-on-cpu kernel failed");
}
BENCHMARK(BM_KernelOnCpuDevice)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_KernelOnCpuDeviceOneThread(benchmark::State &state) {
  for (auto _ : state)
    if (!run_quietly({RUN_ON_CPU, "--threads", "1", KERNEL}))
      state.SkipWithError("run-on-cpu --threads 1 kernel failed");
}
BENCHMARK(BM_KernelOnCpuDeviceOneThread)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// For scale: the program on the toolkit's runtime, which loads, finds no GPU and exits 1.
void BM_KernelOnRealRuntimeWithoutGpu(benchmark::State &state) {
  for (auto _ : state)
    if (!run_quietly({KERNEL}, 1))
      state.SkipWithError("kernel did not fail for want of a GPU");
}
BENCHMARK(BM_KernelOnRealRuntimeWithoutGpu)->Unit(benchmark::kMillisecond)->MinTime(1.0);

#ifdef SAMPLE_DIR
// A checking tool's overhead: sample programs unchecked and under racecheck (target: at most
// three times the unchecked run), on four workers. The argument picks the sample.
const char *const kToolSamples[] = {"reduce_shared", "reduce_shuffle", "matmul_tiled",  "stencil",
                                    "bitonic_sort",  "histogram",      "cub_device_ops"};

void run_sample(benchmark::State &state, const char *tool) {
  const std::string program = std::string(SAMPLE_DIR) + "/" + kToolSamples[state.range(0)] + ".O3";
  state.SetLabel(kToolSamples[state.range(0)]);
  std::vector<std::string> argv = {RUN_ON_CPU, "--threads", "4"};
  if (tool != nullptr)
    argv.insert(argv.end(), {"--tool", tool});
  argv.push_back(program);
  for (auto _ : state)
    if (!run_quietly(argv))
      state.SkipWithError("the sample failed");
}
void BM_SampleUnchecked(benchmark::State &state) { run_sample(state, nullptr); }
void BM_SampleRacecheck(benchmark::State &state) { run_sample(state, "racecheck"); }
BENCHMARK(BM_SampleUnchecked)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_SampleRacecheck)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
#endif

} // namespace

BENCHMARK_MAIN();
