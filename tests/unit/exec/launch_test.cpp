// Tests of launches: the program's kernel as nvcc emits it, faults and their reports, barriers,
// and equal results on any number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

using exec_test::decode_ok;
using exec_test::one_output_kernel;

// The parameter block of kernelTest(int*, int): the pointer at 0, the length at 8.
std::vector<unsigned char> kernel_test_params(const void *values, int length) {
  std::vector<unsigned char> block(12);
  uint64_t pointer = reinterpret_cast<uintptr_t>(values);
  std::memcpy(block.data(), &pointer, 8);
  std::memcpy(block.data() + 8, &length, 4);
  return block;
}

exec::LaunchShape shape(uint32_t grid, uint32_t block) {
  exec::LaunchShape s;
  s.grid.x = grid;
  s.block.x = block;
  return s;
}

// kernelTest as nvcc emits it at one optimisation setting, over values in device memory.
class KernelTest : public testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    kernel_ = decode_ok(exec_test::read_fixture(std::string("kernelTest-") + GetParam() + ".ptx"));
    ASSERT_TRUE(kernel_.program);
  }
  int *values(int count) {
    auto *data = static_cast<int *>(memory_.allocate(count * sizeof(int)));
    for (int k = 0; k < count; ++k)
      data[k] = k;
    return data;
  }
  std::optional<exec::Fault> run(int *data, int length, uint32_t grid, uint32_t block,
                                 unsigned workers = 1) {
    auto params = kernel_test_params(data, length);
    return exec::run_kernel(kernel_, shape(grid, block), params.data(), memory_,
                            {.workers = workers});
  }
  exec::DeviceMemory memory_;
  exec::Kernel kernel_;
};

TEST_P(KernelTest, HasTheParameterLayoutOfPointerAndLength) {
  ASSERT_EQ(kernel_.params.size(), 2u);
  EXPECT_EQ(kernel_.params[0].offset, 0u);
  EXPECT_EQ(kernel_.params[0].size, 8u);
  EXPECT_EQ(kernel_.params[1].offset, 8u);
  EXPECT_EQ(kernel_.params[1].size, 4u);
  EXPECT_EQ(kernel_.param_bytes, 12u);
  EXPECT_EQ(kernel_.name, "_Z10kernelTestPii");
}

TEST_P(KernelTest, AddsTenToEveryElementIn32BlocksOf4) {
  int *data = values(100);
  EXPECT_FALSE(run(data, 100, 32, 4));
  for (int k = 0; k < 100; ++k)
    ASSERT_EQ(data[k], k + 10) << k;
}

TEST_P(KernelTest, LengthZeroTouchesNothing) {
  int *data = values(100);
  EXPECT_FALSE(run(data, 0, 32, 4));
  for (int k = 0; k < 100; ++k)
    ASSERT_EQ(data[k], k) << k;
}

TEST_P(KernelTest, IntMaxWrapsAround) {
  int *data = values(2);
  data[1] = INT_MAX;
  EXPECT_FALSE(run(data, 2, 1, 2));
  EXPECT_EQ(data[0], 10);
  EXPECT_EQ(data[1], INT_MIN + 9);
}

TEST_P(KernelTest, FewerThreadsThanElementsLeaveTheRest) {
  int *data = values(100);
  EXPECT_FALSE(run(data, 100, 3, 5));
  for (int k = 0; k < 100; ++k)
    ASSERT_EQ(data[k], k < 15 ? k + 10 : k) << k;
}

// A length past the allocation: thread 100 (block 25, thread 0) is the first to leave it, at
// its load; the same fault comes back whatever the number of workers.
TEST_P(KernelTest, AccessPastTheAllocationIsAnIllegalAddressOfTheFirstThread) {
  int *data = values(100);
  for (unsigned workers : {1u, 8u}) {
    std::optional<exec::Fault> fault = run(data, 128, 32, 4, workers);
    ASSERT_TRUE(fault) << workers << " workers";
    EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
    EXPECT_EQ(fault->block.x, 25u);
    EXPECT_EQ(fault->thread.x, 0u);
    EXPECT_EQ(fault->address, reinterpret_cast<uintptr_t>(data + 100));
    EXPECT_EQ(fault->access_bytes, 4u);
    EXPECT_FALSE(fault->is_store);
    EXPECT_EQ(fault->instruction.substr(0, 3), "ld.");
    EXPECT_NE(fault->instruction.find(".u32"), std::string::npos) << fault->instruction;
    EXPECT_NE(fault->detail.find("global memory) is 4 bytes past the end of a 400-byte allocation"),
              std::string::npos)
        << fault->detail;
  }
}

// Workers claim runs of consecutive blocks: every block from 25 on faults, and the one that
// claimed blocks 0 to 25 may still be running them when others have faulted. Block 25 is the
// one reported, on any number of workers.
TEST_P(KernelTest, TheLowestFaultingBlockIsReportedWhenWorkersClaimRunsOfBlocks) {
  int *data = values(100);
  for (unsigned workers : {4u, 0u}) {
    std::optional<exec::Fault> fault = run(data, 8192 * 4, 8192, 4, workers);
    ASSERT_TRUE(fault) << workers << " workers";
    EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
    EXPECT_EQ(fault->block.x, 25u) << workers << " workers";
    EXPECT_EQ(fault->thread.x, 0u);
  }
}

TEST_P(KernelTest, ReleasedMemoryFaults) {
  int *data = values(100);
  ASSERT_TRUE(memory_.release(data));
  std::optional<exec::Fault> fault = run(data, 100, 32, 4);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
  EXPECT_EQ(fault->block.x, 0u);
  EXPECT_EQ(fault->thread.x, 0u);
}

TEST_P(KernelTest, OneWorkerAndManyGiveEqualResults) {
  const int count = 100000;
  int *one = values(count);
  int *many = values(count);
  EXPECT_FALSE(run(one, count, (count + 127) / 128, 128, 1));
  EXPECT_FALSE(run(many, count, (count + 127) / 128, 128, 8));
  EXPECT_FALSE(run(many, count, (count + 127) / 128, 128, 0));
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(many[k], one[k] + 10) << k;
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(one[k], k + 10) << k;
}

// The watch hears of every block that finished, though workers tell it in batches, and of when
// the last one did.
TEST_P(KernelTest, TheWatchCountsEveryFinishedBlock) {
  const int count = 100000;
  int *data = values(count);
  for (unsigned workers : {1u, 4u}) {
    exec::LaunchWatch watch;
    watch.timed = true;
    exec::LaunchOptions options{.workers = workers};
    options.watch = &watch;
    auto params = kernel_test_params(data, count);
    ASSERT_FALSE(exec::run_kernel(kernel_, shape((count + 127) / 128, 128), params.data(),
                                  memory_, options));
    EXPECT_EQ(watch.blocks_done.load(), uint64_t(count + 127) / 128) << workers << " workers";
    EXPECT_NE(watch.last_block_done_ns.load(), 0) << workers << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOptimisation, KernelTest, testing::Values("O3", "O0", "G"));

class Launch : public testing::Test {
protected:
  std::optional<exec::Fault> run(const exec::Kernel &kernel, void *out, exec::LaunchShape s,
                                 unsigned workers = 1) {
    uint64_t pointer = reinterpret_cast<uintptr_t>(out);
    return exec::run_kernel(kernel, s, &pointer, memory_, {.workers = workers});
  }
  exec::DeviceMemory memory_;
};

TEST_F(Launch, StorePastTheEndReportsTheStore) {
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2+8], %r1;)"));
  auto *out = static_cast<uint32_t *>(memory_.allocate(16));
  std::optional<exec::Fault> fault = run(kernel, out, shape(1, 4));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
  EXPECT_EQ(fault->thread.x, 2u);
  EXPECT_EQ(fault->address, reinterpret_cast<uintptr_t>(out) + 16);
  EXPECT_TRUE(fault->is_store);
  EXPECT_EQ(fault->instruction, "st.global.u32 [%rd2+8], %r1;");
  char address[32], base[32];
  std::snprintf(address, sizeof address, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(out) + 16));
  std::snprintf(base, sizeof base, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(out)));
  EXPECT_EQ(fault->detail,
            std::string("store of 4 bytes at ") + address +
                " (global memory) is 4 bytes past the end of a 16-byte allocation at " + base +
                " (offset 16)");
  // The warp's store is checked for every lane before any lane stores: none of it lands.
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 0u);
}

// A kernel of blocks of 128 threads may declare far more registers than any GPU holds, as
// the PTX of a big tensor-core multiply does: they decode, and the last one works.
TEST_F(Launch, AKernelOfHalfAMillionRegistersRuns) {
  std::string text = ".version 9.0\n.target sm_75\n.address_size 64\n"
                     ".visible .entry t(.param .u64 out) .maxntid 128, 1, 1\n{\n"
                     "  .reg .b32 %r<500000>;\n  .reg .b64 %rd<4>;\n"
                     "  ld.param.u64 %rd0, [out];\n  mov.u32 %r499999, %tid.x;\n"
                     "  add.u32 %r499998, %r499999, 7;\n  mul.wide.u32 %rd1, %r499999, 4;\n"
                     "  add.s64 %rd2, %rd0, %rd1;\n  st.global.u32 [%rd2], %r499998;\n  ret;\n}\n";
  exec::Kernel kernel = decode_ok(text);
  EXPECT_GT(kernel.registers, 500000u);
  auto *out = static_cast<uint32_t *>(memory_.allocate(128 * 4));
  EXPECT_FALSE(run(kernel, out, shape(1, 128)));
  for (uint32_t t = 0; t < 128; ++t)
    EXPECT_EQ(out[t], t + 7) << t;
}

// A worker keeps a launch's local memory for the next: a kernel's frame still starts zeroed in
// every thread, after a launch of another kernel that filled its own.
TEST_F(Launch, LocalFramesStartZeroedAfterALaunchThatFilledThem) {
  const char *frame = "  .local .align 4 .b8 frame[16];\n";
  exec::Kernel filler = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  add.u32 %r1, %r1, 1;
  mov.u64 %rd1, frame;
  st.local.v4.u32 [%rd1], {%r1, %r1, %r1, %r1};)", frame));
  exec::Kernel reader = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  mov.u64 %rd1, frame;
  ld.local.u32 %r2, [%rd1+12];
  mul.wide.u32 %rd2, %r1, 4;
  add.s64 %rd3, %rd0, %rd2;
  st.global.u32 [%rd3], %r2;)", frame));
  auto *out = static_cast<uint32_t *>(memory_.allocate(256 * 4));
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(run(filler, out, shape(4, 256)));
    std::fill_n(out, 256, 0xdeadbeefu);
    ASSERT_FALSE(run(reader, out, shape(1, 256)));
    for (uint32_t t = 0; t < 256; ++t)
      ASSERT_EQ(out[t], 0u) << "thread " << t << ", round " << round;
  }
}

// The grid-dependency controls of programmatic launches: launches run in stream order, so a
// kernel's wait has nothing to wait for and its early release nothing to release.
TEST_F(Launch, GridDependencyControlsRunInStreamOrder) {
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  griddepcontrol.launch_dependents;
  griddepcontrol.wait;
  mov.u32 %r1, %tid.x;
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r1;)"));
  auto *out = static_cast<uint32_t *>(memory_.allocate(64 * 4));
  EXPECT_FALSE(run(kernel, out, shape(1, 64)));
  for (uint32_t t = 0; t < 64; ++t)
    EXPECT_EQ(out[t], t) << t;
  exec::DecodeResult bare = exec_test::decode_text(one_output_kernel("  griddepcontrol;"));
  EXPECT_EQ(bare.status, exec::DecodeResult::Status::Invalid);
  EXPECT_NE(bare.message.find("needs .wait or .launch_dependents"), std::string::npos)
      << bare.message;
}

TEST_F(Launch, MisalignedAccessFaults) {
  exec::Kernel kernel = decode_ok(one_output_kernel("  st.global.u32 [%rd0+2], 1;"));
  void *out = memory_.allocate(16);
  std::optional<exec::Fault> fault = run(kernel, out, shape(1, 1));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::MisalignedAddress);
  EXPECT_EQ(fault->address, reinterpret_cast<uintptr_t>(out) + 2);
  EXPECT_EQ(fault->access_bytes, 4u);
}

TEST_F(Launch, TrapFaults) {
  exec::Kernel kernel = decode_ok(one_output_kernel("  trap;"));
  std::optional<exec::Fault> fault = run(kernel, memory_.allocate(4), shape(2, 3));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::Trap);
  EXPECT_EQ(fault->instruction, "trap;");
}

TEST_F(Launch, SpecialRegistersFollowTheShape) {
  // Each thread of the grid writes its %laneid and %warpid to out[its linear index].
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  mov.u32 %r2, %tid.y;
  mov.u32 %r3, %ntid.x;
  mov.u32 %r4, %ctaid.x;
  mov.u32 %r5, %ctaid.y;
  mov.u32 %r6, %nctaid.x;
  mov.u32 %r7, %laneid;
  mov.u32 %r8, %warpid;
  mad.lo.s32 %r9, %r2, %r3, %r1;
  mov.u32 %r10, %ntid.y;
  mul.lo.s32 %r10, %r10, %r3;
  mad.lo.s32 %r11, %r5, %r6, %r4;
  mad.lo.s32 %r11, %r11, %r10, %r9;
  mul.wide.u32 %rd1, %r11, 8;
  add.s64 %rd1, %rd0, %rd1;
  st.global.v2.u32 [%rd1], {%r7, %r8};)"));
  exec::LaunchShape s;
  s.grid = {2, 3, 1};
  s.block = {8, 5, 1}; // 40 threads: warps 0 and 1
  auto *out = static_cast<uint32_t *>(memory_.allocate(6 * 40 * 8));
  ASSERT_FALSE(run(kernel, out, s, 3));
  for (uint32_t block = 0; block < 6; ++block)
    for (uint32_t t = 0; t < 40; ++t) {
      EXPECT_EQ(out[2 * (block * 40 + t)], t % 32);
      EXPECT_EQ(out[2 * (block * 40 + t) + 1], t / 32);
    }
}

// Each thread writes its index to shared memory; after the barrier it reads its mirror's.
constexpr const char *kMirrorThroughShared = R"(
  mov.u32 %r1, %tid.x;
  mov.u32 %r2, %ntid.x;
  mov.u32 %r3, %ctaid.x;
  mul.wide.u32 %rd1, %r1, 4;
  mov.u64 %rd2, buffer;
  add.s64 %rd3, %rd2, %rd1;
  st.shared.u32 [%rd3], %r1;
  bar.sync 0;
  sub.s32 %r4, %r2, 1;
  sub.s32 %r4, %r4, %r1;
  mul.wide.u32 %rd4, %r4, 4;
  add.s64 %rd5, %rd2, %rd4;
  ld.shared.u32 %r5, [%rd5];
  mad.lo.s32 %r6, %r3, %r2, %r1;
  mul.wide.u32 %rd6, %r6, 4;
  add.s64 %rd7, %rd0, %rd6;
  st.global.u32 [%rd7], %r5;)";

TEST_F(Launch, BarrierOrdersSharedMemoryAcrossTheBlock) {
  exec::Kernel kernel =
      decode_ok(one_output_kernel(kMirrorThroughShared, "  .shared .align 4 .b8 buffer[256];\n"));
  EXPECT_EQ(kernel.static_shared_bytes, 256u);
  auto *out = static_cast<uint32_t *>(memory_.allocate(4 * 64 * 4));
  for (unsigned workers : {1u, 4u}) {
    std::memset(out, 0, 4 * 64 * 4);
    ASSERT_FALSE(run(kernel, out, shape(4, 64), workers));
    for (uint32_t k = 0; k < 4 * 64; ++k)
      ASSERT_EQ(out[k], 63 - k % 64) << k;
  }
}

// The ISA's rule: a barrier waits for the threads that have not exited.
TEST_F(Launch, ThreadsThatExitReleaseTheBarrierTheOthersWaitAt) {
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  setp.ge.u32 %p1, %r1, 2;
  @%p1 bra DONE;
  bar.sync 0;
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd1, %rd0, %rd1;
  st.global.u32 [%rd1], 7;
DONE:)"));
  for (uint32_t threads : {8u, 40u, 96u}) {
    auto *out = static_cast<uint32_t *>(memory_.allocate(8));
    ASSERT_FALSE(run(kernel, out, shape(3, threads))) << threads;
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 7u);
  }
}

TEST_F(Launch, BarriersThatCanNeverCompleteEndTheLaunchWithAReport) {
  // Warp 0 waits at barrier 0 and warp 1 at barrier 1: each waits for the other's warp.
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  setp.ge.u32 %p1, %r1, 32;
  @%p1 bra SECOND;
  bar.sync 0;
  bra.uni DONE;
SECOND:
  bar.sync 1;
DONE:
  st.global.u32 [%rd0], 1;)"));
  void *out = memory_.allocate(4);
  std::optional<exec::Fault> fault = run(kernel, out, shape(2, 64));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::BarrierDeadlock);
  EXPECT_EQ(fault->block.x, 0u);
  EXPECT_EQ(fault->thread.x, 0u);
  EXPECT_EQ(fault->instruction, "bar.sync 0;");
  EXPECT_NE(fault->detail.find("64 of 64 threads wait"), std::string::npos) << fault->detail;
  EXPECT_NE(fault->detail.find("waits at barrier 1 (`bar.sync 1;`)"), std::string::npos)
      << fault->detail;
  EXPECT_EQ(*static_cast<uint32_t *>(out), 0u); // nobody passed a barrier
}

TEST_F(Launch, CountedBarrierCompletesWithTheWarpsItCounts) {
  // Only warp 0 uses barrier 1, for 32 threads; warp 1 never does.
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  setp.ge.u32 %p1, %r1, 32;
  @%p1 bra DONE;
  bar.sync 1, 32;
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd1, %rd0, %rd1;
  st.global.u32 [%rd1], 5;
DONE:)"));
  auto *out = static_cast<uint32_t *>(memory_.allocate(32 * 4));
  ASSERT_FALSE(run(kernel, out, shape(1, 64)));
  for (int k = 0; k < 32; ++k)
    ASSERT_EQ(out[k], 5u) << k;
}

TEST_F(Launch, BarrierReachedByEveryThreadInALoopReleasesEachTime) {
  // Every thread adds its index to a shared counter in turn: thread k waits k rounds.
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %tid.x;
  mov.u32 %r2, 0;
LOOP:
  setp.ne.u32 %p1, %r1, %r2;
  @%p1 bra SKIP;
  ld.shared.u32 %r3, [counter];
  add.s32 %r3, %r3, %r1;
  st.shared.u32 [counter], %r3;
SKIP:
  bar.sync 0;
  add.s32 %r2, %r2, 1;
  setp.lt.u32 %p2, %r2, 16;
  @%p2 bra LOOP;
  ld.shared.u32 %r4, [counter];
  mul.wide.u32 %rd1, %r1, 4;
  add.s64 %rd1, %rd0, %rd1;
  st.global.u32 [%rd1], %r4;)",
                                                    "  .shared .align 4 .u32 counter;\n"));
  auto *out = static_cast<uint32_t *>(memory_.allocate(16 * 4));
  ASSERT_FALSE(run(kernel, out, shape(1, 16)));
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(out[k], 120u) << k;
}

// Warps that wait at barriers in ways other than all together at one. The threads of the first
// path store what thread 48 put in shared memory before barrier 0 (9), the others 10.
TEST_F(Launch, BarriersReleaseOnlyTheLanesThatWaitThere) {
  struct Case {
    const char *name, *body;
    uint32_t first_path; // threads on the first path: the low ones of each group of this many
  } cases[] = {
      // Warp 0 arrives at barrier 1 for warp 1 (which waits there), then waits at barrier 0:
      // barrier 1 completing must leave it waiting.
      {"producer_and_consumer", R"(
  setp.ge.u32 %p1, %r1, 32;
  @%p1 bra SECOND;
  bar.arrive 1, 64;
  bar.sync 0;
  ld.shared.u32 %r2, [value];
  bra.uni DONE;
SECOND:
  bar.sync 1, 64;
  setp.eq.u32 %p2, %r1, 48;
  @%p2 st.shared.u32 [value], 9;
  bar.sync 0;
  mov.u32 %r2, 10;)",
       64},
      // The halves of each warp wait at barrier 0 at two instructions, and go on from each.
      {"halves_of_a_warp_at_two_places", R"(
  and.b32 %r3, %r1, 31;
  setp.ge.u32 %p1, %r3, 16;
  @%p1 bra HIGH;
  bar.sync 0;
  ld.shared.u32 %r2, [value];
  bra.uni DONE;
HIGH:
  setp.eq.u32 %p2, %r1, 48;
  @%p2 st.shared.u32 [value], 9;
  bar.sync 0;
  mov.u32 %r2, 10;)",
       32},
  };
  for (const Case &c : cases)
    for (exec::EngineChoice engine :
         {exec::EngineChoice::Interpreter, exec::EngineChoice::Compiler}) {
      SCOPED_TRACE(std::string(c.name) +
                   (engine == exec::EngineChoice::Compiler ? " compiled" : ""));
      exec::Kernel kernel = decode_ok(one_output_kernel(
          std::string("  mov.u32 %r1, %tid.x;\n") + c.body +
              "\nDONE:\n  mul.wide.u32 %rd1, %r1, 4;\n  add.s64 %rd1, %rd0, %rd1;\n"
              "  st.global.u32 [%rd1], %r2;",
          "  .shared .align 4 .u32 value;\n"));
      auto *out = static_cast<uint32_t *>(memory_.allocate(64 * 4));
      uint64_t pointer = reinterpret_cast<uintptr_t>(out);
      exec::LaunchOptions options{.workers = 1};
      options.engine = engine;
      std::optional<exec::Fault> fault =
          exec::run_kernel(kernel, shape(1, 64), &pointer, memory_, options);
      ASSERT_FALSE(fault) << fault->detail;
      for (uint32_t k = 0; k < 64; ++k)
        ASSERT_EQ(out[k], k % c.first_path < c.first_path / 2 ? 9u : 10u) << k;
    }
}

TEST_F(Launch, SharedAccessPastTheBlocksSharedMemoryFaults) {
  // nvcc declares dynamic shared memory at module scope.
  const std::string module_scope = ".extern .shared .align 4 .b8 dynamic[];\n.visible .entry";
  struct Access {
    const char *body;
    bool faults;
  } accesses[] = {
      {"  st.shared.u32 [dynamic+60], 1;", false},
      {"  st.shared.u32 [dynamic+64], 1;", true},
      {"  mov.u64 %rd1, fixed; cvta.shared.u64 %rd2, %rd1; ld.u32 %r1, [%rd2+76];", false},
      {"  mov.u64 %rd1, fixed; cvta.shared.u64 %rd2, %rd1; ld.u32 %r1, [%rd2+80];", true},
  };
  for (const Access &access : accesses) {
    std::string text = one_output_kernel(access.body, "  .shared .align 4 .b8 fixed[16];\n");
    text.replace(text.find(".visible .entry"), 15, module_scope);
    exec::Kernel kernel = decode_ok(text);
    EXPECT_EQ(kernel.static_shared_bytes, 16u);
    exec::LaunchShape s = shape(1, 1);
    s.dynamic_shared_bytes = 64;
    std::optional<exec::Fault> fault = run(kernel, memory_.allocate(4), s);
    EXPECT_EQ(fault.has_value(), access.faults) << access.body;
    if (fault) {
      EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
      EXPECT_NE(fault->detail.find("outside the 80 bytes of shared memory"), std::string::npos)
          << fault->detail;
    }
  }
}

TEST_F(Launch, EmptyShapeRunsNothing) {
  exec::Kernel kernel = decode_ok(one_output_kernel("  trap;"));
  exec::LaunchShape s = shape(0, 4);
  EXPECT_FALSE(run(kernel, memory_.allocate(4), s));
}

TEST_F(Launch, UndecodedKernelIsRefused) {
  exec::Kernel kernel;
  std::optional<exec::Fault> fault = run(kernel, nullptr, shape(1, 1));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalInstruction);
}

} // namespace

namespace {

// A grid-wide barrier as cooperative groups build it: the workspace comes from %envreg1:2, a
// counter every block's first thread increments and then waits on.
const char *const kGridBarrier = R"(
  mov.u32 %r1, %envreg2;
  mov.u32 %r2, %envreg1;
  cvt.u64.u32 %rd2, %r1;
  cvt.u64.u32 %rd3, %r2;
  shl.b64 %rd3, %rd3, 32;
  or.b64 %rd4, %rd3, %rd2;
  setp.ne.u64 %p1, %rd4, 0;
  @%p1 bra HAVE_GRID;
  trap;
HAVE_GRID:
  mov.u32 %r5, %ctaid.x;
  mov.u32 %r6, %nctaid.x;
  mov.u32 %r7, %tid.x;
  mul.wide.u32 %rd5, %r5, 4;
  add.s64 %rd6, %rd0, %rd5;
  st.global.u32 [%rd6], %r5;
  bar.sync 0;
  setp.ne.u32 %p2, %r7, 0;
  @%p2 bra ARRIVED;
  atom.add.release.gpu.u32 %r8, [%rd4], 1;
SPIN:
  ld.acquire.gpu.u32 %r9, [%rd4];
  setp.lt.u32 %p3, %r9, %r6;
  @%p3 bra SPIN;
ARRIVED:
  bar.sync 0;
  add.u32 %r10, %r5, 1;
  rem.u32 %r10, %r10, %r6;
  mul.wide.u32 %rd7, %r10, 4;
  add.s64 %rd8, %rd0, %rd7;
  ld.global.u32 %r11, [%rd8];
  add.s64 %rd9, %rd6, 256;
  st.global.u32 [%rd9], %r11;)";

TEST(CooperativeLaunch, EveryBlockPassesTheGridBarrierEvenOnOneWorker) {
  exec::DeviceMemory memory;
  exec::Kernel kernel = decode_ok(one_output_kernel(kGridBarrier));
  auto *out = static_cast<uint32_t *>(memory.allocate(512));
  uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  for (unsigned workers : {1u, 3u}) {
    std::memset(out, 0xff, 512);
    exec::LaunchShape s;
    s.grid.x = 24;
    s.block.x = 64;
    ASSERT_FALSE(
        exec::run_kernel(kernel, s, &pointer, memory, {.workers = workers, .cooperative = true}));
    for (uint32_t b = 0; b < 24; ++b)
      ASSERT_EQ(out[64 + b], (b + 1) % 24) << b; // written by the next block before the barrier
  }
  // Launched the ordinary way, the kernel finds no grid to synchronise and traps, as on a GPU.
  exec::LaunchShape s;
  s.grid.x = 2;
  s.block.x = 32;
  std::optional<exec::Fault> fault = exec::run_kernel(kernel, s, &pointer, memory, {.workers = 1});
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::Trap);
}

} // namespace

namespace {

// Block 0 polls a flag with nanosleep until the last block sets it: on one worker the polling
// block must be put aside so that the last block gets to run.
TEST(ForwardProgress, ABlockWaitingForALaterBlockDoesNotHangOneWorker) {
  exec::DeviceMemory memory;
  exec::Kernel kernel = decode_ok(one_output_kernel(R"(
  mov.u32 %r1, %ctaid.x;
  mov.u32 %r2, %nctaid.x;
  sub.u32 %r2, %r2, 1;
  setp.eq.u32 %p1, %r1, %r2;
  @%p1 bra LAST;
  setp.ne.u32 %p2, %r1, 0;
  @%p2 bra DONE;
POLL:
  ld.volatile.global.u32 %r3, [%rd0];
  setp.ne.u32 %p3, %r3, 0;
  @%p3 bra SEEN;
  nanosleep.u32 100;
  bra.uni POLL;
SEEN:
  st.global.u32 [%rd0+4], %r3;
  bra.uni DONE;
LAST:
  st.volatile.global.u32 [%rd0], 42;
DONE:)"));
  auto *out = static_cast<uint32_t *>(memory.allocate(8));
  out[0] = out[1] = 0;
  uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  exec::LaunchShape s;
  s.grid.x = 500;
  s.block.x = 32;
  ASSERT_FALSE(exec::run_kernel(kernel, s, &pointer, memory, {.workers = 1}));
  EXPECT_EQ(out[1], 42u);
}

} // namespace
