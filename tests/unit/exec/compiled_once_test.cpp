// Tests that the compiler compiles a kernel once in a process: modules that carry the same
// kernel, launched from host threads at once, share its code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

std::mutex notes_mutex;
std::vector<std::string> notes;

void collect_note(const std::string &line) {
  std::lock_guard lock(notes_mutex);
  notes.push_back(line);
}

size_t notes_starting(const std::string &start) {
  std::lock_guard lock(notes_mutex);
  size_t count = 0;
  for (const std::string &line : notes)
    count += line.rfind(start, 0) == 0;
  return count;
}

TEST(CompiledOnce, ModulesCarryingOneKernelShareItsCodeAcrossThreads) {
  setenv("CPU_DEVICE_COMPILE_TIMES", "1", 1);
  // A body no other test compiles: out[tid] = tid * 12345 + 6789.
  const std::string text = exec_test::one_output_kernel(
      "mov.u32 %r1, %tid.x; mul.lo.u32 %r2, %r1, 12345; add.u32 %r2, %r2, 6789;\n"
      "mul.wide.u32 %rd1, %r1, 4; add.u64 %rd2, %rd0, %rd1; st.global.u32 [%rd2], %r2;");
  constexpr int kModules = 6;
  std::vector<exec::Kernel> kernels;
  for (int k = 0; k < kModules; ++k) {
    kernels.push_back(exec_test::decode_ok(text)); // as each module's own decode makes it
    ASSERT_TRUE(kernels.back().program);
  }
  auto launch = [](const exec::Kernel &kernel) {
    exec::DeviceMemory memory;
    auto *out = static_cast<uint32_t *>(memory.allocate(32 * sizeof(uint32_t)));
    uint64_t pointer = reinterpret_cast<uintptr_t>(out);
    exec::LaunchShape shape;
    shape.block.x = 32;
    exec::LaunchOptions options;
    options.workers = 1;
    options.engine = exec::EngineChoice::Compiler;
    options.note = collect_note;
    const std::optional<exec::Fault> fault =
        exec::run_kernel(kernel, shape, &pointer, memory, options);
    EXPECT_FALSE(fault) << (fault ? fault->detail : "");
    for (uint32_t tid = 0; tid < 32; ++tid)
      EXPECT_EQ(out[tid], tid * 12345 + 6789) << "thread " << tid;
  };
  std::vector<std::thread> threads;
  for (const exec::Kernel &kernel : kernels)
    threads.emplace_back(launch, std::cref(kernel));
  for (std::thread &thread : threads)
    thread.join();
  launch(kernels[0]); // and again: its code is known
  unsetenv("CPU_DEVICE_COMPILE_TIMES");

  // One module's launch compiled it (or took it from the disk cache); the others shared it.
  EXPECT_EQ(notes_starting("t compiled in") + notes_starting("t loaded from the kernel cache"), 1u);
  EXPECT_EQ(notes_starting("t was compiled before in this process"), size_t(kModules - 1));
  std::lock_guard lock(notes_mutex);
  EXPECT_EQ(notes.size(), size_t(kModules));
}

} // namespace
