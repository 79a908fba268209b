// Tests of the PTX parser: nvcc's output for the program's kernel, richer nvcc output, a table of
// statement and directive forms, operand forms, malformed input, and input it must survive.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>

#include "ptx/printer.h"
#include "test_support.h"

namespace ptx {
namespace {

using namespace ptx::testing;

// --- Helpers -------------------------------------------------------------------------------

// Every statement of `statements`, blocks flattened, in order.
void flatten(const std::vector<Statement> &statements, std::vector<const Statement *> &out) {
  for (const Statement &statement : statements) {
    out.push_back(&statement);
    if (statement.kind == Statement::Kind::Block)
      flatten(statement.block, out);
  }
}

std::vector<const Statement *> all_statements(const Function &function) {
  std::vector<const Statement *> out;
  flatten(function.body, out);
  return out;
}

std::vector<Instruction> instructions_of(const Function &function) {
  std::vector<Instruction> out;
  for (const Statement *statement : all_statements(function))
    if (statement->kind == Statement::Kind::Instruction)
      out.push_back(statement->instruction);
  return out;
}

std::vector<std::string> labels_of(const Function &function) {
  std::vector<std::string> out;
  for (const Statement *statement : all_statements(function))
    if (statement->kind == Statement::Kind::Label)
      out.push_back(statement->label->name);
  return out;
}

// "ld.param.u64" for each instruction, the guard in front: "@%p1 bra".
std::vector<std::string> names_of(const std::vector<Instruction> &instructions) {
  std::vector<std::string> out;
  for (const Instruction &instruction : instructions) {
    std::string name;
    if (instruction.guard)
      name = (instruction.guard->negated ? "@!" : "@") + instruction.guard->predicate + " ";
    name += mnemonic_of(instruction.opcode);
    for (const std::string &modifier : instruction.modifiers)
      name += "." + modifier;
    out.push_back(name);
  }
  return out;
}

const Function *function_named(const Module &module, const std::string &name) {
  for (const Function &function : module.functions)
    if (function.name == name)
      return &function;
  return nullptr;
}

const Variable *global_named(const Module &module, const std::string &name) {
  for (const Variable &variable : module.globals)
    if (variable.name == name)
      return &variable;
  return nullptr;
}

Operand reg(std::string name, char component = 0) {
  Operand o;
  o.kind = Operand::Kind::Register;
  o.name = std::move(name);
  o.component = component;
  return o;
}
Operand sym(std::string name, int64_t offset = 0) {
  Operand o;
  o.kind = Operand::Kind::Symbol;
  o.name = std::move(name);
  o.integer = offset;
  return o;
}
Operand imm(int64_t value) {
  Operand o;
  o.kind = Operand::Kind::IntegerImmediate;
  o.integer = value;
  return o;
}
Operand fimm(uint64_t bits, bool is_double) {
  Operand o;
  o.kind = Operand::Kind::FloatImmediate;
  o.integer = static_cast<int64_t>(bits);
  o.is_double = is_double;
  return o;
}
Operand addr(std::string base, int64_t offset = 0, std::vector<Operand> extra = {}) {
  Operand o;
  o.kind = Operand::Kind::Address;
  o.name = std::move(base);
  o.integer = offset;
  o.elements = std::move(extra);
  return o;
}
Operand vec(std::vector<Operand> elements) {
  Operand o;
  o.kind = Operand::Kind::Vector;
  o.elements = std::move(elements);
  return o;
}
Operand sink() {
  Operand o;
  o.kind = Operand::Kind::Sink;
  return o;
}
Operand negated(Operand o) {
  o.negated = true;
  return o;
}
Operand with_pair(Operand o, std::string second) {
  o.pair = std::move(second);
  return o;
}

// --- nvcc's PTX for the program's kernel -----------------------------------------------------

// The `.version` the fixture text states, read straight from the text.
std::pair<uint32_t, uint32_t> stated_version(const std::string &text) {
  size_t at = text.find(".version");
  EXPECT_NE(at, std::string::npos);
  unsigned major = 0, minor = 0;
  EXPECT_EQ(std::sscanf(text.c_str() + at, ".version %u.%u", &major, &minor), 2);
  return {major, minor};
}

class KernelFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(KernelFixture, HasTheKernelWithItsTwoParameters) {
  std::string text = read_text_file(fixture_path(GetParam()));
  Module module = parse_ok(text);
  auto [major, minor] = stated_version(text);
  EXPECT_EQ(module.version_major, major);
  EXPECT_EQ(module.version_minor, minor);
  ASSERT_FALSE(module.targets.empty());
  EXPECT_EQ(module.targets[0].rfind("sm_", 0), 0u) << module.targets[0];
  EXPECT_EQ(module.address_size, 64u);
  EXPECT_TRUE(module.globals.empty());

  ASSERT_EQ(module.functions.size(), 1u);
  const Function &kernel = module.functions[0];
  EXPECT_EQ(kernel.name, "_Z10kernelTestPii");
  EXPECT_TRUE(kernel.is_entry);
  EXPECT_TRUE(kernel.has_body);
  EXPECT_EQ(kernel.linkage, "visible");
  EXPECT_EQ(module.find_function("_Z10kernelTestPii"), &kernel);
  ASSERT_EQ(kernel.params.size(), 2u);
  EXPECT_EQ(kernel.params[0].space, "param");
  EXPECT_EQ(kernel.params[0].type, "u64");
  EXPECT_EQ(kernel.params[0].name, "_Z10kernelTestPii_param_0");
  EXPECT_EQ(kernel.params[1].type, "u32");
  EXPECT_EQ(kernel.params[1].name, "_Z10kernelTestPii_param_1");

  // The body opens with the parameterized register declarations.
  ASSERT_GE(kernel.body.size(), 3u);
  std::vector<std::string> declared;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(kernel.body[i].kind, Statement::Kind::Variable);
    const Variable &v = kernel.body[i].variable;
    EXPECT_EQ(v.space, "reg");
    EXPECT_GT(v.parameterized_count, 0);
    declared.push_back(v.type + " " + v.name);
  }
  EXPECT_EQ(declared, (std::vector<std::string>{"pred %p", "b32 %r", "b64 %rd"}));

  // The first instruction loads the pointer parameter.
  std::vector<Instruction> instructions = instructions_of(kernel);
  ASSERT_FALSE(instructions.empty());
  EXPECT_EQ(instructions[0].opcode, Opcode::Ld);
  EXPECT_EQ(instructions[0].modifiers, (std::vector<std::string>{"param", "u64"}));
  EXPECT_EQ(instructions[0].operands,
            (std::vector<Operand>{reg("%rd1"), addr("_Z10kernelTestPii_param_0")}));
  EXPECT_EQ(instructions.back().opcode, Opcode::Ret);
}

INSTANTIATE_TEST_SUITE_P(Parser, KernelFixture, ::testing::Values("O3", "O0", "G"));

TEST(KernelFixtureO3, InstructionSequenceAndOperands) {
  Module module = parse_ok(read_text_file(fixture_path("O3")));
  ASSERT_EQ(module.functions.size(), 1u);
  const Function &kernel = module.functions[0];
  std::vector<Instruction> instructions = instructions_of(kernel);
  EXPECT_EQ(names_of(instructions),
            (std::vector<std::string>{"ld.param.u64", "ld.param.u32", "mov.u32", "mov.u32",
                                      "mov.u32", "mad.lo.s32", "setp.ge.u32", "@%p1 bra",
                                      "cvta.to.global.u64", "mul.wide.u32", "add.s64",
                                      "ld.global.u32", "add.s32", "st.global.u32", "ret"}));
  ASSERT_EQ(instructions.size(), 15u);
  EXPECT_EQ(instructions[2].operands, (std::vector<Operand>{reg("%r3"), reg("%ctaid", 'x')}));
  EXPECT_EQ(instructions[3].operands, (std::vector<Operand>{reg("%r4"), reg("%ntid", 'x')}));
  EXPECT_EQ(instructions[4].operands, (std::vector<Operand>{reg("%r5"), reg("%tid", 'x')}));
  EXPECT_EQ(instructions[7].operands, (std::vector<Operand>{sym("$L__BB0_2")}));
  EXPECT_FALSE(instructions[7].guard->negated);
  EXPECT_EQ(instructions[9].operands, (std::vector<Operand>{reg("%rd3"), reg("%r1"), imm(4)}));
  EXPECT_EQ(instructions[12].operands, (std::vector<Operand>{reg("%r7"), reg("%r6"), imm(10)}));
  EXPECT_EQ(instructions[13].operands, (std::vector<Operand>{addr("%rd4"), reg("%r7")}));
  EXPECT_EQ(labels_of(kernel), (std::vector<std::string>{"$L__BB0_2"}));
  // The label sits right before the final `ret`.
  ASSERT_GE(kernel.body.size(), 2u);
  EXPECT_EQ(kernel.body[kernel.body.size() - 2].kind, Statement::Kind::Label);
  // Locations point at the source line of the instruction.
  std::string text = read_text_file(fixture_path("O3"));
  size_t first_load = text.find("ld.param.u64");
  ASSERT_NE(first_load, std::string::npos);
  int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + first_load, '\n'));
  EXPECT_EQ(instructions[0].location.line, line);
  EXPECT_EQ(instructions[0].location.column, 2); // after nvcc's tab
}

TEST(KernelFixtureO0, InstructionSequenceAndLabels) {
  Module module = parse_ok(read_text_file(fixture_path("O0")));
  ASSERT_EQ(module.functions.size(), 1u);
  const Function &kernel = module.functions[0];
  EXPECT_EQ(names_of(instructions_of(kernel)),
            (std::vector<std::string>{"ld.param.u64", "ld.param.u32", "mov.u32", "mov.u32",
                                      "mul.lo.s32", "mov.u32", "add.s32", "setp.lt.u32", "not.pred",
                                      "@%p2 bra", "bra.uni", "cvt.u64.u32", "shl.b64", "add.s64",
                                      "ld.u32", "add.s32", "st.u32", "bra.uni", "ret"}));
  EXPECT_EQ(labels_of(kernel), (std::vector<std::string>{"$L__BB0_1", "$L__BB0_2"}));
}

TEST(KernelFixtureG, DebugDataIsSkippedAndCodeMatchesO0) {
  std::string text = read_text_file(fixture_path("G"));
  ASSERT_NE(text.find(".section"), std::string::npos); // the fixture really carries debug data
  ASSERT_NE(text.find(".loc"), std::string::npos);
  Module debug = parse_ok(text);
  Module plain = parse_ok(read_text_file(fixture_path("O0")));
  EXPECT_NE(std::find(debug.targets.begin(), debug.targets.end(), "debug"), debug.targets.end());
  EXPECT_TRUE(debug.globals.empty());
  ASSERT_EQ(debug.functions.size(), 1u);
  ASSERT_EQ(plain.functions.size(), 1u);

  // The same code as without -G: no .loc and no debug section leaked into the statements.
  std::vector<Instruction> with_debug = instructions_of(debug.functions[0]);
  std::vector<Instruction> without = instructions_of(plain.functions[0]);
  for (Instruction &i : with_debug)
    i.location = {};
  for (Instruction &i : without)
    i.location = {};
  // Only the source lines tell them apart: -G gives every instruction one, -O0 none.
  // (-G declares the headers its debug types come from as well.)
  auto kernel_file = std::find_if(debug.files.begin(), debug.files.end(), [](const auto &file) {
    return file.second.ends_with("/src/kernel.cu");
  });
  ASSERT_NE(kernel_file, debug.files.end());
  for (Instruction &i : with_debug) {
    EXPECT_EQ(i.source.file, kernel_file->first) << print_instruction(i);
    EXPECT_NE(i.source.line, 0u) << print_instruction(i);
    i.source = {};
  }
  EXPECT_TRUE(plain.files.empty());
  EXPECT_EQ(with_debug, without);
  for (const Statement *statement : all_statements(debug.functions[0]))
    EXPECT_TRUE(statement->kind == Statement::Kind::Instruction ||
                statement->kind == Statement::Kind::Label ||
                statement->kind == Statement::Kind::Variable);
  std::vector<std::string> labels = labels_of(debug.functions[0]);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "$L__func_begin0"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "$L__func_end0"), labels.end());
}

// --- Richer nvcc output ----------------------------------------------------------------------

TEST(DeviceFeaturesSample, ParsesWithEveryFeatureItUses) {
  Module module = parse_ok(read_text_file(sample_path("device_features.ptx")));

  const Function *kernel = function_named(module, "_Z8featuresPfPKfi");
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(kernel->is_entry);
  EXPECT_EQ(kernel->params.size(), 3u);
  EXPECT_EQ(kernel->maxntid, (std::vector<uint32_t>{256, 1, 1}));
  EXPECT_EQ(kernel->minnctapersm, 2u);

  const Function *vprintf = function_named(module, "vprintf");
  ASSERT_NE(vprintf, nullptr);
  EXPECT_FALSE(vprintf->has_body);
  EXPECT_EQ(vprintf->linkage, "extern");
  EXPECT_EQ(vprintf->returns.size(), 1u);
  EXPECT_EQ(vprintf->params.size(), 2u);
  EXPECT_EQ(module.find_function("vprintf"), nullptr); // a prototype is no definition

  const Variable *table = global_named(module, "table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->space, "global");
  EXPECT_EQ(table->array_dims, (std::vector<int64_t>{16}));
  ASSERT_GE(table->initializer.size(), 5u);
  EXPECT_EQ(table->initializer[0], imm(1));
  EXPECT_EQ(table->initializer[4], imm(2));
  const Variable *coeffs = global_named(module, "coeffs");
  ASSERT_NE(coeffs, nullptr);
  EXPECT_EQ(coeffs->space, "const");
  const Variable *pointer = global_named(module, "counter_address");
  ASSERT_NE(pointer, nullptr);
  ASSERT_EQ(pointer->initializer.size(), 1u);
  EXPECT_EQ(pointer->initializer[0].name, "counter");
  EXPECT_TRUE(pointer->initializer[0].generic_address);
  const Variable *managed = global_named(module, "managed_value");
  ASSERT_NE(managed, nullptr);
  EXPECT_EQ(managed->attributes, (std::vector<std::string>{"managed"}));
  const Variable *dynamic = global_named(module, "dynamic_shared");
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->linkage, "extern");
  EXPECT_EQ(dynamic->space, "shared");
  EXPECT_EQ(dynamic->array_dims, (std::vector<int64_t>{-1}));
  const Variable *functions = global_named(module, "functions");
  ASSERT_NE(functions, nullptr);
  EXPECT_EQ(functions->initializer, (std::vector<Operand>{sym("_Z7add_onei"), sym("_Z5twicei")}));

  // What the kernel body holds: calls with their lists, a prototype for the indirect call,
  // a block-scoped shared array, the unroll pragma, a shuffle with a predicate pair, atomics.
  int calls = 0, prototypes = 0, pragmas = 0, shared_declarations = 0, pairs = 0, atomics = 0;
  for (const Statement *statement : all_statements(*kernel)) {
    if (statement->kind == Statement::Kind::CallPrototype)
      ++prototypes;
    if (statement->kind == Statement::Kind::Pragma &&
        statement->strings == std::vector<std::string>{"nounroll"})
      ++pragmas;
    if (statement->kind == Statement::Kind::Variable && statement->variable->space == "shared")
      ++shared_declarations;
    if (statement->kind != Statement::Kind::Instruction)
      continue;
    const Instruction &instruction = statement->instruction;
    if (instruction.opcode == Opcode::Atom)
      ++atomics;
    for (const Operand &operand : instruction.operands)
      if (!operand.pair->empty())
        ++pairs;
    if (instruction.opcode == Opcode::Call) {
      ++calls;
      bool has_argument_list = false;
      for (const Operand &operand : instruction.operands)
        if (operand.kind == Operand::Kind::Vector)
          has_argument_list = true;
      EXPECT_TRUE(has_argument_list) << print_instruction(instruction);
    }
  }
  EXPECT_GE(calls, 4);
  EXPECT_EQ(prototypes, 1);
  EXPECT_GE(pragmas, 1);
  EXPECT_EQ(shared_declarations, 1);
  EXPECT_GE(pairs, 1);
  EXPECT_GE(atomics, 1);
}

// --- Hand-written PTX with other forms -------------------------------------------------------

constexpr std::string_view kManyForms = R"(
.version 8.5
.target sm_90a, texmode_independent
.address_size 64
.pragma "nounroll";

.global .align 4 .u32 grid[2][3] = {{1, 2, 3}, {4, 5, -6}};
.const .align 16 .v4 .f32 constants = {0f3F800000, 1.5, -0f40000000, 0d3FF0000000000000};
.extern .global .b8 outside[];
.weak .shared .align 8 .b64 scratch;
.common .global .u32 shared_name;
.global .u64 addresses[2] = {grid+8, generic(scratch)};
.global .u8 a, b = 7, c[2];

.func (.param .b32 result, .param .align 8 .b8 pair[16]) add_pair(.param .b32 x, .reg .b32 y)
.noreturn
{
  .reg .b32 sum;
  add.s32 sum, y, 1;
  st.param.b32 [result], sum;
  ret;
}

.weak .func helper();

.visible .entry kernel(.param .u64 .ptr.global.align 16 data, .param .align 8 .b8 blob[24])
.maxntid 128, 2
.reqntid 64
.maxnreg 40
.explicitcluster
.reqnctapercluster 2, 1, 1
.maxclusterrank 8
.pragma "nounroll";
{
  .reg .pred %p<3>, done;
  .reg .v2 .u32 %pair;
  .local .align 4 .b8 depot[32];
  .shared .align 4 .f32 tile[64];
  .reg .b32 v1, v2;
  mov.u32 v1, 5;
  @!%p1 bra.uni $target;
  {
    .reg .b32 inner;
    .param .b32 arg;
    .param .b32 res;
    st.param.b32 [arg], inner;
    call.uni (res), add_pair, (arg, 7);
    call helper;
    call.uni helper, ();
  }
$target:
  table: .branchtargets $target, $done;
  brx.idx v2, table;
  targets: .calltargets add_pair, helper;
  proto: .callprototype (.param .b32 _) _ (.param .b32 _, .param .u64 _);
  call (res), %rd1, (v1), proto;
  call %rd1, targets;
$done:
  exit;
}

.alias other_helper, helper;
)";

TEST(ManyForms, ModuleScope) {
  Module module = parse_ok(kManyForms);
  EXPECT_EQ(module.version_major, 8u);
  EXPECT_EQ(module.version_minor, 5u);
  EXPECT_EQ(module.targets, (std::vector<std::string>{"sm_90a", "texmode_independent"}));
  EXPECT_EQ(module.pragmas, (std::vector<std::string>{"nounroll"}));
  EXPECT_EQ(module.aliases,
            (std::vector<std::pair<std::string, std::string>>{{"other_helper", "helper"}}));

  std::vector<std::string> names;
  for (const Variable &v : module.globals)
    names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"grid", "constants", "outside", "scratch",
                                             "shared_name", "addresses", "a", "b", "c"}));

  const Variable &grid = module.globals[0];
  EXPECT_EQ(grid.alignment, 4u);
  EXPECT_EQ(grid.array_dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(grid.initializer,
            (std::vector<Operand>{imm(1), imm(2), imm(3), imm(4), imm(5), imm(-6)}));

  const Variable &constants = module.globals[1];
  EXPECT_EQ(constants.space, "const");
  EXPECT_EQ(constants.vector, "v4");
  EXPECT_EQ(constants.type, "f32");
  EXPECT_EQ(constants.initializer,
            (std::vector<Operand>{fimm(0x3F800000, false), fimm(std::bit_cast<uint64_t>(1.5), true),
                                  fimm(0xC0000000, false), fimm(0x3FF0000000000000, true)}));

  EXPECT_EQ(module.globals[2].linkage, "extern");
  EXPECT_EQ(module.globals[2].array_dims, (std::vector<int64_t>{-1}));
  EXPECT_EQ(module.globals[3].linkage, "weak");
  EXPECT_EQ(module.globals[3].space, "shared");
  EXPECT_EQ(module.globals[4].linkage, "common");

  Operand generic_scratch = sym("scratch");
  generic_scratch.generic_address = true;
  EXPECT_EQ(module.globals[5].initializer, (std::vector<Operand>{sym("grid", 8), generic_scratch}));
  EXPECT_EQ(module.globals[6].type, "u8");
  EXPECT_EQ(module.globals[7].initializer, (std::vector<Operand>{imm(7)}));
  EXPECT_EQ(module.globals[8].array_dims, (std::vector<int64_t>{2}));
}

TEST(ManyForms, FunctionHeaders) {
  Module module = parse_ok(kManyForms);
  ASSERT_EQ(module.functions.size(), 3u);

  const Function &add_pair = module.functions[0];
  EXPECT_FALSE(add_pair.is_entry);
  EXPECT_TRUE(add_pair.noreturn);
  ASSERT_EQ(add_pair.returns.size(), 2u);
  EXPECT_EQ(add_pair.returns[1].alignment, 8u);
  EXPECT_EQ(add_pair.returns[1].array_dims, (std::vector<int64_t>{16}));
  ASSERT_EQ(add_pair.params.size(), 2u);
  EXPECT_EQ(add_pair.params[1].space, "reg");
  // `y` is a .reg parameter, `sum` a .reg variable: both are registers; `result` is not.
  std::vector<Instruction> body = instructions_of(add_pair);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0].operands, (std::vector<Operand>{reg("sum"), reg("y"), imm(1)}));
  EXPECT_EQ(body[1].operands, (std::vector<Operand>{addr("result"), reg("sum")}));

  const Function &helper = module.functions[1];
  EXPECT_EQ(helper.linkage, "weak");
  EXPECT_FALSE(helper.has_body);
  EXPECT_TRUE(helper.params.empty());

  const Function &kernel = module.functions[2];
  EXPECT_EQ(kernel.maxntid, (std::vector<uint32_t>{128, 2}));
  EXPECT_EQ(kernel.reqntid, (std::vector<uint32_t>{64}));
  EXPECT_EQ(kernel.maxnreg, 40u);
  EXPECT_TRUE(kernel.explicitcluster);
  EXPECT_EQ(kernel.reqnctapercluster, (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(kernel.maxclusterrank, 8u);
  EXPECT_EQ(kernel.pragmas, (std::vector<std::string>{"nounroll"}));
  ASSERT_EQ(kernel.params.size(), 2u);
  EXPECT_TRUE(kernel.params[0].ptr_attribute);
  EXPECT_EQ(kernel.params[0].ptr_space, "global");
  EXPECT_EQ(kernel.params[0].ptr_alignment, 16u);
  EXPECT_EQ(kernel.params[0].alignment, 0u);
  EXPECT_EQ(kernel.params[1].alignment, 8u);
  EXPECT_EQ(kernel.params[1].array_dims, (std::vector<int64_t>{24}));
}

TEST(ManyForms, KernelBody) {
  Module module = parse_ok(kManyForms);
  ASSERT_EQ(module.functions.size(), 3u);
  const Function &kernel = module.functions[2];

  std::vector<std::string> declared;
  for (const Statement &s : kernel.body)
    if (s.kind == Statement::Kind::Variable)
      declared.push_back(s.variable->space + " " + s.variable->name);
  EXPECT_EQ(declared, (std::vector<std::string>{"reg %p", "reg done", "reg %pair", "local depot",
                                                "shared tile", "reg v1", "reg v2"}));

  std::vector<Instruction> instructions = instructions_of(kernel);
  EXPECT_EQ(names_of(instructions),
            (std::vector<std::string>{"mov.u32", "@!%p1 bra.uni", "st.param.b32", "call.uni",
                                      "call", "call.uni", "brx.idx", "call", "call", "exit"}));
  ASSERT_EQ(instructions.size(), 10u);
  EXPECT_EQ(instructions[0].operands, (std::vector<Operand>{reg("v1"), imm(5)}));
  // Inside the block `inner` is a register, `arg` a parameter symbol.
  EXPECT_EQ(instructions[2].operands, (std::vector<Operand>{addr("arg"), reg("inner")}));
  EXPECT_EQ(instructions[3].operands,
            (std::vector<Operand>{vec({sym("res")}), sym("add_pair"), vec({sym("arg"), imm(7)})}));
  EXPECT_EQ(instructions[4].operands, (std::vector<Operand>{sym("helper")}));
  EXPECT_EQ(instructions[5].operands, (std::vector<Operand>{sym("helper"), vec({})}));
  EXPECT_EQ(instructions[6].operands, (std::vector<Operand>{reg("v2"), sym("table")}));
  EXPECT_EQ(instructions[7].operands,
            (std::vector<Operand>{vec({sym("res")}), reg("%rd1"), vec({reg("v1")}), sym("proto")}));
  EXPECT_EQ(instructions[8].operands, (std::vector<Operand>{reg("%rd1"), sym("targets")}));

  std::vector<const Statement *> statements = all_statements(kernel);
  auto find_kind = [&](Statement::Kind kind) -> const Statement * {
    for (const Statement *s : statements)
      if (s->kind == kind)
        return s;
    return nullptr;
  };
  const Statement *block = find_kind(Statement::Kind::Block);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->block.size(), 7u);
  const Statement *branch_targets = find_kind(Statement::Kind::BranchTargets);
  ASSERT_NE(branch_targets, nullptr);
  EXPECT_EQ(branch_targets->label->name, "table");
  EXPECT_EQ(*branch_targets->strings, (std::vector<std::string>{"$target", "$done"}));
  const Statement *call_targets = find_kind(Statement::Kind::CallTargets);
  ASSERT_NE(call_targets, nullptr);
  EXPECT_EQ(call_targets->label->name, "targets");
  EXPECT_EQ(*call_targets->strings, (std::vector<std::string>{"add_pair", "helper"}));
  const Statement *prototype = find_kind(Statement::Kind::CallPrototype);
  ASSERT_NE(prototype, nullptr);
  EXPECT_EQ(prototype->label->name, "proto");
  ASSERT_EQ(prototype->proto_returns->size(), 1u);
  EXPECT_EQ((*prototype->proto_returns)[0].name, "_");
  ASSERT_EQ(prototype->proto_params->size(), 2u);
  EXPECT_EQ((*prototype->proto_params)[1].type, "u64");
  EXPECT_EQ(labels_of(kernel), (std::vector<std::string>{"$target", "$done"}));
}

// --- Operand forms ---------------------------------------------------------------------------

struct OperandCase {
  std::string instruction;
  std::vector<Operand> operands;
};

class OperandForms : public ::testing::TestWithParam<OperandCase> {};

TEST_P(OperandForms, ParseToTheExpectedOperands) {
  Instruction instruction = parse_instruction_text(GetParam().instruction);
  EXPECT_EQ(instruction.operands, GetParam().operands) << GetParam().instruction;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, OperandForms,
    ::testing::Values(
        OperandCase{"mov.u32 %r1, %nctaid.z;", {reg("%r1"), reg("%nctaid", 'z')}},
        OperandCase{"mov.u32 %r1, %laneid;", {reg("%r1"), reg("%laneid")}},
        OperandCase{"mov.u64 %rd1, p;", {reg("%rd1"), sym("p")}},
        OperandCase{"add.s32 %r1, %r2, -1;", {reg("%r1"), reg("%r2"), imm(-1)}},
        OperandCase{"and.b32 %r1, %r2, 0x80000000;", {reg("%r1"), reg("%r2"), imm(0x80000000)}},
        OperandCase{"mov.b64 %rd1, 0xFFFFFFFFFFFFFFFF;", {reg("%rd1"), imm(-1)}},
        OperandCase{"mov.b64 %rd1, -9223372036854775808;", {reg("%rd1"), imm(INT64_MIN)}},
        OperandCase{"or.b32 %r1, %r2, 0b1010;", {reg("%r1"), reg("%r2"), imm(10)}},
        OperandCase{"or.b32 %r1, %r2, 017U;", {reg("%r1"), reg("%r2"), imm(15)}},
        OperandCase{"mov.f32 %f1, 0f3F800000;", {reg("%f1"), fimm(0x3F800000, false)}},
        OperandCase{"mov.f32 %f1, -0f3F800000;", {reg("%f1"), fimm(0xBF800000, false)}},
        OperandCase{"mov.f64 %fd1, 0dBFF0000000000000;",
                    {reg("%fd1"), fimm(0xBFF0000000000000, true)}},
        OperandCase{"mov.f64 %fd1, -2.5;",
                    {reg("%fd1"), fimm(std::bit_cast<uint64_t>(-2.5), true)}},
        OperandCase{"ld.u32 %r1, [%rd1];", {reg("%r1"), addr("%rd1")}},
        OperandCase{"ld.u32 %r1, [%rd1+8];", {reg("%r1"), addr("%rd1", 8)}},
        OperandCase{"ld.u32 %r1, [%rd1-8];", {reg("%r1"), addr("%rd1", -8)}},
        OperandCase{"ld.u32 %r1, [%rd1+-4];", {reg("%r1"), addr("%rd1", -4)}},
        OperandCase{"ld.u32 %r1, [p+0x10];", {reg("%r1"), addr("p", 16)}},
        OperandCase{"ld.u32 %r1, [4096];", {reg("%r1"), addr("", 4096)}},
        OperandCase{"tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [tex0, {%f5, %f6}];",
                    {vec({reg("%f1"), reg("%f2"), reg("%f3"), reg("%f4")}),
                     addr("tex0", 0, {vec({reg("%f5"), reg("%f6")})})}},
        OperandCase{"ld.global.v2.u32 {%r1, %r2}, [%rd1];",
                    {vec({reg("%r1"), reg("%r2")}), addr("%rd1")}},
        OperandCase{"mov.b64 {%r1, _}, %rd1;", {vec({reg("%r1"), sink()}), reg("%rd1")}},
        OperandCase{"atom.global.add.u32 _, [%rd1], 1;", {sink(), addr("%rd1"), imm(1)}},
        OperandCase{"setp.lt.and.s32 %p1, %r1, %r2, !%p3;",
                    {reg("%p1"), reg("%r1"), reg("%r2"), negated(reg("%p3"))}},
        OperandCase{"setp.lt.s32 %p1|%p2, %r1, 0;",
                    {with_pair(reg("%p1"), "%p2"), reg("%r1"), imm(0)}},
        OperandCase{"cp.async.ca.shared::cta.global [%r1], [%rd1], 16;",
                    {addr("%r1"), addr("%rd1"), imm(16)}},
        OperandCase{"bar.sync 0;", {imm(0)}}, OperandCase{"ret;", {}}));

TEST(Parser, InstructionNameSplitsIntoMnemonicAndModifiers) {
  Instruction load = parse_instruction_text("ld.global.L1::evict_last.v2.u32 {%r1, %r2}, [%rd1];");
  EXPECT_EQ(load.opcode, Opcode::Ld);
  EXPECT_EQ(load.modifiers, (std::vector<std::string>{"global", "L1::evict_last", "v2", "u32"}));
  Instruction copy = parse_instruction_text("cp.async.ca.shared::cta.global [%r1], [%rd1], 16;");
  EXPECT_EQ(copy.opcode, Opcode::Cp);
  EXPECT_EQ(copy.modifiers, (std::vector<std::string>{"async", "ca", "shared::cta", "global"}));
  Instruction guarded = parse_instruction_text("@!%p1 mad24.lo.s32 %r1, %r2, %r3, %r4;");
  EXPECT_EQ(guarded.opcode, Opcode::Mad24);
  ASSERT_TRUE(guarded.guard.has_value());
  EXPECT_EQ(guarded.guard->predicate, "%p1");
  EXPECT_TRUE(guarded.guard->negated);
}

TEST(Parser, PlainNamesAreRegistersOnlyWhereAnEnclosingRegDeclaresThem) {
  std::vector<Statement> body = parse_body(".reg .b32 r<4>;\n"
                                           "{ .reg .b32 x; mov.b32 x, r3; }\n"
                                           "mov.b32 r1, x;\n"
                                           "mov.b32 r4, r03;\n"
                                           ".reg .b32 q1<4>;\n"
                                           "mov.b32 q13, q14;\n");
  ASSERT_EQ(body.size(), 6u);
  ASSERT_EQ(body[1].kind, Statement::Kind::Block);
  EXPECT_EQ(body[1].block[1].instruction.operands, (std::vector<Operand>{reg("x"), reg("r3")}));
  // Outside the block `x` is not declared; r4 and r03 are no names %r<4> declares.
  EXPECT_EQ(body[2].instruction.operands, (std::vector<Operand>{reg("r1"), sym("x")}));
  EXPECT_EQ(body[3].instruction.operands, (std::vector<Operand>{sym("r4"), sym("r03")}));
  // A prefix may end in digits: q1<4> declares q10 .. q13.
  EXPECT_EQ(body[5].instruction.operands, (std::vector<Operand>{reg("q13"), sym("q14")}));
}

TEST(Parser, KeepsSourceLinesAndSkipsSectionsWithTheirData) {
  Module module =
      parse_ok(".version 9.0\n.target sm_75, debug\n.address_size 64\n"
               ".file 1 \"a.cu\", 1700000000, 120\n"
               ".entry k()\n{\n.loc 1 5 3, function_name $L__info_string0, inlined_at 1 8 4\n"
               "ret;\n}\n"
               ".section .debug_str\n{\n$L__info_string0:\n.b8 95\n.b32 4\n.b64 $L__func_begin0\n"
               ".b8 \"}{\"\n{ }\n}\n"
               "@@DWARF .byte 0x11\n"
               ".section .debug_loc { }\n");
  ASSERT_EQ(module.functions.size(), 1u);
  ASSERT_EQ(module.functions[0].body.size(), 1u);
  EXPECT_EQ(module.functions[0].body[0].instruction.opcode, Opcode::Ret);
  EXPECT_EQ(module.functions[0].body[0].instruction.source, (SourceLine{1, 5, 1, 8}));
  EXPECT_EQ(module.files, (std::vector<std::pair<uint32_t, std::string>>{{1, "a.cu"}}));
  EXPECT_TRUE(module.globals.empty());
}

// Each instruction takes the line of the last `.loc` before it in its function; the files come
// after the code, as nvcc writes them, and a file declared again takes its new name. A `.loc`
// of another form leaves the line as it was.
TEST(Parser, SourceLinesFollowTheLocBeforeEachInstruction) {
  Module module = parse_ok(".version 9.0\n.target sm_75\n.address_size 64\n"
                           ".entry a()\n{\nmov.u32 %r1, 1;\n.loc 2 7 1\nmov.u32 %r1, 2;\n"
                           ".loc 2 0 1\nmov.u32 %r1, 3;\n.loc x y\nmov.u32 %r1, 4;\n"
                           ".loc 2 9 1\n.loc 3 4 2\nret;\n}\n"
                           ".entry b()\n{\nret;\n}\n"
                           ".file 2 \"/src/old.cu\"\n.file 3 \"/src/b.cuh\"\n"
                           ".file 2 \"/src/a.cu\"\n.file \"nameless\"\n");
  ASSERT_EQ(module.functions.size(), 2u);
  std::vector<SourceLine> lines;
  for (const Instruction &instruction : instructions_of(module.functions[0]))
    lines.push_back(instruction.source);
  EXPECT_EQ(lines, (std::vector<SourceLine>{{}, {2, 7}, {2, 0}, {2, 0}, {3, 4}}));
  EXPECT_EQ(instructions_of(module.functions[1])[0].source, SourceLine{});
  EXPECT_EQ(module.files,
            (std::vector<std::pair<uint32_t, std::string>>{{2, "/src/a.cu"}, {3, "/src/b.cuh"}}));
}

TEST(Parser, DefaultsWhenDirectivesAreAbsent) {
  Module module = parse_ok("");
  EXPECT_EQ(module.address_size, 64u);
  EXPECT_TRUE(module.functions.empty());
  Module prototype = parse_ok(".version 9.0\n.entry k;\n");
  ASSERT_EQ(prototype.functions.size(), 1u);
  EXPECT_FALSE(prototype.functions[0].has_body);
  EXPECT_TRUE(prototype.functions[0].params.empty());
}

// --- Malformed input -------------------------------------------------------------------------

struct MalformedCase {
  std::string text;
  int line;
  int column; // 0: not checked
  std::string message_part;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, GivesAnErrorAtTheRightPlace) {
  const MalformedCase &c = GetParam();
  ParseError error = parse_error(c.text);
  EXPECT_EQ(error.location.line, c.line) << error.message;
  if (c.column) {
    EXPECT_EQ(error.location.column, c.column) << error.message;
  }
  std::string prefix = "line " + std::to_string(error.location.line) + ", column " +
                       std::to_string(error.location.column) + ": ";
  EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

// The kernel body starts on line 6 of kernel_with_body().
INSTANTIATE_TEST_SUITE_P(
    Parser, Malformed,
    ::testing::Values(
        MalformedCase{kernel_with_body("  ret;\n  frobnicate.u32 %r1, 2;"), 7, 3,
                      "unknown instruction 'frobnicate'"},
        MalformedCase{kernel_with_body("  mov.u32 %r1, 2\n  ret;"), 7, 3, "expected ';'"},
        MalformedCase{kernel_with_body("  add.s32 %r1, %r2,;"), 6, 20, "expected an operand"},
        MalformedCase{kernel_with_body("  ld.u32 %r1, [%rd1+];"), 6, 21,
                      "expected an integer offset"},
        MalformedCase{kernel_with_body("  ld.u32 %r1, [%rd1;"), 6, 20, "to close the address"},
        MalformedCase{kernel_with_body("  ld.u32 %r1, [+4];"), 6, 16, "inside '[ ]'"},
        MalformedCase{kernel_with_body("  mov.b64 %rd1, {%r1, {%r2}};"), 6, 23,
                      "expected an operand"},
        MalformedCase{kernel_with_body("  add.s32 (%r1), %r2, 1;"), 6, 12, "expected a number"},
        MalformedCase{kernel_with_body("  tex.1d.v4.f32.s32 {%f1}, [t, [u]];"), 6, 32,
                      "expected an operand"},
        MalformedCase{kernel_with_body("  @5 bra L;"), 6, 4, "predicate after '@'"},
        MalformedCase{kernel_with_body("  mov.u32 %r1, -%r2;"), 6, 17, "expected a number"},
        MalformedCase{kernel_with_body("  .reg .b32 %r<>;"), 6, 16, "register count"},
        MalformedCase{kernel_with_body("  .reg %r1;"), 6, 8, "a type"},
        MalformedCase{kernel_with_body("  .reg .b32 .u32 %r1;"), 6, 13, "more than one type"},
        MalformedCase{kernel_with_body("  .reg .b32 x = 5;"), 6, 15, "initializer"},
        MalformedCase{kernel_with_body("  .local .b8 d<2>;"), 6, 14, "only .reg"},
        MalformedCase{kernel_with_body("  .local .align 3 .b8 d[4];"), 6, 17, "power of two"},
        MalformedCase{kernel_with_body("  .maxnreg 4\n  ret;"), 6, 3, "in a function body"},
        MalformedCase{kernel_with_body("  .branchtargets a, b;"), 6, 3, "needs a label"},
        MalformedCase{kernel_with_body("  t: .callprototype _ .param .b32 _;"), 6, 23, "'('"},
        MalformedCase{kernel_with_body("  ret;\n  }"), 8, 1, "module scope"},
        MalformedCase{kernel_with_body(std::string(300, '{') + std::string(300, '}')), 6, 0,
                      "nest too deeply"},
        MalformedCase{".version 9.0\n.entry k()\n{\n  ret;\n", 5, 1, "missing '}'"},
        MalformedCase{".version 9.0\n.entry k(.reg .u32 a)\n{ ret; }\n", 2, 10,
                      ".param declaration"},
        MalformedCase{".version 9.0\n.entry k() .noreturn { ret; }\n", 2, 12,
                      ".noreturn applies to .func"},
        MalformedCase{".version 9.0\n.entry k() .maxntid { ret; }\n", 2, 21, "a size"},
        MalformedCase{".version 9.0\n.entry k() .maxntid 1,2,3,4 { ret; }\n", 2, 26, "'{' or ';'"},
        MalformedCase{".version 9.0\n.entry k() ret;\n", 2, 12, "'{' or ';'"},
        MalformedCase{".version 9.0\n.func (.param .b32 r) { ret; }\n", 2, 23, "a function name"},
        MalformedCase{".version 9.0\n.common .func f();\n", 2, 9, ".common applies to variables"},
        MalformedCase{".version nine\n", 1, 10, "a version"},
        MalformedCase{".version 9\n", 1, 10, "a version"},
        MalformedCase{".version 9.0\n.address_size 48\n", 2, 15, "32 or 64"},
        MalformedCase{".version 9.0\n.target\n.address_size 64\n", 3, 1, "a target name"},
        MalformedCase{".version 9.0\n.frobnicate 1;\n", 2, 1, "unknown module-scope directive"},
        MalformedCase{".version 9.0\n.visible .version 9.0\n", 2, 10, "after .visible"},
        MalformedCase{".version 9.0\nret;\n", 2, 1, "a directive at module scope"},
        MalformedCase{".version 9.0\n.global .u32 x = ;\n", 2, 18, "initializer value"},
        MalformedCase{".version 9.0\n.global .u32 x[2] = {1, 2;\n", 2, 26, "close the initializer"},
        MalformedCase{".version 9.0\n.global .u32 x[][];\n", 2, 14, "first array dimension"},
        MalformedCase{".version 9.0\n.global .u32 x[99999999999999999999];\n", 2, 16, "64 bits"},
        MalformedCase{".version 9.0\n.global .u32 x = " + std::string(100, '{') + "1" +
                          std::string(100, '}') + ";\n",
                      2, 0, "nest too deeply"},
        MalformedCase{".version 9.0\n.global .attribute(.unified(1, 2)) .u32 x;\n", 2, 20,
                      "not supported"},
        MalformedCase{".version 9.0\n.alias a b;\n", 2, 10, "','"},
        MalformedCase{".version 9.0\n.pragma nounroll;\n", 2, 9, "pragma string"},
        MalformedCase{".version 9.0\n.section .debug_info\n{\n.b8 1\n", 2, 1,
                      "unterminated .section"},
        MalformedCase{".version 9.0\n.entry k()\n{\n  ld.u32 %r1, [%rd1+0x];\n}\n", 4, 21,
                      "no digits"}));

// --- Input it must survive -------------------------------------------------------------------

// Parsing `text` returns (it does not crash, hang or throw), and any error is well formed.
void expect_clean_result(const std::string &text, int line_count) {
  auto result = parse_module(text);
  if (auto *error = std::get_if<ParseError>(&result)) {
    ASSERT_EQ(error->message.rfind("line ", 0), 0u) << error->message;
    ASSERT_GE(error->location.line, 1);
    ASSERT_LE(error->location.line, line_count + 1);
    ASSERT_GE(error->location.column, 1);
  }
}

int count_lines(const std::string &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(Robustness, TruncationsOfTheKernelFixturesFailWhileIncomplete) {
  for (const char *variant : {"O3", "O0", "G"}) {
    std::string text = read_text_file(fixture_path(variant));
    ASSERT_FALSE(text.empty());
    int lines = count_lines(text);
    // A cut between `.visible` and the kernel's closing '}' leaves the kernel incomplete, and
    // one inside a `.section { ... }` (-G) leaves debug data unterminated: both must be errors.
    // Cuts elsewhere may parse or fail, but cleanly.
    size_t kernel_start = text.find(".visible");
    size_t sections_start = text.find(".section");
    size_t kernel_end =
        sections_start == std::string::npos ? text.rfind('}') : text.rfind('}', sections_start);
    ASSERT_NE(kernel_start, std::string::npos);
    ASSERT_NE(kernel_end, std::string::npos);
    std::vector<std::pair<size_t, size_t>> sections; // .section position, its closing '}'
    for (size_t at = sections_start; at != std::string::npos; at = text.find(".section", at + 1)) {
      size_t close = text.find('{', at);
      for (int depth = 0; close != std::string::npos; ++close) {
        if (text[close] == '{')
          ++depth;
        if (text[close] == '}' && --depth == 0)
          break;
      }
      ASSERT_NE(close, std::string::npos);
      sections.emplace_back(at, close);
    }
    auto must_fail = [&](size_t length) {
      if (length > kernel_start && length <= kernel_end)
        return true;
      for (auto [open, close] : sections)
        if (length > open && length <= close)
          return true;
      return false;
    };
    // Every cut through the kernel; a stride through the long debug sections keeps this fast.
    for (size_t length = 0; length <= text.size();
         length += length < kernel_end + 64 || length + 64 > text.size() ? 1 : 7) {
      std::string prefix = text.substr(0, length);
      if (must_fail(length)) {
        auto result = parse_module(prefix);
        ASSERT_TRUE(std::holds_alternative<ParseError>(result))
            << variant << " cut at " << length << " parsed:\n"
            << prefix;
        ASSERT_EQ(std::get<ParseError>(result).message.rfind("line ", 0), 0u);
      } else {
        expect_clean_result(prefix, lines);
      }
      if (HasFatalFailure())
        return;
    }
  }
}

TEST(Robustness, DeepNestingOfEveryBracketIsAnErrorNotAStackOverflow) {
  const size_t depth = 100000;
  auto repeat = [&](std::string_view piece) {
    std::string out;
    for (size_t i = 0; i < depth; ++i)
      out += piece;
    return out;
  };
  for (const std::string &text :
       {kernel_with_body(repeat("{")), kernel_with_body("mov.b64 %rd1, " + repeat("{")),
        kernel_with_body("tex.1d.v4.f32.s32 %r1, " + repeat("[t, ")),
        kernel_with_body("call f, " + repeat("(")),
        std::string(".global .u32 x = ") + repeat("{")}) {
    auto result = parse_module(text);
    ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << text.substr(0, 80);
    EXPECT_EQ(std::get<ParseError>(result).message.rfind("line ", 0), 0u);
  }
}

TEST(Robustness, RandomMutationsOfRealPtxFailCleanly) {
  std::vector<std::string> sources = {read_text_file(fixture_path("O3")),
                                      read_text_file(sample_path("device_features.ptx")),
                                      std::string(kManyForms)};
  const std::string alphabet = "{}[]()<>;:,.@!|+-_=%$\"/*\n\t 0123456789abcdefxXUL";
  std::mt19937 random(12345);
  for (const std::string &source : sources) {
    for (int round = 0; round < 400; ++round) {
      std::string text = source;
      int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = random() % text.size();
        switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          text.erase(at, 1 + random() % 16);
          break;
        default:
          text[at] = static_cast<char>(random() % 256);
          break;
        }
      }
      expect_clean_result(text, count_lines(text));
      if (HasFatalFailure())
        return;
    }
  }
}

} // namespace
} // namespace ptx
