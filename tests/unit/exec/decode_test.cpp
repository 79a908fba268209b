// Tests of the decoder: parameter and shared layout, launch limits, and the errors it gives for
// PTX it refuses.
#include <gtest/gtest.h>

#include "exec/program/program.h"
#include "exec_test_support.h"

namespace {

using exec::DecodeResult;
using exec_test::decode_ok;
using exec_test::decode_text;
using exec_test::one_output_kernel;

std::string entry(std::string_view header, std::string_view body = "  ret;\n") {
  return std::string(".version 9.0\n.target sm_75\n.address_size 64\n") + std::string(header) +
         "\n{\n" + std::string(body) + "}\n";
}

TEST(Decode, ParametersAreLaidOutAtTheirAlignment) {
  exec::Kernel kernel = decode_ok(entry(
      ".visible .entry k(.param .u8 a, .param .u64 b, .param .align 16 .b8 c[3], .param .u16 d,"
      " .param .v2 .u32 e)"));
  ASSERT_EQ(kernel.params.size(), 5u);
  const std::pair<uint32_t, uint32_t> expected[] = {{0, 1}, {8, 8}, {16, 3}, {20, 2}, {24, 8}};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(kernel.params[k].offset, expected[k].first) << k;
    EXPECT_EQ(kernel.params[k].size, expected[k].second) << k;
  }
  EXPECT_EQ(kernel.param_bytes, 32u);
}

// A kernel's parameters may fill 32,764 bytes; one byte more, by size or by alignment, is
// PTX a GPU's driver refuses too.
TEST(Decode, ParametersFillUpTo32764Bytes) {
  exec::Kernel kernel =
      decode_ok(entry(".entry k(.param .align 4 .b8 table[32760], .param .u32 n)"));
  EXPECT_EQ(kernel.param_bytes, 32764u);
  EXPECT_EQ(kernel.params[1].offset, 32760u);
  for (const char *header : {".entry k(.param .align 4 .b8 table[32756], .param .u64 out)",
                             ".entry k(.param .b8 table[32765])",
                             ".entry k(.param .u32 a[4000000000])"}) {
    DecodeResult result = decode_text(entry(header));
    EXPECT_EQ(result.status, DecodeResult::Status::Invalid) << header;
    EXPECT_NE(result.message.find("the parameters of k exceed 32764 bytes"), std::string::npos)
        << result.message;
  }
}

TEST(Decode, ThreadLimitsComeFromMaxntidAndReqntid) {
  EXPECT_EQ(decode_ok(entry(".entry k()")).max_threads_per_block, 1024u);
  EXPECT_EQ(decode_ok(entry(".entry k() .maxntid 64, 2, 1")).max_threads_per_block, 128u);
  EXPECT_EQ(decode_ok(entry(".entry k() .reqntid 32")).max_threads_per_block, 32u);
}

TEST(Decode, SharedVariablesAreLaidOutInOrderWithAlignment) {
  exec::Kernel kernel = decode_ok(
      one_output_kernel("  mov.u64 %rd1, b;\n  st.global.u64 [%rd0], %rd1;",
                        "  .shared .u8 a;\n  .shared .align 8 .b8 b[12];\n  .local .u32 c[3];\n"));
  EXPECT_EQ(kernel.static_shared_bytes, 20u);
  EXPECT_EQ(kernel.program->local_bytes, 12u);
}

TEST(Decode, KernelTestDecodesToTheExpectedOperations) {
  exec::Kernel kernel = decode_ok(exec_test::read_fixture("kernelTest-O3.ptx"));
  ASSERT_TRUE(kernel.program);
  const exec::Program &program = *kernel.program;
  std::vector<std::string> names;
  for (const exec::Instr &instr : program.code)
    names.push_back(exec::op_name(instr.op));
  const std::vector<std::string> expected = {
      "LdParamU64", "LdParamU32",  "MovB32", "MovB32",          "MovB32",
      "MadLoS32",   "SetpU32",     "Bra",    "CvtaToGlobalU64", "MulWideU32",
      "AddS64",     "LdGlobalU32", "AddS32", "StGlobalB32",     "Ret",
      "Exit"}; // the end of the body, which `ret` never lets the kernel reach
  EXPECT_EQ(names, expected) << exec::print_program(program);
  EXPECT_EQ(program.code[7].target, 14u); // @%p1 bra $L__BB0_2 goes to the ret
  EXPECT_NE(program.code[7].guard, exec::kNoSlot);
  EXPECT_EQ(program.code[1].offset, 8); // the length parameter
  EXPECT_EQ(program.text[13], "st.global.u32 [%rd4], %r7;");
}

// Each decoded instruction keeps the source line of the PTX instruction it came from, and the
// instructions the decoder adds that of the one being decoded; code inlined from another
// function names where it was inlined.
TEST(Decode, InstructionsKeepTheirSourceLines) {
  exec::Kernel kernel = decode_ok(entry(".entry k(.param .u64 p)",
                                        "  .reg .b64 %rd<3>;\n"
                                        "  ld.param.u64 %rd1, [p];\n"
                                        "  .loc 1 7 3\n"
                                        "  mov.u64 %rd2, %rd1;\n"
                                        "  .loc 2 3 1, function_name $L__info, inlined_at 1 8 5\n"
                                        "  st.global.u64 [%rd2], %rd1;\n"
                                        "  .loc 1 0 3\n"
                                        "  ret;\n") +
                                  ".file 1 \"/src/app.cu\"\n.file 2 \"/src/util.cuh\"\n");
  const exec::SourceLines &lines = kernel.program->source_lines;
  const auto text_at = [&](const char *ptx) {
    for (uint32_t pc = 0; pc < kernel.program->text.size(); ++pc)
      if (kernel.program->text[pc] == ptx)
        return lines.position(pc);
    ADD_FAILURE() << "no instruction " << ptx;
    return exec::SourcePosition{};
  };
  EXPECT_EQ(text_at("ld.param.u64 %rd1, [p];").text, "");
  const exec::SourcePosition mov = text_at("mov.u64 %rd2, %rd1;");
  EXPECT_EQ(mov.file, "/src/app.cu");
  EXPECT_EQ(mov.line, 7u);
  EXPECT_EQ(mov.text, "/src/app.cu:7");
  const exec::SourcePosition store = text_at("st.global.u64 [%rd2], %rd1;");
  EXPECT_EQ(store.file, "/src/util.cuh");
  EXPECT_EQ(store.line, 3u);
  EXPECT_EQ(store.text, "/src/util.cuh:3 (inlined at /src/app.cu:8)");
  // Line 0 marks code the compiler added: no line, but the PTX has line information.
  const exec::SourcePosition ret = text_at("ret;");
  EXPECT_TRUE(ret.has_line_info);
  EXPECT_EQ(ret.text, "");
  EXPECT_EQ(lines.position(1000).text, ""); // past the end
  // Without .loc and .file lines the kernel has no line information at all.
  exec::Kernel plain = decode_ok(entry(".entry k()"));
  EXPECT_FALSE(plain.program->source_lines.position(0).has_line_info);
}

// A .loc naming a file no .file declares gives no place rather than a wrong one.
TEST(Decode, SourceLineOfAnUndeclaredFileIsUnknown) {
  exec::Kernel kernel =
      decode_ok(entry(".entry k()", "  .loc 9 4 1\n  ret;\n") + ".file 1 \"/src/app.cu\"\n");
  const exec::SourcePosition position = kernel.program->source_lines.position(0);
  EXPECT_TRUE(position.has_line_info);
  EXPECT_EQ(position.file, "");
  EXPECT_EQ(position.line, 0u);
}

struct Refusal {
  const char *name;
  std::string body;
  DecodeResult::Status status;
  const char *message_part;
};

void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

class DecodeRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(DecodeRefuses, WithAMessageNamingTheInstructionAndLine) {
  const Refusal &refusal = GetParam();
  DecodeResult result = decode_text(one_output_kernel(refusal.body));
  EXPECT_EQ(result.status, refusal.status) << result.message;
  EXPECT_NE(result.message.find(refusal.message_part), std::string::npos) << result.message;
  EXPECT_NE(result.message.find("line 11:"), std::string::npos) << result.message;
}

const Refusal kRefusals[] = {
    {"FloatDivWithoutRounding", "  div.f32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     "needs .approx, .full or a rounding modifier"},
    {"WideningCvtWithRounding", "  cvt.rn.f64.f32 %rd1, %r2;", DecodeResult::Status::Invalid,
     "widening cvt is exact"},
    {"FloatToIntWithoutRounding", "  cvt.s32.f32 %r1, %r2;", DecodeResult::Status::Invalid,
     "needs .rni, .rzi, .rmi or .rpi"},
    {"AtomicIncOnSigned", "  atom.global.inc.s32 %r1, [%rd0], 1;", DecodeResult::Status::Invalid,
     "takes .u32"},
    {"VideoInstruction", "  vadd.u32.u32.u32 %r1, %r2, %r3;", DecodeResult::Status::Unsupported,
     "vadd is not supported yet"},
    {"PerformanceCounter", "  mov.u32 %r1, %pm0;", DecodeResult::Status::Unsupported, "%pm0"},
    {"ReservedSharedOffset", "  mov.u32 %r1, %reserved_smem_offset_1;",
     DecodeResult::Status::Unsupported, "%reserved_smem_offset_1 is not supported yet"},
    {"UnknownRegister", "  add.s32 %r1, %q1, 1;", DecodeResult::Status::Invalid,
     "unknown register %q1"},
    {"UnknownLabel", "  bra NOWHERE;", DecodeResult::Status::Invalid, "unknown label NOWHERE"},
    {"ParamPastTheBlock", "  ld.param.u32 %r1, [out+8];", DecodeResult::Status::Invalid,
     "outside the 8-byte parameter block"},
    {"PredicateAsValue", "  add.s32 %r1, %p1, 1;", DecodeResult::Status::Invalid,
     "predicate %p1 used as a value"},
    {"ValueAsGuard", "  @%r1 bra L;\nL:", DecodeResult::Status::Invalid, "expected a predicate"},
    {"WriteToSpecial", "  mov.u32 %tid.x, 1;", DecodeResult::Status::Invalid, "destination %tid.x"},
    {"SignedLowerThan", "  setp.lo.s32 %p1, %r1, %r2;", DecodeResult::Status::Invalid,
     "compares unsigned values"},
    {"MissingMulMode", "  mul.s32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     ".lo, .hi or .wide"},
    {"BitTypeOrdered", "  setp.lt.b32 %p1, %r1, %r2;", DecodeResult::Status::Invalid,
     "only eq and ne apply"},
    {"BarrierRedWithoutPredicate", "  bar.red.popc.u32 %r1, 0;", DecodeResult::Status::Invalid,
     "takes 3 or 4 operands"},
    {"HugeRegisterFile", "  .reg .b32 %big<2000000000>;", DecodeResult::Status::Unsupported,
     "more than 131072 registers in a kernel"},
    {"ShflWithoutSync", "  shfl.down.b32 %r1, %r2, 1, 31;", DecodeResult::Status::Unsupported,
     "shfl without .sync"},
    {"HalfPairRoundedDown", "  cvt.rm.f16x2.f32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     ".rn or .rz only"},
    {"HalfPairWithoutRounding", "  cvt.f16x2.f32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     "narrowing cvt needs"},
    {"HalfPairFromDoubles", "  cvt.rn.f16x2.f64 %r1, %rd2, %rd3;", DecodeResult::Status::Invalid,
     "converts two .f32 values"},
    {"SetOrdersBits", "  set.lt.u32.b32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     "only eq and ne apply"},
    {"SetUnsignedOnSigned", "  set.lo.u32.s32 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     "compares unsigned values"},
    {"SetInto64Bits", "  set.eq.u64.u32 %rd1, %r2, %r3;", DecodeResult::Status::Invalid,
     "set does not write .u64"},
    {"ReluOfUnsignedPair", "  max.relu.u16x2 %r1, %r2, %r3;", DecodeResult::Status::Invalid,
     ".relu takes .s32 or .s16x2"},
    {"WrongVectorCount", "  ld.global.v2.u32 {%r1, %r2, %r3}, [%rd0];",
     DecodeResult::Status::Invalid, "moves 2 elements"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeRefuses, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
