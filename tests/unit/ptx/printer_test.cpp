// Tests of the PTX printer: single instructions, and modules that parse back to themselves.
#include <gtest/gtest.h>

#include "ptx/printer.h"
#include "test_support.h"

namespace ptx {
namespace {

using namespace ptx::testing;

struct PrintCase {
  std::string source;
  std::string printed;
};

class InstructionPrinting : public ::testing::TestWithParam<PrintCase> {};

TEST_P(InstructionPrinting, PrintsCanonicalText) {
  const PrintCase &c = GetParam();
  Instruction instruction = parse_instruction_text(c.source);
  EXPECT_EQ(print_instruction(instruction), c.printed);
  // The printed text is itself a fixed point.
  EXPECT_EQ(print_instruction(parse_instruction_text(c.printed)), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Printer, InstructionPrinting,
    ::testing::Values(
        PrintCase{"@!%p1 ld.global.u32 \t%r6, [%rd4+8];", "@!%p1 ld.global.u32 %r6, [%rd4+8];"},
        PrintCase{"@%p1 bra $L__BB0_2;", "@%p1 bra $L__BB0_2;"},
        PrintCase{"ld.local.u32 %r58, [%rd16+-4];", "ld.local.u32 %r58, [%rd16-4];"},
        PrintCase{"st.param.f32 [param0+0], %f5;", "st.param.f32 [param0], %f5;"},
        PrintCase{"ld.u32 %r1, [0x100];", "ld.u32 %r1, [256];"},
        PrintCase{"mov.u32 %r3, %ctaid.x;", "mov.u32 %r3, %ctaid.x;"},
        PrintCase{"mov.f32 %f1, 0f3f800000;", "mov.f32 %f1, 0f3F800000;"},
        PrintCase{"mov.f32 %f1, -0f3F800000;", "mov.f32 %f1, 0fBF800000;"},
        PrintCase{"mov.f64 %fd1, 1.5;", "mov.f64 %fd1, 0d3FF8000000000000;"},
        PrintCase{"mov.b32 %r1, 0xFFFFFFFF;", "mov.b32 %r1, 4294967295;"},
        PrintCase{"mov.b64 %rd1, 0x8000000000000000;", "mov.b64 %rd1, -9223372036854775808;"},
        PrintCase{"call.uni (retval0), \n _Z5scalefi, \n (\n param0, \n param1\n );",
                  "call.uni (retval0), _Z5scalefi, (param0, param1);"},
        PrintCase{"call.uni _Z7nothingPi, ( );", "call.uni _Z7nothingPi, ();"},
        PrintCase{"call (retval0), %rd7, (param0), prototype_0;",
                  "call (retval0), %rd7, (param0), prototype_0;"},
        PrintCase{"shfl.sync.down.b32 %r24|%p3, %r21, 1, 31, -1;",
                  "shfl.sync.down.b32 %r24|%p3, %r21, 1, 31, -1;"},
        PrintCase{"setp.lt.and.s32 %p1, %r1, %r2, !%p3;", "setp.lt.and.s32 %p1, %r1, %r2, !%p3;"},
        PrintCase{"cp.async.ca.shared::cta.global [%r1], [%rd1], 16;",
                  "cp.async.ca.shared::cta.global [%r1], [%rd1], 16;"},
        PrintCase{"tex.2d.v4.f32.f32 {%f1,%f2,%f3,%f4}, [tex0, {%f5,%f6}];",
                  "tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [tex0, {%f5, %f6}];"},
        PrintCase{"mov.b64 {%r1,_}, %rd1;", "mov.b64 {%r1, _}, %rd1;"}, PrintCase{"ret;", "ret;"}));

// parse(print(m)) == m, locations aside, and the printed text is a fixed point.
void expect_round_trip(const std::string &source) {
  Module original = parse_ok(source);
  std::string printed = print_module(original);
  Module reparsed = parse_ok(printed);
  EXPECT_EQ(without_locations(reparsed), without_locations(original)) << printed;
  EXPECT_EQ(print_module(reparsed), printed);
}

TEST(RoundTrip, KernelFixtures) {
  for (const char *variant : {"O3", "O0", "G"}) {
    SCOPED_TRACE(variant);
    expect_round_trip(read_text_file(fixture_path(variant)));
  }
}

TEST(RoundTrip, DeviceFeaturesSample) {
  expect_round_trip(read_text_file(sample_path("device_features.ptx")));
}

TEST(RoundTrip, EveryDeclarationAndStatementForm) {
  expect_round_trip(R"(
.version 8.5
.target sm_90a, texmode_independent
.address_size 32
.pragma "nounroll", "other \"quoted\"\\";
.global .align 4 .u32 grid[2][3] = {{1, 2, 3}, {4, 5, -6}};
.const .v4 .f32 constants = {0f3F800000, 1.5, -0f40000000, 0};
.global .u32 scalar = {7};
.extern .global .b8 outside[];
.weak .shared .align 8 .b64 scratch;
.global .attribute(.managed) .u64 addresses[2] = {grid+8, generic(scratch)};
.global .u8 a, b = 7, c[2];
.func (.param .b32 result) add(.param .b32 x, .reg .b32 y) .noreturn
{
  .reg .b32 sum;
  add.s32 sum, y, 1;
  st.param.b32 [result+0], sum;
  ret;
}
.weak .func helper;
.visible .entry kernel(.param .u64 .ptr.global.align 16 data, .param .u32 .ptr.align 4 q,
                       .param .align 8 .b8 blob[24])
.maxntid 128, 2 .reqntid 64 .minnctapersm 1 .maxnctapersm 4 .maxnreg 40 .explicitcluster
.reqnctapercluster 2, 1, 1 .maxclusterrank 8 .pragma "nounroll";
{
  .reg .pred %p<3>, done;
  .local .align 4 .b8 depot[32];
  @!%p1 bra.uni $target;
  { .param .b32 arg; { .reg .b32 inner; call.uni (arg), add, (arg, 7); } }
$target:
  .pragma "nounroll";
  table: .branchtargets $target, $done;
  brx.idx %r1, table;
  targets: .calltargets add, helper;
  proto: .callprototype _ (.param .b32 _);
  call %rd1, (%r1), proto;
$done:
  exit;
}
.alias other, helper;
)");
}

TEST(Printer, PrintsOperandKinds) {
  Operand vector;
  vector.kind = Operand::Kind::Vector;
  Operand element;
  element.kind = Operand::Kind::Register;
  element.name = "%r1";
  element.pair = "%p1";
  vector.elements = {element, Operand{}};
  vector.elements[1].kind = Operand::Kind::Sink;
  EXPECT_EQ(print_operand(vector), "{%r1|%p1, _}");
  Operand address;
  address.kind = Operand::Kind::Address;
  address.name = "%rd1";
  address.integer = INT64_MIN;
  EXPECT_EQ(print_operand(address), "[%rd1-9223372036854775808]");
  Operand symbol;
  symbol.kind = Operand::Kind::Symbol;
  symbol.name = "arr";
  symbol.integer = -4;
  EXPECT_EQ(print_operand(symbol), "arr-4");
}

} // namespace
} // namespace ptx
