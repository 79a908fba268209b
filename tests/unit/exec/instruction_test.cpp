// Tests of single instructions: small PTX bodies run on one thread, each writing its results to
// a buffer of 64-bit words, checked against the values the PTX ISA defines, on both engines (the
// compiler runs every body itself: none is left to the interpreter).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

// Float registers for the cases that need them.
constexpr const char *kFloatRegisters = "  .reg .f32 %f<8>;\n  .reg .f64 %fd<8>;\n";

struct Case {
  const char *name;
  const char *body;
  std::vector<uint64_t> words; // the buffer's first words afterwards
  const char *declarations = "";
};

constexpr exec::EngineChoice kEngines[] = {exec::EngineChoice::Interpreter,
                                           exec::EngineChoice::Compiler};
const char *engine_name(exec::EngineChoice engine) {
  return engine == exec::EngineChoice::Compiler ? "on the compiler" : "on the interpreter";
}

// Runs `body` on one thread with %rd0 pointing at a zeroed buffer of 8 words.
std::vector<uint64_t> run_body(const char *body, const char *declarations,
                               exec::EngineChoice engine) {
  exec::Kernel kernel = exec_test::decode_ok(exec_test::one_output_kernel(body, declarations));
  if (!kernel.program)
    return {};
  exec::DeviceMemory memory;
  auto *buffer = static_cast<uint64_t *>(memory.allocate(8 * sizeof(uint64_t)));
  uint64_t pointer = reinterpret_cast<uintptr_t>(buffer);
  exec::LaunchShape shape;
  static std::string note;
  note.clear();
  exec::LaunchOptions options{.workers = 1, .engine = engine};
  options.note = [](const std::string &line) { note = line; };
  std::optional<exec::Fault> fault = exec::run_kernel(kernel, shape, &pointer, memory, options);
  EXPECT_FALSE(fault) << (fault ? fault->detail + " at " + fault->instruction : "");
  EXPECT_EQ(note.find("runs on the interpreter"), std::string::npos) << note;
  return std::vector<uint64_t>(buffer, buffer + 8);
}

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class Instruction : public testing::TestWithParam<Case> {};

TEST_P(Instruction, ComputesTheDefinedResult) {
  const Case &c = GetParam();
  for (exec::EngineChoice engine : kEngines) {
    SCOPED_TRACE(engine_name(engine));
    std::vector<uint64_t> words = run_body(c.body, c.declarations, engine);
    ASSERT_EQ(words.size(), 8u);
    for (size_t k = 0; k < c.words.size(); ++k)
      EXPECT_EQ(words[k], c.words[k])
          << "word " << k << std::hex << ": 0x" << words[k] << " instead of 0x" << c.words[k];
  }
}

const Case kCases[] = {
    // Integer arithmetic wraps around at the type's width.
    {"AddS32Wraps",
     R"(mov.u32 %r1, 2147483647; add.s32 %r2, %r1, 1; st.global.u32 [%rd0], %r2;
      mov.u32 %r3, 0; sub.u32 %r4, %r3, 1; st.global.u32 [%rd0+8], %r4;)",
     {0x80000000, 0xffffffff}},
    {"AddU16AndS64Wrap",
     R"(mov.u16 %h1, 65535; add.u16 %h2, %h1, 1; st.global.u16 [%rd0], %h2;
      add.u16 %h3, %h1, %h1; st.global.u16 [%rd0+8], %h3;
      mov.u64 %rd1, 0x7fffffffffffffff; add.s64 %rd2, %rd1, 1; st.global.u64 [%rd0+16], %rd2;)",
     {0, 0xfffe, 0x8000000000000000}},
    {"AddSatClamps",
     R"(mov.u32 %r1, 2147483647; add.sat.s32 %r2, %r1, 1;
      mov.u32 %r3, -2147483648; sub.sat.s32 %r4, %r3, 1; add.sat.s32 %r5, %r3, -1;
      add.sat.s32 %r6, %r3, 5;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r4; st.global.u32 [%rd0+16], %r5;
      st.global.u32 [%rd0+24], %r6;)",
     {0x7fffffff, 0x80000000, 0x80000000, 0x80000005}},
    // Multiplication: low half, high half and the full product.
    {"MulLoKeepsTheLowBits",
     R"(mov.u32 %r1, 65536; mul.lo.s32 %r2, %r1, %r1;
      mov.u16 %h1, 300; mul.lo.u16 %h2, %h1, %h1; mov.u32 %r3, -3; mul.lo.s32 %r4, %r3, 7;
      st.global.u32 [%rd0], %r2; st.global.u16 [%rd0+8], %h2; st.global.u32 [%rd0+16], %r4;)",
     {0, 24464, 0xffffffeb}},
    {"MulHiFollowsSignedness",
     R"(mov.u32 %r1, 0xffffffff; mul.hi.u32 %r2, %r1, %r1;
      mul.hi.s32 %r3, %r1, %r1; mov.u32 %r4, -2; mul.hi.s32 %r5, %r4, 3;
      mov.u64 %rd1, -1; mul.hi.u64 %rd2, %rd1, %rd1; mul.hi.s64 %rd3, %rd1, 2;
      mov.u16 %h1, 0xffff; mul.hi.u16 %h2, %h1, %h1;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r5;
      st.global.u64 [%rd0+24], %rd2; st.global.u64 [%rd0+32], %rd3; st.global.u16 [%rd0+40], %h2;)",
     {0xfffffffe, 0, 0xffffffff, 0xfffffffffffffffe, 0xffffffffffffffff, 0xfffe}},
    {"MulWideGivesTheFullProduct",
     R"(mov.u32 %r1, 0xffffffff; mul.wide.u32 %rd1, %r1, %r1;
      mul.wide.s32 %rd2, %r1, 2; mov.u16 %h1, -3; mul.wide.s16 %r2, %h1, 4;
      mov.u16 %h2, 0xffff; mul.wide.u16 %r3, %h2, %h2;
      st.global.u64 [%rd0], %rd1; st.global.u64 [%rd0+8], %rd2; st.global.u32 [%rd0+16], %r2;
      st.global.u32 [%rd0+24], %r3;)",
     {0xfffffffe00000001, 0xfffffffffffffffe, 0xfffffff4, 0xfffe0001}},
    {"MadLoHiWide",
     R"(mov.u32 %r1, 3; mov.u32 %r2, 4; mad.lo.s32 %r3, %r1, %r2, 5;
      mov.u32 %r4, 0xffffffff; mad.hi.u32 %r5, %r4, 2, 10; mov.u64 %rd2, 0xffffffff;
      mad.wide.u32 %rd1, %r4, %r4, %rd2; mad.lo.s32 %r6, %r4, %r4, -1;
      mad.wide.s32 %rd3, %r4, 3, 1;
      st.global.u32 [%rd0], %r3; st.global.u32 [%rd0+8], %r5; st.global.u64 [%rd0+16], %rd1;
      st.global.u32 [%rd0+24], %r6; st.global.u64 [%rd0+32], %rd3;)",
     {17, 11, 0xffffffff00000000, 0, 0xfffffffffffffffe}},
    // Division truncates toward zero; the remainder takes the dividend's sign.
    {"DivRemTruncateTowardZero",
     R"(mov.u32 %r1, -7; div.s32 %r2, %r1, 2; rem.s32 %r3, %r1, 2;
      mov.u32 %r6, 7; div.u32 %r4, %r6, 2; rem.u32 %r5, %r6, 2; rem.s32 %r7, %r6, -2;
      div.u32 %r8, %r1, 2;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r7; st.global.u32 [%rd0+40], %r8;)",
     {0xfffffffd, 0xffffffff, 3, 1, 1, 0x7ffffffc}},
    {"DivOfTheMostNegativeByMinusOneWraps",
     R"(mov.u32 %r1, -2147483648;
      div.s32 %r2, %r1, -1; rem.s32 %r3, %r1, -1;
      mov.u64 %rd1, 0x8000000000000000; div.s64 %rd2, %rd1, -1;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u64 [%rd0+16], %rd2;)",
     {0x80000000, 0, 0x8000000000000000}},
    {"DivByZeroGivesAllOnesAndRemTheDividend",
     R"(mov.u32 %r1, 5; div.u32 %r2, %r1, 0;
      rem.u32 %r3, %r1, 0; mov.u32 %r4, -5; div.s32 %r5, %r4, 0; rem.s32 %r6, %r4, 0;
      mov.u64 %rd1, 9; div.u64 %rd2, %rd1, 0;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r5;
      st.global.u32 [%rd0+24], %r6; st.global.u64 [%rd0+32], %rd2;)",
     {0xffffffff, 5, 0xffffffff, 0xfffffffb, 0xffffffffffffffff}},
    {"MinMaxFollowSignedness",
     R"(mov.u32 %r1, -1; min.s32 %r2, %r1, 1; min.u32 %r3, %r1, 1;
      max.s32 %r4, %r1, 1; max.u32 %r5, %r1, 1; mov.u16 %h1, -2; max.s16 %h2, %h1, 3;
      min.s16 %h3, %h1, 3;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u16 [%rd0+32], %h2; st.global.u16 [%rd0+40], %h3;)",
     {0xffffffff, 1, 1, 0xffffffff, 3, 0xfffe}},
    {"AbsAndNegOfTheMostNegativeWrap",
     R"(mov.u32 %r1, -2147483648; abs.s32 %r2, %r1;
      neg.s32 %r3, %r1; mov.u32 %r4, -5; abs.s32 %r5, %r4; neg.s32 %r6, %r4;
      mov.u64 %rd1, 7; neg.s64 %rd2, %rd1; mov.u16 %h1, -32768; abs.s16 %h2, %h1;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r5;
      st.global.u32 [%rd0+24], %r6; st.global.u64 [%rd0+32], %rd2; st.global.u16 [%rd0+40], %h2;)",
     {0x80000000, 0x80000000, 5, 5, 0xfffffffffffffff9, 0x8000}},
    // Logic.
    {"BitwiseLogic",
     R"(mov.b32 %r1, 0xf0f0; and.b32 %r2, %r1, 0xff00; or.b32 %r3, %r1, 0xff00;
      xor.b32 %r4, %r1, 0xff00; not.b32 %r5, %r1; cnot.b32 %r6, %r1; mov.b32 %r8, 0;
      cnot.b32 %r7, %r8; mov.b16 %h1, 0x00ff; not.b16 %h2, %h1;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r6; st.global.u32 [%rd0+40], %r7;
      st.global.u16 [%rd0+48], %h2;)",
     {0xf000, 0xfff0, 0x0ff0, 0xffff0f0f, 0, 1, 0xff00}},
    {"PredicateLogic",
     R"(mov.u32 %r1, 1; setp.eq.u32 %p1, %r1, 1; setp.eq.u32 %p2, %r1, 0;
      and.pred %p3, %p1, %p2; or.pred %p4, %p1, %p2; xor.pred %p5, %p1, %p1;
      not.pred %p6, %p2; mov.pred %p7, %p1;
      selp.u32 %r2, 1, 0, %p3; selp.u32 %r3, 1, 0, %p4; selp.u32 %r4, 1, 0, %p5;
      selp.u32 %r5, 1, 0, %p6; selp.u32 %r6, 1, 0, %p7;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r6;
      mov.pred %p0, 2; selp.u32 %r7, 1, 0, %p0; st.global.u32 [%rd0+40], %r7;)",
     {0, 1, 0, 1, 1, 1}},
    // Shift amounts past the width clamp to the width.
    {"ShlClampsPastTheWidth",
     R"(mov.b32 %r1, 1; shl.b32 %r2, %r1, 31; shl.b32 %r3, %r1, 32;
      mov.u32 %r9, -1; shl.b32 %r4, %r1, %r9; mov.b64 %rd1, 1; shl.b64 %rd2, %rd1, 63;
      shl.b64 %rd3, %rd1, 64; mov.b16 %h1, 1; shl.b16 %h2, %h1, 16; shl.b16 %h3, %h1, 15;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u64 [%rd0+24], %rd2; st.global.u64 [%rd0+32], %rd3; st.global.u16 [%rd0+40], %h2;
      st.global.u16 [%rd0+48], %h3;)",
     {0x80000000, 0, 0, 0x8000000000000000, 0, 0, 0x8000}},
    {"ShrFillsWithTheSignOnlyWhenSigned",
     R"(mov.b32 %r1, 0x80000000; shr.u32 %r2, %r1, 31;
      shr.u32 %r3, %r1, 40; shr.s32 %r4, %r1, 31; shr.s32 %r5, %r1, 100; shr.b32 %r6, %r1, 31;
      mov.b32 %r7, 8; shr.s32 %r8, %r7, 100; mov.b16 %h1, -2; shr.s16 %h2, %h1, 1;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r6; st.global.u32 [%rd0+40], %r8;
      st.global.u16 [%rd0+48], %h2;)",
     {1, 0, 0xffffffff, 0xffffffff, 1, 0, 0xffff}},
    // setp's combination: p = (a cmp b) op c, q = !(a cmp b) op c.
    {"SetpCombinesWithAThirdPredicate",
     R"(mov.u32 %r1, 1; setp.eq.u32 %p1, %r1, 0;
      setp.eq.and.s32 %p2|%p3, %r1, 1, %p1; setp.eq.or.s32 %p4|%p5, %r1, 1, !%p1;
      setp.ne.xor.u32 %p6|%p7, %r1, 1, %p1;
      selp.u32 %r2, 1, 0, %p2; selp.u32 %r3, 1, 0, %p3; selp.u32 %r4, 1, 0, %p4;
      selp.u32 %r5, 1, 0, %p5; selp.u32 %r6, 1, 0, %p6; selp.u32 %r7, 1, 0, %p7;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r6; st.global.u32 [%rd0+40], %r7;)",
     {0, 0, 1, 1, 0, 1}},
    {"SelpPicksBySelector",
     R"(mov.u32 %r1, 1; setp.ne.u32 %p1, %r1, 0;
      mov.u64 %rd1, 0x1122334455667788; selp.b64 %rd2, %rd1, 5, %p1;
      st.global.u64 [%rd0], %rd2;)",
     {0x1122334455667788}},
    // Conversions: extension by the source's signedness, truncation, saturation.
    {"CvtExtendsBySourceTypeAndTruncates",
     R"(mov.u16 %h1, 0x1ff; cvt.u32.u8 %r1, %h1;
      mov.u16 %h2, 0x80; cvt.s32.s8 %r2, %h2; mov.u32 %r3, -1; cvt.u64.s32 %rd1, %r3;
      cvt.u64.u32 %rd2, %r3; mov.u64 %rd3, 0x100000005; cvt.u32.u64 %r4, %rd3;
      cvt.s16.s32 %h3, %r3;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u64 [%rd0+16], %rd1;
      st.global.u64 [%rd0+24], %rd2; st.global.u32 [%rd0+32], %r4; st.global.u16 [%rd0+40], %h3;)",
     {0xff, 0xffffff80, 0xffffffffffffffff, 0xffffffff, 5, 0xffff}},
    {"CvtSatClampsToTheDestinationRange",
     R"(mov.u32 %r1, -5; cvt.sat.u8.s32 %h1, %r1;
      mov.u32 %r2, 300; cvt.sat.u8.s32 %h2, %r2; mov.u32 %r3, 0xffffffff;
      cvt.sat.s32.u32 %r4, %r3; mov.u64 %rd1, -1; cvt.sat.u32.s64 %r5, %rd1;
      mov.u32 %r6, -200; cvt.sat.s8.s32 %h3, %r6; cvt.sat.u64.s32 %rd2, %r1;
      st.global.u16 [%rd0], %h1; st.global.u16 [%rd0+8], %h2; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u16 [%rd0+32], %h3; st.global.u64 [%rd0+40], %rd2;)",
     {0, 255, 0x7fffffff, 0, 0xff80, 0}},
    {"MovMovesBits",
     R"(mov.f32 %r1, 0f3F800000; mov.b64 %rd1, 0d3FF0000000000000;
      st.global.u32 [%rd0], %r1; st.global.u64 [%rd0+8], %rd1;)",
     {0x3f800000, 0x3ff0000000000000}},
    // Control.
    {"FalseGuardSkipsTheInstruction",
     R"(mov.u32 %r1, 1; setp.eq.u32 %p1, %r1, 0;
      @%p1 st.global.u32 [%rd0], 5; @!%p1 st.global.u32 [%rd0+8], 6; @%p1 mov.u32 %r1, 9;
      st.global.u32 [%rd0+16], %r1;)",
     {0, 6, 1}},
    {"BranchLoopSums",
     R"(mov.u32 %r1, 0; mov.u32 %r2, 1;
    LOOP:
      add.s32 %r1, %r1, %r2; add.s32 %r2, %r2, 1; setp.le.u32 %p1, %r2, 10; @%p1 bra.uni LOOP;
      st.global.u32 [%rd0], %r1; exit;
      st.global.u32 [%rd0+8], %r1;)",
     {55, 0}},
    // Memory.
    {"LoadsExtendBySignedness",
     R"(mov.u16 %h1, 0x80; st.global.u8 [%rd0+8], %h1;
      ld.global.s8 %r1, [%rd0+8]; ld.global.u8 %r2, [%rd0+8]; ld.s8 %rd1, [%rd0+8];
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+16], %r2; st.global.u64 [%rd0+24], %rd1;)",
     {0xffffff80, 0x80, 0x80, 0xffffffffffffff80}},
    {"VectorLoadsAndStores",
     R"(mov.u32 %r1, 1; mov.u32 %r2, 2;
      st.global.v2.u32 [%rd0], {%r1, %r2}; ld.global.v2.u32 {%r3, %r4}, [%rd0];
      st.global.v4.u32 [%rd0+16], {%r4, %r3, %r4, %r3}; mov.u64 %rd1, 7;
      st.v2.u64 [%rd0+32], {%rd1, %rd1}; ld.v4.u16 {%h1, _, %h2, _}, [%rd0+16];
      st.global.v2.u16 [%rd0+48], {%h1, %h2};)",
     {0x200000001, 0, 0x100000002, 0x100000002, 7, 7, 0x00010002}},
    {"SharedAndLocalThroughTheirSpacesAndGenerically",
     R"(mov.u32 %r1, 41;
      st.shared.u32 [sbuf+4], %r1; mov.u64 %rd1, sbuf; cvta.shared.u64 %rd2, %rd1;
      ld.u32 %r2, [%rd2+4]; add.s32 %r2, %r2, 1; st.u32 [%rd2+8], %r2;
      ld.shared.u32 %r3, [sbuf+8]; mov.u64 %rd3, lbuf; cvta.local.u64 %rd4, %rd3;
      st.u32 [%rd4+4], %r3; ld.local.u32 %r4, [lbuf+4]; cvta.to.local.u64 %rd5, %rd4;
      cvta.to.shared.u64 %rd6, %rd2;
      st.global.u32 [%rd0], %r4; st.global.u64 [%rd0+8], %rd5; st.global.u64 [%rd0+16], %rd6;)",
     {42, 8, 16},
     "  .shared .align 8 .b8 pad[16];\n  .shared .align 8 .b8 sbuf[16];\n"
     "  .local .align 8 .b8 lpad[8];\n  .local .align 8 .b8 lbuf[16];\n"},
    {"SharedThroughA32BitAddressRegister",
     R"(mov.u32 %r1, sbuf; add.s32 %r2, %r1, 4;
      mov.u32 %r3, 77; st.shared.u32 [%r2], %r3; ld.shared.u32 %r4, [%r1+4];
      mov.u32 %r5, 0xfffffffc; ld.shared.u32 %r6, [%r5+8];
      st.global.u32 [%rd0], %r4; st.global.u32 [%rd0+8], %r6;)",
     {77, 77},
     "  .shared .align 4 .b8 sbuf[8];\n"},
    {"ParamLoadThroughAnAddressRegister",
     R"(mov.u64 %rd1, out; ld.param.u64 %rd2, [%rd1];
      setp.eq.u64 %p1, %rd2, %rd0; selp.u32 %r1, 1, 0, %p1; st.global.u32 [%rd0], %r1;)",
     {1}},
    {"SpecialRegistersOfOneThread",
     R"(mov.u32 %r1, %ntid.y; mov.u32 %r2, %nctaid.z;
      mov.u32 %r3, %lanemask_lt; mov.u32 %r4, %lanemask_ge; mov.u32 %r5, %tid.z;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5;)",
     {1, 1, 0, 0xffffffff, 0}},
    // Constant expressions are folded by the parser; the instructions see the values.
    {"ConstantExpressionOperandsRunAsTheirValues",
     R"(mov.u32 %r1, (1 << 4) - 1; add.u32 %r2, %r1, ~0x10 & 0xff; mov.u64 %rd1, -1U >> 4;
      mov.f32 %f1, 1.5 * 2.0; mov.b32 %r3, %f1;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u64 [%rd0+(8*2)], %rd1;
      st.global.u32 [%rd0+32-8], %r3;)",
     {15, 15 + 0xef, 0x0fffffffffffffff, 0x40400000},
     "  .reg .f32 %f<2>;\n"},
    // Immediates become the instruction's type, in every form PTX writes them.
    {"ImmediatesTakeTheInstructionsType",
     R"(mov.f32 %f1, 1.5; mov.f32 %f2, 0f3F800000; mov.f64 %fd1, 0d4000000000000000;
      mov.f64 %fd2, 2.5; mov.u32 %r1, (1<<4)+3; add.f32 %f3, %f1, 1;
      st.global.f32 [%rd0], %f1; st.global.f32 [%rd0+8], %f2; st.global.f64 [%rd0+16], %fd1;
      st.global.f64 [%rd0+24], %fd2; st.global.u32 [%rd0+32], %r1; st.global.f32 [%rd0+40], %f3;)",
     {0x3fc00000, 0x3f800000, 0x4000000000000000, 0x4004000000000000, 19, 0x40200000},
     kFloatRegisters},
    // Each rounding mode of an inexact sum: 1 + 2^-30 lies between 1 and its successor, and
    // -1 + 2^-30 rounds down to -1.
    {"AddRoundsInEachMode",
     R"(mov.f32 %f1, 1.0; mov.f32 %f2, 0f30800000;
      add.rn.f32 %f3, %f1, %f2; add.rz.f32 %f4, %f1, %f2; add.rm.f32 %f5, %f1, %f2;
      add.rp.f32 %f6, %f1, %f2; neg.f32 %f7, %f1; add.rm.f32 %f7, %f7, %f2;
      st.global.f32 [%rd0], %f3; st.global.f32 [%rd0+8], %f4; st.global.f32 [%rd0+16], %f5;
      st.global.f32 [%rd0+24], %f6; st.global.f32 [%rd0+32], %f7;)",
     {0x3f800000, 0x3f800000, 0x3f800000, 0x3f800001, 0xbf800000},
     kFloatRegisters},
    {"FtzFlushesSubnormalsAndSatClamps",
     R"(mov.f32 %f1, 0f00000001; add.f32 %f2, %f1, %f1; add.ftz.f32 %f3, %f1, %f1;
      mov.f32 %f4, 2.0; mul.sat.f32 %f5, %f4, %f4; neg.f32 %f6, %f4; add.sat.f32 %f6, %f6, 0.5;
      st.global.f32 [%rd0], %f2; st.global.f32 [%rd0+8], %f3; st.global.f32 [%rd0+16], %f5;
      st.global.f32 [%rd0+24], %f6;)",
     {0x00000002, 0, 0x3f800000, 0},
     kFloatRegisters},
    {"MinMaxNaNRulesAndDivisionByZero",
     R"(mov.f32 %f1, 0f7FC00000; mov.f32 %f2, 3.0; min.f32 %f3, %f1, %f2; max.NaN.f32 %f4, %f1, %f2;
      mov.f32 %f5, 0.0; div.rn.f32 %f6, %f2, %f5; neg.f32 %f7, %f5; min.f32 %f7, %f5, %f7;
      st.global.f32 [%rd0], %f3; st.global.f32 [%rd0+8], %f4; st.global.f32 [%rd0+16], %f6;
      st.global.f32 [%rd0+24], %f7;)",
     {0x40400000, 0x7fffffff, 0x7f800000, 0x80000000},
     kFloatRegisters},
    // The NaN second, +0 above -0 for max, two NaNs, and subnormals under .ftz.
    {"MinMaxOtherOperandOrders",
     R"(mov.f32 %f1, 0f7FC00000; mov.f32 %f2, 3.0; max.f32 %f3, %f2, %f1; min.f32 %f4, %f1, %f1;
      mov.f32 %f5, 0f80000000; mov.f32 %f6, 0f00000000; max.f32 %f7, %f5, %f6;
      mov.f32 %f0, 0f80000001; min.ftz.f32 %f5, %f0, %f6; min.f32 %f6, %f0, %f6;
      st.global.f32 [%rd0], %f3; st.global.f32 [%rd0+8], %f4; st.global.f32 [%rd0+16], %f7;
      st.global.f32 [%rd0+24], %f5; st.global.f32 [%rd0+32], %f6;)",
     {0x40400000, 0x7fffffff, 0, 0x80000000, 0x80000001},
     kFloatRegisters},
    // Float to integer clamps out-of-range values and gives 0 for NaN; each integer rounding.
    {"CvtToIntegerClampsAndRounds",
     R"(mov.f32 %f1, 3e9; cvt.rzi.s32.f32 %r1, %f1; mov.f32 %f2, 0f7FC00000; cvt.rni.s32.f32 %r2, %f2;
      mov.f32 %f3, -2.5; cvt.rni.s32.f32 %r3, %f3; cvt.rmi.s32.f32 %r4, %f3; cvt.rpi.s32.f32 %r5, %f3;
      cvt.rzi.u32.f32 %r6, %f3;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5; st.global.u32 [%rd0+40], %r6;)",
     {0x7fffffff, 0, 0xfffffffe, 0xfffffffd, 0xfffffffe, 0},
     kFloatRegisters},
    {"CvtBetweenFloatTypesRoundsAsAsked",
     R"(mov.f64 %fd1, 0d3FF0000010000000; cvt.rn.f32.f64 %f1, %fd1; cvt.rp.f32.f64 %f2, %fd1;
      mov.u32 %r1, 16777217; cvt.rn.f32.u32 %f3, %r1; cvt.rp.f32.u32 %f4, %r1;
      mov.f32 %f5, 1.5; cvt.rn.f16.f32 %h1, %f5; cvt.f32.f16 %f6, %h1;
      st.global.f32 [%rd0], %f1; st.global.f32 [%rd0+8], %f2; st.global.f32 [%rd0+16], %f3;
      st.global.f32 [%rd0+24], %f4; st.global.u16 [%rd0+32], %h1; st.global.f32 [%rd0+40], %f6;)",
     {0x3f800000, 0x3f800001, 0x4b800000, 0x4b800001, 0x3e00, 0x3fc00000},
     kFloatRegisters},
    {"CvtToHalfWithReluAndSatfinite",
     R"(mov.f32 %f1, -3.0; cvt.rn.relu.f16.f32 %h1, %f1; mov.f32 %f2, 1e10;
      cvt.rn.satfinite.f16.f32 %h2, %f2; cvt.rn.f16.f32 %h3, %f2; cvt.rn.relu.bf16.f32 %h4, %f1;
      st.global.u16 [%rd0], %h1; st.global.u16 [%rd0+8], %h2; st.global.u16 [%rd0+16], %h3;
      st.global.u16 [%rd0+24], %h4;)",
     {0, 0x7bff, 0x7c00, 0},
     kFloatRegisters},
    // Pairs of 16-bit integers, each half on its own; .relu clamps at 0.
    {"PairedHalfWordsAndRelu",
     R"(mov.b32 %r1, 0xffff0005; mov.b32 %r2, 0x00020007; add.u16x2 %r3, %r1, %r2;
      sub.s16x2 %r4, %r1, %r2; min.u16x2 %r5, %r1, %r2; min.s16x2 %r6, %r1, %r2;
      max.u16x2 %r7, %r1, %r2; min.relu.s16x2 %r8, %r1, %r2; min.relu.s32 %r9, -5, 3;
      max.relu.s32 %r10, -5, 3;
      st.global.u32 [%rd0], %r3; st.global.u32 [%rd0+8], %r4; st.global.u32 [%rd0+16], %r5;
      st.global.u32 [%rd0+24], %r6; st.global.u32 [%rd0+32], %r7; st.global.u32 [%rd0+40], %r8;
      st.global.u32 [%rd0+48], %r9; st.global.u32 [%rd0+56], %r10;)",
     {0x0001000c, 0xfffdfffe, 0x00020005, 0xffff0005, 0xffff0007, 0x00000005, 0, 3}},
    // Two floats into a pair of halves: a in the upper half, b in the lower, each rounded.
    {"CvtPacksTwoFloatsIntoAHalfPair",
     R"(mov.f32 %f1, 1.5; mov.f32 %f2, -2.0; cvt.rn.f16x2.f32 %r1, %f1, %f2;
      mov.f32 %f3, -3.0; mov.f32 %f4, 0f3F80C000; cvt.rn.bf16x2.f32 %r2, %f3, %f4;
      cvt.rz.relu.bf16x2.f32 %r3, %f3, %f4; mov.f32 %f5, 1e10; neg.f32 %f6, %f5;
      cvt.rn.satfinite.f16x2.f32 %r4, %f5, %f6; cvt.rn.f16x2.f32 %r5, %f5, %f1;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5;)",
     {0x3e00c000, 0xc0403f81, 0x00003f80, 0x7bfffbff, 0x7c003e00},
     kFloatRegisters},
    // An f32 to tf32, 10 bits of mantissa: ties away from zero (.rna) or to even (.rn), or
    // truncated (.rz); beyond the largest tf32 .satfinite keeps the largest, NaN is canonical.
    {"CvtRoundsFloatsToTf32",
     R"(mov.f32 %f1, 0f3F801000; mov.f32 %f2, 0f3F803000; cvt.rna.tf32.f32 %r1, %f1;
      cvt.rn.tf32.f32 %r2, %f1; cvt.rn.tf32.f32 %r3, %f2; cvt.rz.tf32.f32 %r4, %f2;
      mov.f32 %f3, 0f7F7FFFFF; cvt.rna.tf32.f32 %r5, %f3; cvt.rna.satfinite.tf32.f32 %r6, %f3;
      mov.f32 %f4, 0f7FC00001; cvt.rna.tf32.f32 %r7, %f4;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5; st.global.u32 [%rd0+40], %r6;
      st.global.u32 [%rd0+48], %r7;)",
     {0x3f802000, 0x3f800000, 0x3f804000, 0x3f802000, 0x7f800000, 0x7f7fe000, 0x7fffffff},
     kFloatRegisters},
    // set writes its comparison as a value: all ones for an integer destination, 1.0 for a
    // floating-point one, 0 for false; unordered comparisons are true for NaN.
    {"SetWritesItsComparisonAsAValue",
     R"(mov.u32 %r1, 5; mov.u32 %r2, 7; set.lt.u32.s32 %r3, %r1, %r2; set.ge.s32.u32 %r4, %r1, %r2;
      set.hi.u32.u32 %r5, %r2, %r1; mov.f32 %f1, 1.5; mov.f32 %f2, 0f7FC00000;
      set.ge.f32.f32 %r6, %f1, %f1; set.gtu.f32.f32 %r7, %f2, %f1; set.gt.u32.f32 %r8, %f2, %f1;
      setp.eq.u32 %p1, %r1, 5; set.eq.and.s32.u32 %r9, %r1, %r1, !%p1;
      set.ne.or.f32.u64 %r10, %rd0, %rd0, %p1;
      st.global.u32 [%rd0], %r3; st.global.u32 [%rd0+8], %r4; st.global.u32 [%rd0+16], %r5;
      st.global.u32 [%rd0+24], %r6; st.global.u32 [%rd0+32], %r7; st.global.u32 [%rd0+40], %r8;
      st.global.u32 [%rd0+48], %r9; st.global.u32 [%rd0+56], %r10;)",
     {0xffffffff, 0, 0xffffffff, 0x3f800000, 0x3f800000, 0, 0, 0x3f800000},
     kFloatRegisters},
    // On halves: 1.0 of the half type, or all ones; on pairs, each half on its own.
    {"SetOnHalvesWritesEachHalf",
     R"(mov.b16 %h1, 0x3c00; mov.b16 %h2, 0x4000; set.eq.f16.f16 %h3, %h1, %h1;
      set.gt.f16.f16 %h4, %h1, %h2; set.lt.u32.f16 %r1, %h1, %h2;
      mov.b32 %r2, 0x40003c00; mov.b32 %r3, 0x3c003c00; set.gt.f16x2.f16x2 %r4, %r2, %r3;
      set.gt.u32.f16x2 %r5, %r2, %r3; mov.b32 %r6, 0x3f804000; mov.b32 %r7, 0x40003f80;
      set.le.bf16x2.bf16x2 %r8, %r6, %r7; setp.eq.u32 %p1, 1, 1;
      set.ne.xor.f16x2.f16x2 %r9, %r2, %r3, %p1; mov.u32 %r10, 3; set.lt.bf16.u32 %h5, %r10, 4;
      st.global.u16 [%rd0], %h3; st.global.u16 [%rd0+8], %h4; st.global.u32 [%rd0+16], %r1;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5; st.global.u32 [%rd0+40], %r8;
      st.global.u32 [%rd0+48], %r9; st.global.u16 [%rd0+56], %h5;)",
     {0x3c00, 0, 0xffffffff, 0x3c000000, 0xffff0000, 0x3f800000, 0x00003c00, 0x3f80}},
    {"UnorderedComparisonsAreTrueForNaN",
     R"(mov.f32 %f1, 0f7FC00000; mov.f32 %f2, 1.0;
      setp.lt.f32 %p1, %f1, %f2; setp.ltu.f32 %p2, %f1, %f2; setp.nan.f32 %p3, %f1, %f2;
      setp.num.f32 %p4, %f2, %f2; testp.notanumber.f32 %p5, %f1;
      selp.u32 %r1, 1, 0, %p1; selp.u32 %r2, 1, 0, %p2; selp.u32 %r3, 1, 0, %p3;
      selp.u32 %r4, 1, 0, %p4; selp.u32 %r5, 1, 0, %p5;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4; st.global.u32 [%rd0+32], %r5;)",
     {0, 1, 1, 1, 1},
     kFloatRegisters},
    {"HalfPairsAddEachHalf",
     R"(mov.b32 %r1, 0x40003c00; mov.b32 %r2, 0x3c003c00; add.rn.f16x2 %r3, %r1, %r2;
      mov.b16 %h1, 0x7bff; add.f16 %h2, %h1, %h1; add.sat.f16 %h3, %h1, %h1;
      st.global.u32 [%rd0], %r3; st.global.u16 [%rd0+8], %h2; st.global.u16 [%rd0+16], %h3;)",
     {0x42004000, 0x7c00, 0x3c00}},
    {"IsspacepTellsTheSpaceOfAGenericAddress",
     R"(mov.u64 %rd1, buffer; cvta.shared.u64 %rd2, %rd1; isspacep.shared %p1, %rd2;
      isspacep.global %p2, %rd2; isspacep.global %p3, %rd0; isspacep.local %p4, %rd0;
      selp.u32 %r1, 1, 0, %p1; selp.u32 %r2, 1, 0, %p2; selp.u32 %r3, 1, 0, %p3;
      selp.u32 %r4, 1, 0, %p4;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u32 [%rd0+16], %r3;
      st.global.u32 [%rd0+24], %r4;)",
     {1, 0, 1, 0},
     "  .shared .align 4 .b8 buffer[16];\n"},
    {"MovPacksAndUnpacksVectors",
     R"(mov.u64 %rd1, 0x1122334455667788; mov.b64 {%r1, %r2}, %rd1; mov.b64 %rd2, {%r2, %r1};
      mov.b32 {%h1, %h2}, %r1;
      st.global.u32 [%rd0], %r1; st.global.u32 [%rd0+8], %r2; st.global.u64 [%rd0+16], %rd2;
      st.global.u16 [%rd0+24], %h2;)",
     {0x55667788, 0x11223344, 0x5566778811223344, 0x5566}},
    {"CarryChainAddsWideIntegers",
     R"(mov.u32 %r1, 0xffffffff; add.cc.u32 %r2, %r1, 1; addc.cc.u32 %r3, %r1, 0; addc.u32 %r4, 0, 0;
      mov.u32 %r5, 0; sub.cc.u32 %r6, %r5, 1; subc.u32 %r7, %r5, 0;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r6; st.global.u32 [%rd0+32], %r7;)",
     {0, 0, 1, 0xffffffff, 0xffffffff}},
    {"BitFieldsAndPermutes",
     R"(mov.u32 %r1, 0x12345678; bfe.u32 %r2, %r1, 4, 8; bfe.s32 %r3, %r1, 28, 8;
      bfi.b32 %r4, 0xff, %r1, 8, 8; prmt.b32 %r5, %r1, 0, 0x0123; popc.b32 %r6, %r1;
      clz.b32 %r7, %r1; lop3.b32 %r8, %r1, 0xffff0000, 0, 0xc0;
      st.global.u32 [%rd0], %r2; st.global.u32 [%rd0+8], %r3; st.global.u32 [%rd0+16], %r4;
      st.global.u32 [%rd0+24], %r5; st.global.u32 [%rd0+32], %r6; st.global.u32 [%rd0+40], %r7;
      st.global.u32 [%rd0+48], %r8;)",
     {0x67, 0x1, 0x1234ff78, 0x78563412, 13, 3, 0x12340000}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Instruction, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// setp over every integer comparison, each with the operand type's signedness.
struct Comparison {
  const char *compare;
  const char *type;
  int64_t a, b;
  bool expected;
};

void PrintTo(const Comparison &c, std::ostream *out) {
  *out << "setp." << c.compare << "." << c.type << " " << c.a << ", " << c.b;
}

class Setp : public testing::TestWithParam<Comparison> {};

TEST_P(Setp, ComparesWithTheTypesSignedness) {
  const Comparison &c = GetParam();
  const std::string type = c.type;
  const char *reg = type.ends_with("16") ? "%h" : type.ends_with("64") ? "%rd" : "%r";
  const std::string bits = type.substr(1);
  std::string body = std::string("mov.b") + bits + " " + reg + "1, " + std::to_string(c.a) +
                     "; mov.b" + bits + " " + reg + "2, " + std::to_string(c.b) + "; setp." +
                     c.compare + "." + type + " %p1, " + reg + "1, " + reg + "2;" +
                     " selp.u32 %r15, 1, 0, %p1; st.global.u32 [%rd0], %r15;";
  for (exec::EngineChoice engine : kEngines) {
    std::vector<uint64_t> words = run_body(body.c_str(), "", engine);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], c.expected ? 1u : 0u) << body << " " << engine_name(engine);
  }
}

const Comparison kComparisons[] = {
    {"eq", "s32", 5, 5, true},   {"ne", "s32", 5, 5, false},  {"lt", "s32", -1, 1, true},
    {"lt", "u32", -1, 1, false}, {"lo", "u32", -1, 1, false}, {"le", "s32", 2, 2, true},
    {"le", "u32", 3, 2, false},  {"ls", "u32", 2, 2, true},   {"gt", "s32", -1, 1, false},
    {"gt", "u32", -1, 1, true},  {"hi", "u32", -1, 1, true},  {"ge", "s32", -1, 1, false},
    {"ge", "u32", 0, 0, true},   {"hs", "u32", 1, 2, false},  {"lt", "s16", -1, 1, true},
    {"lt", "u16", -1, 1, false}, {"lt", "s64", -1, 1, true},  {"hi", "u64", -1, 1, true},
    {"eq", "b32", 7, 7, true},   {"ne", "b64", 7, 8, true},
};

INSTANTIATE_TEST_SUITE_P(Comparisons, Setp, testing::ValuesIn(kComparisons), [](const auto &info) {
  const Comparison &c = info.param;
  return std::string(c.compare) + "_" + c.type + "_" + std::to_string(info.index);
});

} // namespace
