// Tests of what warps do together: lanes in lockstep, divergence and reconvergence, warp
// operations with their member masks, block reductions at barriers, progress of lanes that wait
// for a sibling, and calls with their frames and stack limit; on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

// A kernel over one block: %r0 is the thread index, %rd0 points at the thread's own 4 words
// (out + 32 * tid bytes), and %rd9 at the start of the buffer.
std::string block_kernel(const std::string &body, const std::string &declarations = "",
                         const std::string &functions = "") {
  return ".version 9.0\n.target sm_80\n.address_size 64\n" + functions +
         ".visible .entry t(.param .u64 out)\n{\n"
         "  .reg .pred %p<8>;\n  .reg .b32 %r<24>;\n  .reg .b64 %rd<16>;\n" +
         declarations +
         "  ld.param.u64 %rd9, [out];\n  mov.u32 %r0, %tid.x;\n"
         "  mul.wide.u32 %rd1, %r0, 32;\n  add.s64 %rd0, %rd9, %rd1;\n" +
         body + "\n  ret;\n}\n";
}

struct BlockRun {
  std::optional<exec::Fault> fault;
  std::vector<uint64_t> words; // 4 a thread
  uint64_t at(uint32_t thread, uint32_t k) const { return words[thread * 4 + k]; }
};

BlockRun run_once(const exec::Kernel &kernel, uint32_t threads, const exec::LaunchOptions &options) {
  static exec::DeviceMemory memory;
  BlockRun run;
  auto *buffer = static_cast<uint64_t *>(memory.allocate(threads * 32));
  uint64_t pointer = reinterpret_cast<uintptr_t>(buffer);
  exec::LaunchShape shape;
  shape.block.x = threads;
  run.fault = exec::run_kernel(kernel, shape, &pointer, memory, options);
  run.words.assign(buffer, buffer + threads * 4);
  memory.release(buffer);
  return run;
}

// Runs the block on the interpreter and, unless the options choose otherwise, again on the
// compiler, which must leave the same words and the same fault.
BlockRun run_block(const std::string &text, uint32_t threads, exec::LaunchOptions options = {}) {
  exec::Kernel kernel = exec_test::decode_ok(text);
  if (!kernel.program)
    return {};
  if (options.workers == 0)
    options.workers = 1;
  BlockRun run = run_once(kernel, threads, options);
  if (options.engine == exec::EngineChoice::Interpreter && !options.schedule_seed &&
      !options.checks.any()) {
    options.engine = exec::EngineChoice::Compiler;
    static std::string note;
    note.clear();
    options.note = [](const std::string &line) { note = line; };
    BlockRun compiled = run_once(kernel, threads, options);
    EXPECT_EQ(note.find("runs on the interpreter"), std::string::npos) << note;
    EXPECT_EQ(compiled.fault.has_value(), run.fault.has_value());
    if (run.fault && compiled.fault) {
      EXPECT_EQ(compiled.fault->detail, run.fault->detail);
      EXPECT_EQ(compiled.fault->instruction, run.fault->instruction);
    } else {
      EXPECT_EQ(compiled.words, run.words) << "the compiler leaves other words";
    }
  }
  return run;
}

TEST(Warp, ShuffleModesFollowTheIsaWithTheirPredicate) {
  // Each lane offers 100 + lane. down 3 over a 16-lane segment (c = 0x0f0f... as clamp 15,
  // segment mask 16), up 1, bfly 5, idx 7.
  BlockRun run = run_block(block_kernel(R"(
  add.u32 %r1, %r0, 100;
  shfl.sync.down.b32 %r2|%p1, %r1, 3, 0x101f, 0xffffffff;
  shfl.sync.up.b32 %r3|%p2, %r1, 1, 0, 0xffffffff;
  shfl.sync.bfly.b32 %r4, %r1, 5, 0x1f, 0xffffffff;
  shfl.sync.idx.b32 %r5, %r1, 7, 0x1f, 0xffffffff;
  selp.u32 %r6, 1, 0, %p1;
  selp.u32 %r7, 1, 0, %p2;
  shl.b32 %r7, %r7, 1;
  or.b32 %r6, %r6, %r7;
  st.global.u32 [%rd0], %r2;
  st.global.u32 [%rd0+8], %r3;
  st.global.u32 [%rd0+16], %r4;
  st.global.u32 [%rd0+24], %r5;
  st.global.u32 [%rd0+4], %r6;)"),
                           32);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    // down within a 16-lane segment: lanes past the segment's end keep their own value.
    const uint32_t segment_end = (lane & 16) | 15;
    const bool down_valid = lane + 3 <= segment_end;
    EXPECT_EQ(run.at(lane, 0) & 0xffffffff, down_valid ? 103 + lane : 100 + lane) << lane;
    EXPECT_EQ(run.at(lane, 1), lane >= 1 ? 99 + lane : 100u) << lane;
    EXPECT_EQ(run.at(lane, 2), 100 + (lane ^ 5)) << lane;
    EXPECT_EQ(run.at(lane, 3), 107u) << lane;
    EXPECT_EQ(run.at(lane, 0) >> 32, (down_valid ? 1u : 0u) | (lane >= 1 ? 2u : 0u)) << lane;
  }
}

TEST(Warp, VotesMatchesAndReductionsSeeTheWholeMask) {
  BlockRun run = run_block(block_kernel(R"(
  and.b32 %r1, %r0, 1;
  setp.eq.u32 %p1, %r1, 1;
  vote.sync.ballot.b32 %r2, %p1, 0xffffffff;
  vote.sync.any.pred %p2, %p1, 0xffffffff;
  vote.sync.all.pred %p3, %p1, 0xffffffff;
  setp.eq.u32 %p4, %r0, 99;
  @!%p1 vote.sync.uni.pred %p4, !%p1, 0x55555555;
  selp.u32 %r3, 1, 0, %p2;
  selp.u32 %r4, 2, 0, %p3;
  selp.u32 %r5, 4, 0, %p4;
  or.b32 %r3, %r3, %r4;
  or.b32 %r3, %r3, %r5;
  shr.u32 %r6, %r0, 3;
  match.any.sync.b32 %r7, %r6, 0xffffffff;
  @!%p1 match.all.sync.b32 %r8|%p5, %r1, 0x55555555;
  redux.sync.add.u32 %r9, %r0, 0xffffffff;
  redux.sync.max.s32 %r10, %r6, 0xffffffff;
  st.global.u32 [%rd0], %r2;
  st.global.u32 [%rd0+4], %r3;
  st.global.u32 [%rd0+8], %r7;
  st.global.u32 [%rd0+12], %r8;
  st.global.u32 [%rd0+16], %r9;
  st.global.u32 [%rd0+20], %r10;)"),
                           32);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(run.at(lane, 0) & 0xffffffff, 0xaaaaaaaau);
    // any, not all; the even lanes, voting among themselves, agree
    EXPECT_EQ(run.at(lane, 0) >> 32, lane % 2 ? 1u : 1u | 4u) << lane;
    EXPECT_EQ(run.at(lane, 1) & 0xffffffff, 0xffu << (lane / 8 * 8)) << lane;
    if (lane % 2 == 0)
      EXPECT_EQ(run.at(lane, 1) >> 32, 0x55555555u) << lane;
    EXPECT_EQ(run.at(lane, 2) & 0xffffffff, 496u);
    EXPECT_EQ(run.at(lane, 2) >> 32, 3u);
  }
}

TEST(Warp, ConvergedLanesReadBeforeAnyLaneWrites) {
  // Each lane reads its neighbour's slot, then writes its own, with no barrier: in lockstep
  // every load happens before every store, so each lane sees its neighbour's first value.
  BlockRun run = run_block(block_kernel(R"(
  mul.lo.u32 %r1, %r0, 4;
  mov.u32 %r2, buffer;
  add.u32 %r3, %r2, %r1;
  add.u32 %r4, %r0, 1000;
  st.volatile.shared.u32 [%r3], %r4;
  add.u32 %r5, %r0, 1;
  and.b32 %r5, %r5, 31;
  mul.lo.u32 %r5, %r5, 4;
  add.u32 %r5, %r2, %r5;
  ld.volatile.shared.u32 %r6, [%r5];
  add.u32 %r7, %r6, 1;
  st.volatile.shared.u32 [%r3], %r7;
  ld.volatile.shared.u32 %r8, [%r3];
  st.global.u32 [%rd0], %r8;)",
                                        "  .shared .align 4 .b8 buffer[128];\n"),
                           32);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t lane = 0; lane < 32; ++lane)
    EXPECT_EQ(run.at(lane, 0), 1000 + (lane + 1) % 32 + 1) << lane;
}

TEST(Warp, DivergentLanesMeetAgainAfterTheBranch) {
  // Odd and even lanes take different paths (with a loop of different lengths); after the join
  // the ballot sees every lane together.
  BlockRun run = run_block(block_kernel(R"(
  and.b32 %r1, %r0, 1;
  setp.eq.u32 %p1, %r1, 1;
  mov.u32 %r2, 0;
  @%p1 bra ODD;
  mov.u32 %r3, %r0;
LOOP:
  add.u32 %r2, %r2, 1;
  sub.u32 %r3, %r3, 2;
  setp.lt.s32 %p2, %r3, 0;
  @!%p2 bra LOOP;
  bra.uni JOIN;
ODD:
  mov.u32 %r2, 100;
JOIN:
  activemask.b32 %r4;
  st.global.u32 [%rd0], %r2;
  st.global.u32 [%rd0+8], %r4;)"),
                           32);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(run.at(lane, 0), lane % 2 ? 100u : lane / 2 + 1) << lane;
    EXPECT_EQ(run.at(lane, 1), 0xffffffffu) << lane;
  }
}

// Which lanes run together where they part: the body of an if has the lanes that enter it,
// and the lanes that skip it wait at its end; in a loop whose trip count differs from lane to
// lane the lanes still looping run each trip, the others wait past it.
TEST(Warp, PartedLanesRunInTheGroupsTheirBranchesMake) {
  BlockRun run = run_block(block_kernel(R"(
  mov.u32 %r2, 0;
  mov.u32 %r4, 0;
  setp.lt.u32 %p1, %r0, 8;
  @!%p1 bra SKIPPED;
  activemask.b32 %r2;
SKIPPED:
  activemask.b32 %r3;
  and.b32 %r5, %r0, 3;
LOOP:
  activemask.b32 %r6;
  add.u32 %r4, %r4, %r6;
  sub.u32 %r5, %r5, 1;
  setp.ne.u32 %p2, %r5, -1;
  @%p2 bra LOOP;
  activemask.b32 %r7;
  st.global.u32 [%rd0], %r2;
  st.global.u32 [%rd0+8], %r3;
  st.global.u32 [%rd0+16], %r4;
  st.global.u32 [%rd0+24], %r7;)"),
                           32);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  // Trip k of the loop has the lanes whose count (lane % 4) is k or more.
  const uint32_t trips[4] = {0xffffffffu, 0xeeeeeeeeu, 0xccccccccu, 0x88888888u};
  for (uint32_t lane = 0; lane < 32; ++lane) {
    uint32_t seen = 0;
    for (uint32_t k = 0; k <= lane % 4; ++k)
      seen += trips[k];
    EXPECT_EQ(run.at(lane, 0), lane < 8 ? 0xffu : 0u) << lane;
    EXPECT_EQ(run.at(lane, 1), 0xffffffffu) << lane;
    EXPECT_EQ(run.at(lane, 2), seen) << lane;
    EXPECT_EQ(run.at(lane, 3), 0xffffffffu) << lane;
  }
}

TEST(Warp, LanesWaitingForALockTheirSiblingHoldsLetItRun) {
  // Every lane takes one lock in turn with atom.cas, adds to a counter and releases it: a
  // scheduler that let the waiting lanes spin forever would never finish.
  BlockRun run = run_block(block_kernel(R"(
  mov.u64 %rd2, lock;
  mov.u64 %rd3, counter;
SPIN:
  atom.shared.cas.b32 %r1, [%rd2], 0, 1;
  setp.ne.u32 %p1, %r1, 0;
  @%p1 bra SPIN;
  ld.volatile.shared.u32 %r2, [%rd3];
  add.u32 %r2, %r2, %r0;
  st.volatile.shared.u32 [%rd3], %r2;
  atom.shared.exch.b32 %r3, [%rd2], 0;
  bar.sync 0;
  ld.volatile.shared.u32 %r4, [%rd3];
  st.global.u32 [%rd0], %r4;)",
                                        "  .shared .align 4 .u32 lock;\n"
                                        "  .shared .align 4 .u32 counter;\n"),
                           64);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t t = 0; t < 64; ++t)
    EXPECT_EQ(run.at(t, 0), 64u * 63 / 2) << t;
}

// Full member masks that name lanes which are not there, and lanes outside their own mask:
// GPUs run these, with the lanes that are there.
TEST(Warp, FullMasksRunWithTheLanesThatAreThere) {
  struct Case {
    const char *name;
    const char *body;
    uint32_t threads;
    std::vector<uint32_t> expected; // %r1 of each thread
  };
  // Lane 23 of the 24 reads lane 24, which was never launched: undefined, and not checked.
  std::vector<uint32_t> down_by_one_in_24(23), low_half_from_lane_0(16, 0), ballot_below(32),
      halves_sum(32), outside_mask(32), exit_after_the_sync(32);
  for (uint32_t t = 0; t < 23; ++t)
    down_by_one_in_24[t] = t + 1;
  for (uint32_t t = 0; t < 32; ++t) {
    ballot_below[t] = 0x55555555u & ((1u << t) - 1); // even lanes' votes, of the lanes below
    halves_sum[t] = t < 16 ? 120 : 376;              // sums within each half
    outside_mask[t] = t ^ 1;
    exit_after_the_sync[t] = t < 2 ? 1 : t;
  }
  const Case cases[] = {
      {"partial_last_warp", "  shfl.sync.down.b32 %r1, %r0, 1, 0x1f, 0xffffffff;\n", 24,
       down_by_one_in_24},
      {"after_other_lanes_exited",
       "  setp.ge.u32 %p1, %r0, 16;\n  @%p1 exit;\n"
       "  shfl.sync.idx.b32 %r1, %r0, 0, 0x1f, 0xffffffff;\n",
       32, low_half_from_lane_0},
      // Lanes 0 and 1 wait at a full-mask sync that the others never reach: they go on to exit,
      // and the sync completes with the lanes that are left.
      {"other_lanes_exit_while_two_wait",
       "  mov.u32 %r1, %r0;\n  setp.ge.u32 %p1, %r0, 2;\n  @%p1 bra ON;\n"
       "  bar.warp.sync -1;\n  shfl.sync.idx.b32 %r1, %r0, 1, 0x1f, 0xffffffff;\nON:\n",
       32, exit_after_the_sync},
      {"ballot_of_the_lanes_below",
       "  mov.u32 %r2, %lanemask_lt;\n  and.b32 %r3, %r0, 1;\n  setp.eq.u32 %p1, %r3, 0;\n"
       "  vote.sync.ballot.b32 %r1, %p1, %r2;\n",
       32, ballot_below},
      {"halves_at_two_shuffles",
       "  mov.u32 %r1, %r0;\n  setp.lt.u32 %p1, %r0, 16;\n  @%p1 bra LOW;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 8, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 4, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 2, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 1, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  bra.uni DONE;\nLOW:\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 8, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 4, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 2, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "  shfl.sync.bfly.b32 %r2, %r1, 1, 0x1f, 0xffffffff;\n  add.u32 %r1, %r1, %r2;\n"
       "DONE:\n",
       32, halves_sum},
      // Even lanes name only themselves, odd lanes only the lanes below them: each still reads
      // its partner, which runs the same shuffle.
      {"source_lane_outside_the_mask",
       "  and.b32 %r3, %r0, 1;\n  setp.eq.u32 %p1, %r3, 0;\n  shl.b32 %r4, 1, %r0;\n"
       "  mov.u32 %r5, %lanemask_lt;\n  selp.b32 %r6, %r4, %r5, %p1;\n"
       "  shfl.sync.bfly.b32 %r1, %r0, 1, 0x1f, %r6;\n",
       32, outside_mask},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlockRun run = run_block(block_kernel(std::string(c.body) + "  st.global.u32 [%rd0], %r1;"),
                             c.threads);
    ASSERT_FALSE(run.fault) << run.fault->detail;
    for (uint32_t t = 0; t < c.expected.size(); ++t)
      EXPECT_EQ(run.at(t, 0), c.expected[t]) << t;
  }
}

TEST(Warp, BarrierReductionsCountAndCombineEveryThreadsPredicate) {
  BlockRun run = run_block(block_kernel(R"(
  setp.lt.u32 %p1, %r0, 40;
  bar.red.popc.u32 %r1, 0, %p1;
  bar.red.and.pred %p2, 1, %p1;
  bar.red.or.pred %p3, 2, %p1;
  setp.lt.u32 %p4, %r0, 1000;
  bar.red.and.pred %p5, 3, %p4;
  selp.u32 %r2, 1, 0, %p2;
  selp.u32 %r3, 1, 0, %p3;
  selp.u32 %r4, 1, 0, %p5;
  st.global.u32 [%rd0], %r1;
  st.global.u32 [%rd0+8], %r2;
  st.global.u32 [%rd0+12], %r3;
  st.global.u32 [%rd0+16], %r4;)"),
                           96);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t t = 0; t < 96; ++t) {
    EXPECT_EQ(run.at(t, 0), 40u) << t;
    EXPECT_EQ(run.at(t, 1), uint64_t(1) << 32) << t; // and: false; or: true
    EXPECT_EQ(run.at(t, 2), 1u) << t;
  }
}

// fact(n) = n * fact(n - 1) through .param arguments, and an indirect call through a pointer.
const char *const kFunctions = R"(
.func (.param .b32 result) fact(.param .b32 n)
{
  .reg .pred %p<2>;
  .reg .b32 %r<6>;
  ld.param.u32 %r1, [n];
  setp.le.u32 %p1, %r1, 1;
  @%p1 bra BASE;
  sub.u32 %r2, %r1, 1;
  {
    .param .b32 arg;
    st.param.b32 [arg], %r2;
    .param .b32 back;
    call.uni (back), fact, (arg);
    ld.param.b32 %r3, [back];
  }
  mul.lo.u32 %r4, %r3, %r1;
  st.param.b32 [result], %r4;
  ret;
BASE:
  st.param.b32 [result], 1;
  ret;
}
.func (.param .b32 result) twice(.param .b32 x)
{
  .reg .b32 %r<3>;
  ld.param.u32 %r1, [x];
  add.u32 %r2, %r1, %r1;
  st.param.b32 [result], %r2;
  ret;
}
)";

TEST(Calls, RecursionAndPointersGiveEachLaneItsOwnFrames) {
  // Lane k computes fact(k % 8), then calls fact or twice through a pointer by its parity.
  const std::string body = R"(
  and.b32 %r1, %r0, 7;
  {
    .param .b32 arg;
    st.param.b32 [arg], %r1;
    .param .b32 back;
    call.uni (back), fact, (arg);
    ld.param.b32 %r2, [back];
  }
  and.b32 %r3, %r0, 1;
  setp.eq.u32 %p1, %r3, 1;
  mov.u64 %rd2, fact;
  mov.u64 %rd3, twice;
  selp.b64 %rd4, %rd2, %rd3, %p1;
  {
    .param .b32 arg;
    st.param.b32 [arg], %r1;
    .param .b32 back;
    call (back), %rd4, (arg), proto;
    ld.param.b32 %r4, [back];
  }
  st.global.u32 [%rd0], %r2;
  st.global.u32 [%rd0+8], %r4;)";
  std::string text = block_kernel(
      body, "  proto: .callprototype (.param .b32 _) _ (.param .b32 _);\n", kFunctions);
  BlockRun run = run_block(text, 40);
  ASSERT_FALSE(run.fault) << run.fault->detail << " at " << run.fault->instruction;
  const uint32_t fact[] = {1, 1, 2, 6, 24, 120, 720, 5040};
  for (uint32_t t = 0; t < 40; ++t) {
    EXPECT_EQ(run.at(t, 0), fact[t % 8]) << t;
    EXPECT_EQ(run.at(t, 1), t % 2 ? fact[t % 8] : 2 * (t % 8)) << t;
  }
}

TEST(Calls, RecursionPastTheStackLimitIsReported) {
  const std::string body = R"(
  {
    .param .b32 arg;
    st.param.b32 [arg], 100000;
    .param .b32 back;
    call.uni (back), fact, (arg);
    ld.param.b32 %r2, [back];
  }
  st.global.u32 [%rd0], %r2;)";
  BlockRun run = run_block(block_kernel(body, "", kFunctions), 1, {.stack_bytes = 1024});
  ASSERT_TRUE(run.fault);
  EXPECT_EQ(run.fault->kind, exec::Fault::Kind::StackOverflow);
  EXPECT_NE(run.fault->detail.find("cudaLimitStackSize"), std::string::npos) << run.fault->detail;
  // With a deep enough stack the same call completes (100000! wraps at 32 bits to 0).
  BlockRun deep = run_block(block_kernel(body, "", kFunctions), 1, {.stack_bytes = 4u << 20});
  ASSERT_FALSE(deep.fault) << deep.fault->detail;
  EXPECT_EQ(deep.at(0, 0), 0u);
}

// A function with a 4 KiB frame, called without recursion: the stack a GPU's driver provides
// covers the deepest chain, whatever cudaLimitStackSize says.
TEST(Calls, AChainOfCallsGetsTheStackItNeedsBeyondTheLimit) {
  const char *const big_frame = R"(
.func (.param .b32 result) sum_big(.param .b32 n)
{
  .local .align 4 .b8 scratch[4096];
  .reg .b32 %r<6>;
  .reg .b64 %rd<4>;
  ld.param.u32 %r1, [n];
  mov.u64 %rd1, scratch;
  st.local.u32 [%rd1+4092], %r1;
  ld.local.u32 %r2, [%rd1+4092];
  add.u32 %r3, %r2, 1;
  st.param.b32 [result], %r3;
  ret;
}
)";
  const std::string body = R"(
  {
    .param .b32 arg;
    st.param.b32 [arg], %r0;
    .param .b32 back;
    call.uni (back), sum_big, (arg);
    ld.param.b32 %r2, [back];
  }
  st.global.u32 [%rd0], %r2;)";
  BlockRun run = run_block(block_kernel(body, "", big_frame), 8, {.stack_bytes = 1024});
  ASSERT_FALSE(run.fault) << run.fault->detail;
  for (uint32_t t = 0; t < 8; ++t)
    EXPECT_EQ(run.at(t, 0), t + 1) << t;
}

} // namespace

namespace {

// A kernel parameter's generic address (cvta.param, as -G builds take it): loads through it
// read the parameter, isspacep.param knows it, and a store through it faults.
TEST(Memory, KernelParametersHaveAReadOnlyGenericAddress) {
  const std::string address = R"(
  mov.u64 %rd2, out;
  cvta.param.u64 %rd3, %rd2;
)";
  BlockRun run = run_block(block_kernel(address + R"(
  ld.u64 %rd4, [%rd3];
  setp.eq.u64 %p1, %rd4, %rd9;
  selp.u32 %r1, 1, 0, %p1;
  isspacep.param %p2, %rd3;
  selp.u32 %r2, 1, 0, %p2;
  isspacep.global %p3, %rd3;
  selp.u32 %r3, 1, 0, %p3;
  cvta.to.param.u64 %rd5, %rd3;
  setp.eq.u64 %p4, %rd5, %rd2;
  selp.u32 %r4, 1, 0, %p4;
  st.global.u32 [%rd0], %r1;
  st.global.u32 [%rd0+4], %r2;
  st.global.u32 [%rd0+8], %r3;
  st.global.u32 [%rd0+12], %r4;)"),
                           1);
  ASSERT_FALSE(run.fault) << run.fault->detail;
  EXPECT_EQ(run.at(0, 0), 1u | uint64_t(1) << 32); // the pointer read back; isspacep.param
  EXPECT_EQ(run.at(0, 1), 0u | uint64_t(1) << 32);  // not global; back to the .param offset
  BlockRun store = run_block(block_kernel(address + "  st.u32 [%rd3], 1;"), 1);
  ASSERT_TRUE(store.fault);
  EXPECT_EQ(store.fault->kind, exec::Fault::Kind::IllegalAddress);
  EXPECT_NE(store.fault->detail.find("read-only"), std::string::npos) << store.fault->detail;
}

} // namespace
