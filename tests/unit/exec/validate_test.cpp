// Tests of module-load validation: PTX the ISA forbids is invalid (a fault of the program, as a
// GPU's driver rejects it), never "not supported yet"; every form compilers emit stays valid.
#include <gtest/gtest.h>

#include <variant>

#include "exec/decode/validate.h"
#include "exec_test_support.h"
#include "ptx/parser.h"

namespace {

using exec::DecodeResult;
using exec::Validation;
using exec_test::decode_text;
using exec_test::one_output_kernel;

// Parses the text and then validates the module, for the tests that check the Validation directly.
// A parse failure is recorded with ADD_FAILURE, which lets this helper return a value; an ASSERT
// macro would compile only in a function returning void.
Validation validate_text(std::string_view text) {
  auto parsed = ptx::parse_module(text);
  // get_if gives a null pointer unless the variant holds a ParseError, so the branch is taken just
  // for text that does not parse. A test whose PTX is malformed then fails with the parser's own
  // message instead of looking like a validation result.
  if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
    ADD_FAILURE() << "parse error: " << error->message;
    // The caller carries on with a default Validation, so its own expectations may add further
    // failures after the parse error; the first one reported is the cause.
    return {};
  }
  // This must come after the check above: std::get throws std::bad_variant_access if the variant
  // still holds a ParseError.
  return exec::validate_module(std::get<ptx::Module>(parsed));
}

// One row of the table of forbidden instructions. The rows hold plain pointers to string literals,
// which live for the whole program, so GoogleTest can copy them freely.
struct InvalidCase {
  // Becomes the last part of the test's name, so it must be unique in the table and contain only
  // letters, digits and underscores, as GoogleTest demands.
  const char *name;
  // A single instruction on a single line, indented by exactly two spaces and ending with its
  // semicolon. The test skips those two characters when it looks for the instruction in the
  // message, so a row without the indent would search for a truncated opcode.
  const char *body;
  // A fragment the validation message must contain. Rows may give just the telling end of the
  // sentence, as in "does not take .u64", or a bare modifier such as ".sat", which leaves the rest
  // of the wording free to change.
  const char *message_part;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InvalidCase. It makes a failing parameter print as its row name instead of a dump of the
// struct's bytes.
void PrintTo(const InvalidCase &c, std::ostream *out) { *out << c.name; }

class InvalidPtx : public testing::TestWithParam<InvalidCase> {};

// At module load and in the decoder alike: invalid, naming the instruction and its line.
TEST_P(InvalidPtx, IsRejectedAtLoadNamingTheInstructionAndLine) {
  const InvalidCase &c = GetParam();
  // The same text goes to the validator and later to the decoder, so both must report the same
  // line number.
  const std::string text = one_output_kernel(c.body);
  Validation validation = validate_text(text);
  EXPECT_EQ(validation.status, Validation::Status::Invalid) << validation.message;
  EXPECT_NE(validation.message.find(c.message_part), std::string::npos) << validation.message;
  // The expected number depends on how many lines one_output_kernel puts before the body; a line
  // added to or removed from that preamble changes it here and in RefusedPtx. The colon keeps a
  // longer number such as 110 from matching.
  EXPECT_NE(validation.message.find("line 11:"), std::string::npos) << validation.message;
  // The message must quote the source instruction after its explanation. For the body "
  // fence.bogus;" the search is for "(in `fence.bogus;": the pointer moves past the indent before
  // it is joined to the string, which is why the addition is in parentheses.
  EXPECT_NE(validation.message.find(std::string("(in `") + (c.body + 2)), std::string::npos)
      << validation.message;
  // The decoder has to reach the same verdict by itself: Unsupported here would blame the device
  // for a fault of the program. Its message is checked for the line alone, not for the wording of
  // the row.
  DecodeResult decoded = decode_text(text);
  EXPECT_EQ(decoded.status, DecodeResult::Status::Invalid) << decoded.message;
  EXPECT_NE(decoded.message.find("line 11:"), std::string::npos) << decoded.message;
}

// Each row breaks a rule in one instruction. Where two modifiers exclude each other, the expected
// text names them in the order they are written, so cvt.rn.rzi gives "not both .rn and .rzi".
// Where one is missing, the expected text can stop after the first choices of the list, as in
// "fence needs one of .cta".
const InvalidCase kInvalid[] = {
    // Once reported as not supported yet.
    {"DivOfBits", "  div.b32 %r1, %r2, %r3;", "div does not take .b32"},
    {"MulWideOf64Bits", "  mul.wide.u64 %rd1, %rd2, %rd3;", "does not take .u64"},
    {"TwoRoundings", "  add.rn.rz.f32 %r1, %r2, %r3;", "not both .rn and .rz"},
    {"TwoProperties", "  testp.finite.normal.f32 %p1, %r1;", "not both .finite and .normal"},
    // Once accepted.
    {"FenceBogus", "  fence.bogus;", "fence has no .bogus"},
    {"MembarNonsense", "  membar.nonsense;", "membar has no .nonsense"},
    {"PrefetchBogus", "  prefetch.global.bogus [%rd0];", "prefetch has no .bogus"},
    {"AndOfUnsigned", "  and.u32 %r1, %r2, %r3;", "and does not take .u32"},
    // Type classes each operation allows.
    {"OrOfFloat", "  or.f32 %r1, %r2, %r3;", "or does not take .f32"},
    {"NotOfSigned", "  not.s32 %r1, %r2;", "not does not take .s32"},
    {"ShlOfUnsigned", "  shl.u32 %r1, %r2, 1;", "shl does not take .u32"},
    {"RemOfFloat", "  rem.f32 %r1, %r2, %r3;", "rem does not take .f32"},
    {"PopcOf16Bits", "  popc.b16 %r1, %h1;", "does not take .b16"},
    {"AbsOfUnsigned", "  abs.u32 %r1, %r2;", "abs does not take .u32"},
    {"SelpOfPredicate", "  selp.pred %p1, %p2, %p3, %p4;", "selp does not take .pred"},
    {"TestpOfHalf", "  testp.finite.f16 %p1, %h1;", "testp does not take .f16"},
    {"FloatOnlyOnIntegers", "  sqrt.rn.u32 %r1, %r2;", "does not take .u32"},
    {"AddSatOnUnsigned", "  add.sat.u32 %r1, %r2, %r3;", ".sat"},
    // Modifiers: counts, groups, what each form requires.
    {"MulWithoutMode", "  mul.lo.hi.s32 %r1, %r2, %r3;", "not both .lo and .hi"},
    {"FmaWithoutRounding", "  fma.f32 %r1, %r2, %r3, %r4;", "fma.f32 needs one of .rn, .rz"},
    {"SinWithoutApprox", "  sin.f32 %r1, %r2;", "sin.f32 needs .approx"},
    {"HalfRoundingOtherThanRn", "  add.rz.f16 %h1, %h2, %h3;", "add.rz does not take .f16"},
    {"TwoComparisons", "  setp.eq.ne.s32 %p1, %r1, %r2;", "not both .eq and .ne"},
    {"UnorderedOnIntegers", "  setp.equ.s32 %p1, %r1, %r2;", "setp.equ does not take .s32"},
    {"CvtTwoRoundings", "  cvt.rn.rzi.s32.f32 %r1, %r2;", "not both .rn and .rzi"},
    {"MembarTwoLevels", "  membar.cta.gl;", "not both .cta and .gl"},
    {"FenceTwoScopes", "  fence.sc.cta.gpu;", "not both .cta and .gpu"},
    {"FenceWithoutScope", "  fence.sc;", "fence needs one of .cta"},
    {"PrefetchWithoutLevel", "  prefetch.global [%rd0];", "prefetch needs one of .L1, .L2"},
    {"PrefetchuToL2", "  prefetchu.L2 [%rd0];", "prefetchu has no .L2"},
    {"ShflTwoModes", "  shfl.sync.up.down.b32 %r1, %r2, 1, 31, -1;", "not both .up and .down"},
    {"VoteBallotOfPredicate", "  vote.sync.ballot.pred %p1, %p2, -1;", "does not take .pred"},
    // State spaces.
    {"LoadFromTwoSpaces", "  ld.global.shared.u32 %r1, [%rd0];", "not both .global and .shared"},
    {"LoadFromNoSpace", "  ld.texture.u32 %r1, [%rd0];", "ld has no .texture"},
    {"StoreToConst", "  st.const.u32 [%rd0], %r1;", "has no .const"},
    {"StoreAcquire", "  st.acquire.gpu.global.u32 [%rd0], %r1;", "has no .acquire"},
    {"AtomicOnLocal", "  atom.local.add.u32 %r1, [%rd0], 1;", "has no .local"},
    {"AtomicTwoOperations", "  atom.global.add.exch.u32 %r1, [%rd0], 1;", "not both .add and .exch"},
    {"ReductionCas", "  red.global.cas.b32 [%rd0], %r1;", "red has no .cas"},
    {"SetOfFloatIntoHalfPair", "  set.eq.f16x2.f32 %r1, %r2, %r3;", "does not take .f16x2"},
    {"SetUnorderedOnIntegers", "  set.nan.u32.s32 %r1, %r2, %r3;", "set.nan does not take .s32"},
    {"CvtaTwoSpaces", "  cvta.to.global.shared.u64 %rd1, %rd0;", "not both .global and .shared"},
};

// The lambda names each test after its row, giving for example
// Cases/InvalidPtx.IsRejectedAtLoadNamingTheInstructionAndLine/FenceBogus. Without it the tests
// would be numbered, and a row inserted in the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Cases, InvalidPtx, testing::ValuesIn(kInvalid),
                         [](const auto &info) { return std::string(info.param.name); });

// Forms nvcc and clang emit, and others the ISA allows: valid whether or not this device
// executes them.
TEST(ValidPtx, FormsCompilersEmitStayValid) {
  // Being valid does not mean being executable: mad.hi.sat.s32 and cvt.rn.satfinite.e4m3x2.f32
  // stand here and also among the refused forms below. That is why this test stops at validation
  // and does not call the decoder. Entries have no indent, unlike the rows of kInvalid, because
  // the loop adds it.
  const char *const forms[] = {
      "add.s32 %r1, %r2, %r3;",
      "add.sat.s32 %r1, %r2, %r3;",
      "add.cc.u32 %r1, %r2, %r3;",
      "addc.cc.u32 %r1, %r2, %r3;",
      "add.rn.ftz.sat.f32 %r1, %r2, %r3;",
      "add.rn.f16x2 %r1, %r2, %r3;",
      "sub.f64 %rd1, %rd2, %rd3;",
      "mul.wide.s32 %rd1, %r2, %r3;",
      "mul.hi.u64 %rd1, %rd2, %rd3;",
      "mul.rn.bf16 %h1, %h2, %h3;",
      "mad.lo.s32 %r1, %r2, %r3, %r4;",
      "mad.hi.sat.s32 %r1, %r2, %r3, %r4;",
      "mad.rn.f64 %rd1, %rd2, %rd3, %rd4;",
      "fma.rn.ftz.f32 %r1, %r2, %r3, %r4;",
      "fma.rn.relu.bf16 %h1, %h2, %h3, %h4;",
      "div.rn.f64 %rd1, %rd2, %rd3;",
      "div.full.ftz.f32 %r1, %r2, %r3;",
      "div.s32 %r1, %r2, %r3;",
      "rem.u64 %rd1, %rd2, %rd3;",
      "min.NaN.xorsign.abs.f16 %h1, %h2, %h3;",
      "max.relu.s32 %r1, %r2, %r3;",
      "min.u16x2 %r1, %r2, %r3;",
      "and.pred %p1, %p2, %p3;",
      "xor.b64 %rd1, %rd2, %rd3;",
      "shr.s32 %r1, %r2, 3;",
      "bfe.u32 %r1, %r2, 8, 4;",
      "bfind.shiftamt.u32 %r1, %r2;",
      "prmt.b32.f4e %r1, %r2, %r3, %r4;",
      "shf.l.wrap.b32 %r1, %r2, %r3, %r4;",
      "dp4a.u32.s32 %r1, %r2, %r3, %r4;",
      "testp.notanumber.f64 %p1, %rd1;",
      "rcp.approx.ftz.f64 %rd1, %rd2;",
      "sqrt.rn.f32 %r1, %r2;",
      "ex2.approx.ftz.f32 %r1, %r2;",
      "tanh.approx.f32 %r1, %r2;",
      "selp.f32 %r1, %r2, %r3, %p1;",
      "setp.ne.s32 %p1, %r1, 0;",
      "setp.hs.u64 %p1, %rd1, %rd2;",
      "setp.geu.and.ftz.f32 %p1|%p2, %r1, %r2, %p3;",
      "set.eq.u32.f16 %r1, %h1, %h2;",
      "set.gt.f16x2.f16x2 %r1, %r2, %r3;",
      "set.ge.f32.f32 %r1, %r2, %r3;",
      "set.lt.s32.s32 %r1, %r2, %r3;",
      "set.gtu.f16.f32 %h1, %r2, %r3;",
      "set.eq.or.bf16.bf16 %h1, %h2, %h3, %p1;",
      "cvt.rn.f16x2.f32 %r1, %r2, %r3;",
      "cvt.rzi.s32.f32 %r1, %r2;",
      "cvt.rn.satfinite.e4m3x2.f32 %h1, %r2, %r3;",
      "cvt.u64.u32 %rd1, %r2;",
      "cvt.pack.sat.u8.s32.b32 %r1, %r2, %r3, %r4;",
      "cvta.to.global.u64 %rd1, %rd0;",
      "cvta.shared::cta.u64 %rd1, %rd0;",
      "isspacep.global %p1, %rd0;",
      "membar.gl;",
      "membar.proxy.alias;",
      "fence.sc.gpu;",
      "fence.acq_rel.sys;",
      "fence.cta;",
      "fence.proxy.async.shared::cta;",
      "fence.mbarrier_init.release.cluster;",
      "prefetch.global.L2 [%rd0];",
      "prefetch.L1 [%rd0];",
      "prefetch.global.L2::evict_last [%rd0];",
      "prefetchu.L1 [%rd0];",
      "ld.global.nc.v4.f32 {%r1, %r2, %r3, %r4}, [%rd0];",
      "ld.global.nc.L1::no_allocate.u32 %r1, [%rd0];",
      "ld.acquire.gpu.global.u32 %r1, [%rd0];",
      "ld.volatile.shared.u32 %r1, [%rd0];",
      "ld.param.u64 %rd1, [out];",
      "ldu.global.u32 %r1, [%rd0];",
      "st.global.v2.u32 [%rd0], {%r1, %r2};",
      "st.release.sys.global.u32 [%rd0], %r1;",
      "st.shared::cta.b64 [%rd0], %rd1;",
      "atom.global.add.u32 %r1, [%rd0], 1;",
      "atom.acq_rel.gpu.global.cas.b32 %r1, [%rd0], %r2, %r3;",
      "atom.shared.add.noftz.f16 %h1, [%rd0], %h2;",
      "atom.add.f64 %rd1, [%rd0], %rd2;",
      "red.global.add.f32 [%rd0], %r1;",
      "red.relaxed.gpu.global.max.s32 [%rd0], %r1;",
      "bar.sync 0;",
      "bar.red.popc.u32 %r1, 0, %p1;",
      "barrier.sync.aligned 0;",
      "bar.warp.sync -1;",
      "shfl.sync.down.b32 %r1, %r2, 1, 31, -1;",
      "shfl.sync.idx.b32 %r1|%p1, %r2, 0, 31, -1;",
      "vote.sync.ballot.b32 %r1, %p1, -1;",
      "vote.all.pred %p1, %p2;",
      "match.any.sync.b64 %r1, %rd1, -1;",
      "redux.sync.add.u32 %r1, %r2, -1;",
      "activemask.b32 %r1;",
      "mov.b64 %rd1, {%r1, %r2};",
      "mov.pred %p1, 1;",
      "nanosleep.u32 100;",
      "bra.uni L;",
      "ret.uni;",
      "exit;",
      "trap;",
  };
  // All forms share one test, so each message must carry the form to show which one failed.
  for (const char *form : forms) {
    // The label after the instruction gives "bra.uni L;" a target to resolve; the other forms
    // simply leave it unused.
    auto parsed = ptx::parse_module(one_output_kernel(std::string("  ") + form + "\nL:"));
    // A form that does not parse ends the whole test here, before std::get would throw on the
    // wrong alternative. The forms after it are then not tried.
    ASSERT_TRUE(std::holds_alternative<ptx::Module>(parsed)) << form;
    Validation validation = exec::validate_module(std::get<ptx::Module>(parsed));
    // An expectation, not an assertion, so one wrongly rejected form does not hide others later in
    // the list.
    EXPECT_EQ(validation.status, Validation::Status::Ok) << form << ": " << validation.message;
  }
}

// Valid PTX the CPU device does not execute yet is refused by name (work a GPU would do), not
// reported as a fault of the program: one instruction for each row of refusals.def.
class RefusedPtx : public testing::TestWithParam<const char *> {};

// The two stages must disagree in a set way: validation accepts the instruction, then decoding
// refuses it. Invalid from either one would accuse a correct program, and Ok from the decoder
// would mean the form is now executed and its row belongs elsewhere.
TEST_P(RefusedPtx, IsValidAndRefusedByName) {
  // Adds the two-space indent that the parameters leave out; the offsets used below to cut out the
  // name count on it.
  const std::string body = std::string("  ") + GetParam();
  const std::string text = one_output_kernel(body);
  Validation validation = validate_text(text);
  EXPECT_EQ(validation.status, Validation::Status::Ok) << validation.message;
  DecodeResult decoded = decode_text(text);
  EXPECT_EQ(decoded.status, DecodeResult::Status::Unsupported) << decoded.message;
  // Cuts out the opcode with all its modifiers. In "  add.rn.f32x2 %rd1, ..." the first space
  // after the indent is at index 14, so 14 - 2 = 12 characters are taken. The semicolon serves
  // instructions without operands, such as barrier.cluster.arrive.aligned. The search must start
  // at 2: from 0 it would stop at the indent, and 0 - 2 would wrap to a huge length that takes the
  // rest of the line.
  const std::string name = body.substr(2, body.find_first_of(" ;", 2) - 2);
  // The line, the full name and the refusal are matched as one string, so a message that shortened
  // the opcode to "add" would fail.
  EXPECT_NE(decoded.message.find("line 11: " + name + " is not supported yet"), std::string::npos)
      << decoded.message;
}

// No name generator is given, so these tests are numbered by position and inserting a row
// renumbers the later ones. The red.async entry is one parameter written as two adjacent literals;
// a comma between them would split it into two broken instructions.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPtx,
    testing::Values("add.rn.f32x2 %rd1, %rd2, %rd3;", "sub.f32x2 %rd1, %rd2, %rd3;",
                    "mul.rz.f32x2 %rd1, %rd2, %rd3;", "fma.rn.f32x2 %rd1, %rd2, %rd3, %rd4;",
                    "add.f32.f16 %r1, %h1, %r2;", "sub.rn.f32.bf16 %r1, %h1, %r2;",
                    "fma.rn.f32.f16 %r1, %h1, %h2, %r2;", "fma.rn.relu.f16 %h1, %h2, %h3, %h4;",
                    "fma.rn.oob.bf16 %h1, %h2, %h3, %h4;", "mad.hi.sat.s32 %r1, %r2, %r3, %r4;",
                    "ex2.approx.f16 %h1, %h2;", "tanh.approx.bf16x2 %r1, %r2;",
                    "setp.eq.and.f16x2 %p1|%p2, %r1, %r2, %p3;",
                    "setp.lt.or.bf16x2 %p1|%p2, %r1, %r2, %p3;", "cvt.rna.f16.f32 %h1, %r2;",
                    "cvt.rs.f16x2.f32 %r1, %r2, %r3, %r4;", "cvt.rna.f32.f64 %r1, %rd2;",
                    "cvt.rn.satfinite.e4m3x2.f32 %h1, %r2, %r3;",
                    "lop3.or.b32 %r1|%p1, %r2, %r3, %r4, 0x80, %p2;",
                    "redux.sync.min.f32 %r1, %r2, -1;", "ld.mmio.relaxed.sys.global.u32 %r1, [%rd0];",
                    "st.mmio.relaxed.sys.global.u32 [%rd0], %r1;",
                    "ld.global.L2::cache_hint.u32 %r1, [%rd0], %rd1;",
                    "st.global.L2::cache_hint.u32 [%rd0], %r1, %rd1;",
                    "ld.shared::cluster.u32 %r1, [%rd0];", "st.shared::cluster.u32 [%rd0], %r1;",
                    "ld.global.v8.f32 {%r1, %r2, %r3, %r4, %r5, %r6, %r7, %r8}, [%rd0];",
                    "st.global.v8.f32 [%rd0], {%r1, %r2, %r3, %r4, %r5, %r6, %r7, %r8};",
                    "ld.global.b128 %rd1, [%rd0];", "st.global.b128 [%rd0], %rd1;",
                    "mov.b128 %rd1, %rd2;", "atom.global.v2.f32.add {%r1, %r2}, [%rd0], {%r3, %r4};",
                    "red.global.v4.f32.add [%rd0], {%r1, %r2, %r3, %r4};",
                    "atom.global.cas.b128 %rd1, [%rd0], %rd2, %rd3;",
                    "atom.shared::cluster.add.u32 %r1, [%rd0], 1;",
                    "red.shared::cluster.add.u32 [%rd0], 1;",
                    "atom.global.L2::cache_hint.add.u32 %r1, [%rd0], 1, %rd1;",
                    "red.global.L2::cache_hint.add.u32 [%rd0], 1, %rd1;",
                    "st.async.shared::cluster.mbarrier::complete_tx::bytes.u32 [%rd0], %r1, [%rd1];",
                    "st.bulk.weak.shared::cta [%rd0], 64, 0;",
                    "red.async.relaxed.cluster.shared::cluster.mbarrier::complete_tx::bytes.add.u32 "
                    "[%rd0], 1, [%rd1];",
                    "barrier.cluster.arrive.aligned;"));

// An instruction in a function no kernel calls still fails the module, as a driver compiles it.
TEST(InvalidPtxInModule, AnUncalledFunctionFailsTheModule) {
  Validation validation = validate_text(".version 9.0\n.target sm_75\n.address_size 64\n"
                                        ".func unused()\n{\n  membar.nonsense;\n  ret;\n}\n"
                                        ".visible .entry k()\n{\n  ret;\n}\n");
  EXPECT_EQ(validation.status, Validation::Status::Invalid);
  // Here the start of the message is pinned as well: the line number, then "invalid PTX:", then
  // the reason, with nothing between them.
  EXPECT_NE(validation.message.find("line 6: invalid PTX: membar has no .nonsense"),
            std::string::npos)
      << validation.message;
}

// One combination of .version and .target with the verdict it must get. The rows use three
// outcomes: Ok, UnsupportedVersion for a version that is too new, and Invalid for one that does
// not exist or for a bad target.
struct HeaderCase {
  const char *version;
  // The whole operand list of the directive, so it may hold several items separated by commas, as
  // in "sm_20, texmode_independent".
  const char *target;
  Validation::Status status;
  const char *message_part;
};

// Labels a failing row with its version and target, for example "9.0 sm_76", since these rows have
// no name field.
void PrintTo(const HeaderCase &c, std::ostream *out) { *out << c.version << " " << c.target; }

class PtxHeader : public testing::TestWithParam<HeaderCase> {};

// The kernel contains nothing but ret, so the verdict depends on the two header directives that
// vary.
TEST_P(PtxHeader, VersionAndTargetAreOnesADriverKnows) {
  const HeaderCase &c = GetParam();
  Validation validation =
      validate_text(std::string(".version ") + c.version + "\n.target " + c.target +
                    "\n.address_size 64\n.visible .entry k()\n{\n  ret;\n}\n");
  EXPECT_EQ(validation.status, c.status) << validation.message;
  // The message must name the item at fault and not the whole list: for the target "sm_75, bogus"
  // the expected part is ".target bogus".
  EXPECT_NE(validation.message.find(c.message_part), std::string::npos) << validation.message;
}

// The rows sit on both sides of each limit. 9.5 is accepted and 9.6 is too new, while 8.9 is below
// the newest version and still Invalid, so a plain upper bound is not enough. 10.0 must count as
// newer than 9.5, which comparing the versions as text would get wrong. Suffixes belong to
// particular targets: sm_90a and sm_100f pass, but sm_90f and sm_75a do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtxHeader,
    testing::Values(
        // What nvcc 13, CUDA 12.9's toolchain and clang-19 emit, and their neighbours.
        HeaderCase{"9.0", "sm_75", Validation::Status::Ok, ""},
        HeaderCase{"9.5", "sm_75", Validation::Status::Ok, ""},
        HeaderCase{"8.8", "sm_75", Validation::Status::Ok, ""},
        HeaderCase{"8.5", "sm_75", Validation::Status::Ok, ""},
        HeaderCase{"7.8", "sm_52", Validation::Status::Ok, ""},
        HeaderCase{"6.0", "sm_20, texmode_independent", Validation::Status::Ok, ""},
        HeaderCase{"8.0", "sm_90a", Validation::Status::Ok, ""},
        HeaderCase{"8.8", "sm_100f", Validation::Status::Ok, ""},
        HeaderCase{"9.0", "sm_120a", Validation::Status::Ok, ""},
        // Newer than any driver this device stands in for knows.
        HeaderCase{"99.0", "sm_75", Validation::Status::UnsupportedVersion, ".version 99.0"},
        HeaderCase{"9.6", "sm_75", Validation::Status::UnsupportedVersion, ".version 9.6"},
        HeaderCase{"10.0", "sm_75", Validation::Status::UnsupportedVersion, ".version 10.0"},
        // Versions and targets that never existed.
        HeaderCase{"5.5", "sm_75", Validation::Status::Invalid, "no PTX .version 5.5"},
        HeaderCase{"8.9", "sm_75", Validation::Status::Invalid, "no PTX .version 8.9"},
        HeaderCase{"9.0", "sm_1000", Validation::Status::Invalid, ".target sm_1000"},
        HeaderCase{"9.0", "sm_76", Validation::Status::Invalid, ".target sm_76"},
        HeaderCase{"9.0", "sm_75a", Validation::Status::Invalid, ".target sm_75a"},
        HeaderCase{"9.0", "sm_90f", Validation::Status::Invalid, ".target sm_90f"},
        HeaderCase{"9.0", "sm_75, bogus", Validation::Status::Invalid, ".target bogus"}));

} // namespace
