// Tests of the decoded form as a compiler reads it: the forms of the operation table, basic
// blocks, defs and uses, slot types, and print_program over hand-written and nvcc's kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "exec/decode/decode_tables.h"
#include "exec/decode/module_state.h"
#include "exec/program/matrix.h"
#include "exec/program/forms.h"
#include "exec/program/program.h"
#include "exec_test_support.h"

namespace {

using exec::Block;
using exec::Op;
using exec::Program;
using exec::ValueType;
using exec_test::decode_ok;

const char *const kHeader = ".version 9.0\n.target sm_80\n.address_size 64\n";

// Slots: %p0 3, %p1 4, %r0..3 5..8, %rd0 9, %tid.x 10 (the first special read).
const char *const kLoopKernel = R"(
.visible .entry k(.param .u64 out, .param .u32 n)
{
  .reg .pred %p<2>;
  .reg .b32 %r<4>;
  .reg .b64 %rd<1>;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r0, [n];
  mov.u32 %r1, 0;
$loop:
  add.cc.u32 %r1, %r1, %r0;
  addc.u32 %r2, %r1, 1;
  setp.lt.u32 %p0|%p1, %r1, 100;
  @%p0 bra $loop;
  mov.u32 %r3, %tid.x;
  st.global.v2.u32 [%rd0+4], {%r2, %r3};
  ret;
}
)";

struct Operands {
  std::vector<uint32_t> defs, uses;
};

TEST(DecodedForm, BlocksDefsUsesAndSlotTypesOfASmallKernel) {
  const exec::Kernel kernel = decode_ok(std::string(kHeader) + kLoopKernel);
  ASSERT_TRUE(kernel.program);
  const Program &program = *kernel.program;
  const std::string printed = exec::print_program(program);

  const Op ops[] = {Op::LdParamU64, Op::LdParamU32, Op::MovB32,      Op::AddCcU32,
                    Op::AddCcU32,   Op::SetpU32,    Op::Bra,         Op::MovB32,
                    Op::StGlobalB32, Op::Ret,       Op::Exit};
  ASSERT_EQ(program.code.size(), std::size(ops)) << printed;
  for (size_t pc = 0; pc < std::size(ops); ++pc)
    EXPECT_EQ(program.code[pc].op, ops[pc]) << pc << "\n" << printed;

  const uint32_t carry = exec::kCarrySlot, frame = exec::kFrameSlot;
  const Operands expected[] = {
      {{9}, {}},            // ld.param.u64 %rd0, [out]
      {{5}, {}},            // ld.param.u32 %r0, [n]
      {{6}, {}},            // mov.u32 %r1, 0
      {{6, carry}, {6, 5}}, // add.cc: writes the carry flag
      {{7}, {6, carry}},    // addc: reads it (and, without .cc, does not write it)
      {{3, 4}, {6}},        // setp p|q
      {{}, {3}},            // the guard
      {{8}, {10}},          // mov from %tid.x
      {{}, {9, 7, 8}},      // the address, then the elements
      {{}, {frame}},        // ret
      {{}, {}},             // the end of the body
  };
  for (uint32_t pc = 0; pc < std::size(expected); ++pc) {
    auto defs = program.defs(pc), uses = program.uses(pc);
    EXPECT_EQ(std::vector<uint32_t>(defs.begin(), defs.end()), expected[pc].defs)
        << pc << "\n" << printed;
    EXPECT_EQ(std::vector<uint32_t>(uses.begin(), uses.end()), expected[pc].uses)
        << pc << "\n" << printed;
  }

  // Leaders: the entry, the loop's head (the branch's target), after the branch, after ret.
  const std::vector<std::pair<uint32_t, uint32_t>> blocks = {{0, 3}, {3, 4}, {7, 3}, {10, 1}};
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (const Block &block : program.blocks)
    found.emplace_back(block.first, block.length);
  EXPECT_EQ(found, blocks) << printed;
  EXPECT_EQ(program.kernel_block_count, 4u);

  const std::vector<ValueType> types = {
      ValueType::None, ValueType::U64, ValueType::Pred, ValueType::Pred, ValueType::Pred,
      ValueType::B32,  ValueType::B32, ValueType::B32,  ValueType::B32,  ValueType::B64,
      ValueType::U32};
  EXPECT_EQ(program.slot_types, types) << printed;

  // The printed form names the blocks, the modifiers and the defs and uses.
  for (const char *part : {"block 1 at 3, 4 instructions (kernel)", "compare=lt",
                           "3: AddCcU32 [integer add.cc] d=%6 a=%6 b=%5 mode=2",
                           "| defs %6 %2 | uses %6 %5", "count=2 offset=4", "%10:u32"})
    EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
}

// A multiply's fragments: D defined, A, B and C used, as many registers as shape and types take.
TEST(DecodedForm, MatrixMultiplyDefinesDAndUsesABC) {
  const exec::Kernel kernel = decode_ok(std::string(kHeader) + R"(
.visible .entry k()
{
  .reg .b32 %r<8>;
  .reg .b32 %s<8>;
  .reg .f32 %f<8>;
  wmma.mma.sync.aligned.row.col.m16n16k16.f32.f32 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7}, {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, {%s0, %s1, %s2, %s3, %s4, %s5, %s6, %s7}, {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7};
  ret;
}
)");
  ASSERT_TRUE(kernel.program);
  const Program &program = *kernel.program;
  std::vector<uint32_t> defs, uses;
  for (uint32_t s = 19; s < 27; ++s)
    defs.push_back(s);
  for (uint32_t s = 3; s < 27; ++s)
    uses.push_back(s);
  auto d = program.defs(0), u = program.uses(0);
  EXPECT_EQ(std::vector<uint32_t>(d.begin(), d.end()), defs) << exec::print_program(program);
  EXPECT_EQ(std::vector<uint32_t>(u.begin(), u.end()), uses) << exec::print_program(program);
}

// What holds of every decoded kernel: blocks partition each body and start where control
// arrives; defs and uses name typed register slots; each instruction sets only modifiers its
// form allows; and two decodes print the same text, which names every block leader.
// The first entry of `ptx`, its module's variables placed at made-up addresses.
exec::Kernel decode_with_variables(const std::string &ptx) {
  auto parsed = ptx::parse_module(ptx);
  EXPECT_TRUE(std::holds_alternative<ptx::Module>(parsed));
  if (!std::holds_alternative<ptx::Module>(parsed))
    return {};
  const ptx::Module &module = std::get<ptx::Module>(parsed);
  exec::ModuleState state;
  uint64_t address = 0x10000;
  for (const ptx::Variable &variable : module.globals) {
    state.variables[variable.name] = {address, 0x1000, false};
    address += 0x1000;
  }
  for (const ptx::Function &function : module.functions)
    if (function.is_entry) {
      exec::DecodeResult result = exec::decode_kernel(module, function, &state);
      EXPECT_EQ(result.status, exec::DecodeResult::Status::Ok) << result.message;
      return result.kernel;
    }
  ADD_FAILURE() << "no entry";
  return {};
}

void check_decoded_form(const std::string &ptx) {
  const exec::Kernel first = decode_with_variables(ptx), second = decode_with_variables(ptx);
  ASSERT_TRUE(first.program && second.program);
  const Program &program = *first.program;
  const std::string printed = exec::print_program(program);
  EXPECT_EQ(printed, exec::print_program(*second.program));

  const uint32_t size = static_cast<uint32_t>(program.code.size());
  std::set<uint32_t> leaders;
  uint32_t next = 0;
  for (size_t b = 0; b < program.blocks.size(); ++b) {
    const Block &block = program.blocks[b];
    EXPECT_EQ(block.first, next) << "blocks leave a gap before " << block.first;
    EXPECT_GT(block.length, 0u);
    next = block.first + block.length;
    leaders.insert(block.first);
    EXPECT_NE(printed.find("block " + std::to_string(b) + " at " + std::to_string(block.first) +
                           ", " + std::to_string(block.length) + " instructions"),
              std::string::npos)
        << b;
  }
  EXPECT_EQ(next, size);
  ASSERT_GE(program.kernel_block_count, 1u);
  uint32_t function_blocks = 0;
  for (const exec::Function &function : program.functions) {
    ASSERT_LT(function.first_block, program.blocks.size()) << function.name;
    EXPECT_EQ(program.blocks[function.first_block].first, function.entry) << function.name;
    function_blocks += function.block_count;
  }
  EXPECT_EQ(program.kernel_block_count + function_blocks, program.blocks.size());

  ASSERT_EQ(program.slot_types.size(), program.slot_count);
  ASSERT_EQ(program.operand_ranges.size(), size);
  for (uint32_t pc = 0; pc < size; ++pc) {
    const exec::Instr &instr = program.code[pc];
    const exec::Form &form = exec::form_of(instr.op);
    if (instr.op == Op::Bra) {
      EXPECT_TRUE(leaders.count(instr.target)) << pc;
    }
    if ((instr.op == Op::Bra || instr.op == Op::Exit || instr.op == Op::Ret ||
         instr.op == Op::Trap) &&
        pc + 1 < size) {
      EXPECT_TRUE(leaders.count(pc + 1)) << pc;
    }
    EXPECT_EQ(exec::modifiers_set(instr) & ~form.modifiers, 0)
        << pc << ": " << exec::op_name(instr.op) << " sets a modifier its form does not allow";
    if (instr.mode != 0) {
      EXPECT_NE(form.mode, exec::ModeKind::None) << pc << ": " << exec::op_name(instr.op);
    }
    for (auto slots : {program.defs(pc), program.uses(pc)})
      for (uint32_t slot : slots) {
        ASSERT_LT(slot, program.slot_count) << pc;
        EXPECT_NE(program.slot_types[slot], ValueType::None) << pc << ": slot " << slot;
      }
    // A destination register of the PTX is a def of its instruction.
    if ((form.operands & exec::operand::D) && instr.d >= exec::kFirstRegisterSlot) {
      auto defs = program.defs(pc);
      EXPECT_NE(std::find(defs.begin(), defs.end(), instr.d), defs.end()) << pc;
    }
  }
}

TEST(DecodedForm, HoldsForNvccKernelsAndHandWrittenOnes) {
  check_decoded_form(exec_test::read_fixture("kernelTest-O3.ptx"));
  check_decoded_form(exec_test::read_fixture("kernelTest-G.ptx"));
  std::ifstream features(std::string(PTX_SAMPLE_DIR) + "/device_features.ptx");
  ASSERT_TRUE(features.good());
  std::stringstream text;
  text << features.rdbuf();
  check_decoded_form(text.str()); // functions, calls, atomics, a barrier, a shuffle
  check_decoded_form(std::string(kHeader) + kLoopKernel);
}

// The modifier enums: each word names its own enumerator, and no two share one.
template <class E> void check_words() {
  std::set<std::string_view> seen;
  for (size_t k = 0; k < exec::enumerator_count<E>(); ++k) {
    const E value = static_cast<E>(k);
    const std::string_view word = exec::word_of(value);
    if (word.empty())
      continue;
    EXPECT_TRUE(seen.insert(word).second) << word;
    EXPECT_EQ(exec::enumerator_of<E>(word), value) << word;
  }
  EXPECT_FALSE(exec::enumerator_of<E>("bogus").has_value());
}

TEST(DecodedForm, ModifierWordsNameTheirOwnEnumerators) {
  check_words<exec::Compare>();
  check_words<exec::Property>();
  check_words<exec::PrmtMode>();
  check_words<exec::AtomicOp>();
  check_words<exec::Atomic>();
  check_words<exec::Space>();
  check_words<exec::Combine>();
  check_words<exec::Shuffle>();
  check_words<exec::Vote>();
  check_words<exec::BarrierRed>();
  check_words<exec::Match>();
  check_words<exec::ReduxKind>();
  check_words<exec::MultiplyHalf>();
  check_words<exec::Timer>();
  check_words<exec::Round>();
  check_words<exec::MatrixShape>();
  check_words<exec::Special>();
  EXPECT_EQ(exec::special_of("%tid", 'x'), exec::Special::TidX);
  EXPECT_EQ(exec::special_of("%nctaid", 'z'), exec::Special::NctaidZ);
  EXPECT_EQ(exec::special_of("%laneid", 0), exec::Special::LaneId);
  EXPECT_FALSE(exec::special_of("%tid", 0).has_value());
  EXPECT_FALSE(exec::special_of("%laneid", 'x').has_value());
  EXPECT_FALSE(exec::special_of("", 0).has_value()); // EnvRegOther has no word
}

} // namespace
