// The two engines against each other: generated kernels (straight-line and branchy integer and
// floating-point code, conversions and special functions, warp-wide operations, atomics and
// calls of a function, lanes that part in branches and loops of different lengths, shared
// memory across a barrier, accesses that fault) run on the interpreter and on the compiler, which must
// leave the same registers (every register is stored at the end), the same memory and the same
// fault. CTest runs a bounded number of seeds; ENGINE_DIFFERENTIAL_SEEDS=N runs N more in the
// LongRun test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

constexpr uint32_t kThreads = 64; // two warps of one block
constexpr uint32_t kInputWords = kThreads * 8;
constexpr uint32_t kOutputWords = kThreads * 32; // 128 bytes of registers a thread

// A random kernel over registers %r0-%r7 (b32), %rd4-%rd7 (b64), %f0-%f3 (f32), %fd0-%fd1
// (f64) and %p0-%p3, each thread's registers loaded from `in` and all stored to `out`.
class Generator {
public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  std::string kernel() {
    std::string text = ".version 9.0\n.target sm_75\n.address_size 64\n"
                       // A function the kernel calls, which parts the lanes it runs.
                       ".func (.param .b32 result) step(.param .b32 x)\n{\n"
                       "  .reg .pred %q;\n  .reg .b32 %s<3>;\n  ld.param.b32 %s0, [x];\n"
                       "  and.b32 %s1, %s0, 1;\n  setp.eq.u32 %q, %s1, 0;\n"
                       "  @%q bra EVEN;\n  mad.lo.u32 %s0, %s0, 3, 1;\n  bra DONE;\n"
                       "EVEN:\n  shr.u32 %s0, %s0, 1;\nDONE:\n  st.param.b32 [result], %s0;\n"
                       "  ret;\n}\n"
                       ".visible .entry t(.param .u64 out, .param .u64 in)\n{\n"
                       "  .reg .pred %p<4>;\n  .reg .b32 %r<16>;\n  .reg .b64 %rd<12>;\n"
                       "  .reg .f32 %f<4>;\n  .reg .f64 %fd<2>;\n"
                       "  .shared .align 4 .b8 buf[256];\n"
                       "  ld.param.u64 %rd0, [out];\n  ld.param.u64 %rd1, [in];\n"
                       "  mov.u32 %r8, %tid.x;\n"
                       "  mul.wide.u32 %rd2, %r8, 32;\n  add.u64 %rd2, %rd1, %rd2;\n";
    for (int k = 0; k < 8; ++k)
      text +=
          "  ld.global.u32 %r" + std::to_string(k) + ", [%rd2+" + std::to_string(4 * k) + "];\n";
    text += "  ld.global.u64 %rd4, [%rd2];\n  ld.global.u64 %rd5, [%rd2+8];\n"
            "  ld.global.u64 %rd6, [%rd2+16];\n  ld.global.u64 %rd7, [%rd2+24];\n"
            "  mov.b32 %f0, %r4;\n  mov.b32 %f1, %r5;\n  mov.b32 %f2, %r6;\n  mov.b32 %f3, %r7;\n"
            "  mov.b64 %fd0, %rd5;\n  mov.b64 %fd1, %rd6;\n"
            "  setp.lt.u32 %p0, %r8, 17;\n  setp.ne.u32 %p1, %r1, 0;\n"
            "  and.b32 %r9, %r8, 1;\n  setp.eq.u32 %p2, %r9, 0;\n  setp.gt.s32 %p3, %r2, 0;\n";
    const int statements = 6 + pick(18);
    for (int s = 0; s < statements; ++s)
      text += statement(2);
    // Every register out, so that any difference shows.
    text += "  mul.wide.u32 %rd3, %r8, 128;\n  add.u64 %rd3, %rd0, %rd3;\n";
    for (int k = 0; k < 8; ++k)
      text +=
          "  st.global.u32 [%rd3+" + std::to_string(4 * k) + "], %r" + std::to_string(k) + ";\n";
    for (int k = 4; k < 8; ++k)
      text += "  st.global.u64 [%rd3+" + std::to_string(32 + 8 * (k - 4)) + "], %rd" +
              std::to_string(k) + ";\n";
    for (int k = 0; k < 4; ++k)
      text += "  st.global.f32 [%rd3+" + std::to_string(64 + 4 * k) + "], %f" + std::to_string(k) +
              ";\n";
    text += "  st.global.f64 [%rd3+80], %fd0;\n  st.global.f64 [%rd3+88], %fd1;\n";
    for (int k = 0; k < 4; ++k)
      text += "  selp.u32 %r10, 1, 0, %p" + std::to_string(k) + ";\n  st.global.u32 [%rd3+" +
              std::to_string(96 + 4 * k) + "], %r10;\n";
    text += "  ret;\n}\n";
    return text;
  }

private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  template <size_t N> const char *one_of(const char *const (&options)[N]) {
    return options[pick(static_cast<int>(N))];
  }
  std::string r() { return "%r" + std::to_string(pick(8)); }
  std::string rd() { return "%rd" + std::to_string(4 + pick(4)); }
  std::string f() { return "%f" + std::to_string(pick(4)); }
  std::string fd() { return "%fd" + std::to_string(pick(2)); }
  std::string p() { return "%p" + std::to_string(pick(4)); }
  std::string label() { return "L" + std::to_string(labels_++); }
  std::string r_or_immediate() { return pick(4) == 0 ? std::to_string(pick(70) - 35) : r(); }
  std::string guard() {
    return pick(5) == 0 ? std::string("@") + (pick(2) ? "!" : "") + p() + " " : std::string();
  }

  std::string statement(int depth) {
    const int kind = pick(depth > 0 ? 21 : 17);
    if (kind < 5)
      return integer();
    if (kind < 8)
      return floating();
    if (kind < 10)
      return compare();
    if (kind == 10)
      return wide();
    if (kind == 11)
      return depth == 2 && pick(3) == 0 ? shared_exchange() : memory();
    if (kind == 12)
      return special();
    if (kind == 13)
      return warp();
    if (kind == 14)
      return atomic();
    if (kind == 15)
      return call();
    if (kind == 16)
      return conversion();
    if (kind < 19)
      return branch(depth);
    return loop(depth);
  }

  // Special functions, min and max, and rounding modes other than to nearest.
  std::string special() {
    static const char *const f32_ops[] = {
        "sqrt.rn.f32",        "sqrt.approx.f32",   "sqrt.rz.ftz.f32", "rcp.rn.f32",
        "rcp.approx.ftz.f32", "rsqrt.approx.f32",  "ex2.approx.f32",  "lg2.approx.ftz.f32",
        "sin.approx.f32",     "cos.approx.f32",    "tanh.approx.f32", "abs.ftz.f32"};
    static const char *const binary_ops[] = {"min.f32",    "max.ftz.f32", "add.rz.f32",
                                             "mul.rm.f32", "div.rp.f32",  "div.approx.f32",
                                             "div.full.f32"};
    switch (pick(4)) {
    case 0:
      return "  " + guard() + one_of(f32_ops) + " " + f() + ", " + f() + ";\n";
    case 1:
      return "  " + guard() + one_of(binary_ops) + " " + f() + ", " + f() + ", " + f() + ";\n";
    case 2:
      return "  " + guard() + (pick(2) ? "sqrt.rn.f64 " : "rcp.rn.f64 ") + fd() + ", " + fd() +
             ";\n";
    default:
      if (pick(2))
        return "  " + guard() + "min.f64 " + fd() + ", " + fd() + ", " + fd() + ";\n";
      return "  " + guard() + "fma.rz.f64 " + fd() + ", " + fd() + ", " + fd() + ", " + fd() +
             ";\n";
    }
  }

  // Conversions between integers and floats and between float types, in every rounding mode.
  std::string conversion() {
    static const char *const to_int[] = {"cvt.rzi.s32.f32", "cvt.rni.u32.f32", "cvt.rmi.s32.f32",
                                         "cvt.rpi.s32.f32", "cvt.rzi.ftz.sat.s32.f32"};
    static const char *const to_float[] = {"cvt.rn.f32.s32", "cvt.rz.f32.u32", "cvt.rm.f32.s32",
                                           "cvt.rp.f32.u32"};
    switch (pick(5)) {
    case 0:
      return "  " + guard() + one_of(to_int) + " " + r() + ", " + f() + ";\n";
    case 1:
      return "  " + guard() + one_of(to_float) + " " + f() + ", " + r() + ";\n";
    case 2:
      return "  " + guard() + (pick(2) ? "cvt.rn.f32.f64 " : "cvt.rz.ftz.f32.f64 ") + f() + ", " +
             fd() + ";\n";
    case 3:
      if (pick(2))
        return "  " + guard() + "cvt.f64.f32 " + fd() + ", " + f() + ";\n";
      return "  " + guard() + "cvt.rn.f64.s32 " + fd() + ", " + r() + ";\n";
    default:
      return "  " + guard() + (pick(2) ? "cvt.rni.f32.f32 " : "cvt.rzi.sat.f32.f32 ") + f() +
             ", " + f() + ";\n";
    }
  }

  // Warp-wide operations over the lanes that run them together (activemask), also in branches
  // and loops where the warp has parted.
  std::string warp() {
    std::string text = "  activemask.b32 %r12;\n";
    static const char *const shuffles[] = {"up", "down", "bfly", "idx"};
    switch (pick(4)) {
    case 0:
      return text + "  shfl.sync." + one_of(shuffles) + ".b32 " + r() + "|" + p() + ", " + r() +
             ", " + std::to_string(pick(32)) + ", " + (pick(2) ? "31" : "0") + ", %r12;\n";
    case 1:
      return text + "  vote.sync.ballot.b32 " + r() + ", " + (pick(2) ? "!" : "") + p() +
             ", %r12;\n";
    case 2:
      return text + "  vote.sync." + (pick(2) ? "any" : "all") + ".pred " + p() + ", " + p() +
             ", %r12;\n";
    default:
      return text + "  match.any.sync.b32 " + r() + ", " + r() + ", %r12;\n";
    }
  }

  // Atomics and reductions on words of `in` and of shared memory that the lanes share.
  std::string atomic() {
    static const char *const ops[] = {"add.u32", "min.s32", "max.u32", "exch.b32",
                                      "and.b32", "or.b32",  "xor.b32", "inc.u32"};
    std::string text = "  and.b32 %r11, " + r() + ", 15;\n";
    if (pick(2)) {
      text += "  mul.wide.u32 %rd8, %r11, 4;\n  add.u64 %rd8, %rd1, %rd8;\n";
      if (pick(4) == 0)
        return text + "  " + guard() + "red.global.add.u32 [%rd8], " + r() + ";\n";
      if (pick(4) == 0)
        return text + "  " + guard() + "atom.global.cas.b32 " + r() + ", [%rd8], " + r() + ", " +
               r() + ";\n";
      return text + "  " + guard() + "atom.global." + one_of(ops) + " " + r() + ", [%rd8], " +
             r() + ";\n";
    }
    text += "  mov.u32 %r12, buf;\n  shl.b32 %r11, %r11, 2;\n  add.u32 %r11, %r12, %r11;\n";
    return text + "  " + guard() + "atom.shared." + one_of(ops) + " " + r() + ", [%r11], " + r() +
           ";\n";
  }

  // A call of `step` (by the lanes of a branch or a loop, when the statement is in one).
  std::string call() {
    return "  {\n  .param .b32 x;\n  .param .b32 result;\n  st.param.b32 [x], " + r() +
           ";\n  call (result), step, (x);\n  ld.param.b32 " + r() + ", [result];\n  }\n";
  }

  std::string integer() {
    static const char *const ops[] = {"add",     "sub",     "mul.lo", "mul.hi", "mad.lo", "div",
                                      "rem",     "min",     "max",    "and",    "or",     "xor",
                                      "shl",     "shr",     "not",    "neg",    "abs",    "cnot",
                                      "add.sat", "sub.sat", "popc",   "clz",    "brev"};
    const std::string op = one_of(ops);
    const bool bits =
        op == "and" || op == "or" || op == "xor" || op == "shl" || op == "not" || op == "cnot";
    const bool signed_only = op == "neg" || op == "abs" || op == "add.sat" || op == "sub.sat";
    const std::string type = bits ? "b32" : signed_only ? "s32" : pick(2) ? "u32" : "s32";
    const std::string shr_type = op == "shr" ? (pick(2) ? "u32" : "s32") : type;
    std::string line = "  " + guard() + op + "." + (op == "shr" ? shr_type : type) + " " + r();
    if (op == "not" || op == "neg" || op == "abs" || op == "cnot")
      return line + ", " + r() + ";\n";
    if (op == "popc" || op == "clz" || op == "brev")
      return "  " + guard() + op + ".b32 " + r() + ", " + r() + ";\n";
    line += ", " + r() + ", " + r_or_immediate();
    if (op == "mad.lo")
      line += ", " + r();
    return line + ";\n";
  }

  std::string wide() {
    switch (pick(5)) {
    case 0:
      return "  " + guard() + std::string("mul.wide.") + (pick(2) ? "u32 " : "s32 ") + rd() + ", " +
             r() + ", " + r() + ";\n";
    case 1:
      return "  " + guard() + "add.u64 " + rd() + ", " + rd() + ", " + rd() + ";\n";
    case 2:
      return "  " + guard() + std::string("cvt.") + (pick(2) ? "u64.u32 " : "s64.s32 ") + rd() +
             ", " + r() + ";\n";
    case 3:
      return "  " + guard() + "cvt.u32.u64 " + r() + ", " + rd() + ";\n";
    default:
      return "  " + guard() + std::string("cvt.sat.") + (pick(2) ? "s8.s32 " : "u16.s32 ") + r() +
             ", " + r() + ";\n";
    }
  }

  std::string floating() {
    static const char *const ops[] = {"add", "sub", "mul", "fma", "div", "neg", "abs"};
    const std::string op = one_of(ops);
    const bool f64 = pick(4) == 0;
    auto reg = [&] { return f64 ? fd() : f(); };
    std::string modifiers;
    if (op == "div")
      modifiers = ".rn";
    else if (op == "fma")
      modifiers = ".rn";
    else if (op != "neg" && op != "abs" && pick(3) == 0)
      modifiers = ".rn";
    if (!f64 && pick(3) == 0)
      modifiers += ".ftz";
    if (!f64 && op != "div" && op != "neg" && op != "abs" && pick(4) == 0)
      modifiers += ".sat";
    std::string line = "  " + guard() + op + modifiers + (f64 ? ".f64 " : ".f32 ") + reg();
    if (op == "neg" || op == "abs")
      return line + ", " + reg() + ";\n";
    line += ", " + reg() + ", " + reg();
    if (op == "fma")
      line += ", " + reg();
    return line + ";\n";
  }

  std::string compare() {
    if (pick(2)) {
      static const char *const cmps[] = {"eq", "ne", "lt", "le", "gt", "ge"};
      static const char *const types[] = {"u32", "s32", "b32"};
      std::string type = one_of(types);
      std::string cmp = one_of(cmps);
      if (type == "b32")
        cmp = pick(2) ? "eq" : "ne";
      std::string line = "  setp." + cmp + "." + type;
      if (pick(3) == 0)
        return "  setp." + cmp + (pick(2) ? ".and." : ".xor.") + type + " " + p() + "|" + p() +
               ", " + r() + ", " + r() + ", " + (pick(2) ? "!" : "") + p() + ";\n";
      if (pick(4) == 0)
        return "  selp.b32 " + r() + ", " + r() + ", " + r_or_immediate() + ", " + p() + ";\n";
      return line + " " + p() + ", " + r() + ", " + r_or_immediate() + ";\n";
    }
    static const char *const cmps[] = {"eq",  "ne",  "lt",  "le",  "gt",  "ge",  "equ",
                                       "neu", "ltu", "leu", "gtu", "geu", "num", "nan"};
    const bool f64 = pick(4) == 0;
    return std::string("  setp.") + one_of(cmps) +
           (f64       ? ".f64 "
            : pick(2) ? ".ftz.f32 "
                      : ".f32 ") +
           p() + ", " + (f64 ? fd() : f()) + ", " + (f64 ? fd() : f()) + ";\n";
  }

  // Loads and stores of `in`, at addresses that may lie outside it (a fault on both engines).
  std::string memory() {
    const bool wild = pick(12) == 0;
    std::string text = "  and.b32 %r11, " + r() + ", " + (wild ? "1023" : "255") + ";\n" +
                       "  mul.wide.u32 %rd8, %r11, 4;\n  add.u64 %rd8, %rd1, %rd8;\n";
    if (pick(2))
      return text + "  " + guard() + "ld.global.u32 " + r() + ", [%rd8];\n";
    if (pick(2))
      return text + "  " + guard() + "ld.u32 " + r() + ", [%rd8];\n";
    return text + "  " + guard() + "st.global.u32 [%rd8], " + r() + ";\n";
  }

  // Each thread's value through shared memory to its neighbour, across a barrier.
  std::string shared_exchange() {
    return "  mov.u32 %r12, buf;\n  shl.b32 %r13, %r8, 2;\n  add.u32 %r13, %r12, %r13;\n"
           "  st.shared.u32 [%r13], " +
           r() +
           ";\n  bar.sync 0;\n"
           "  add.u32 %r14, %r8, 1;\n  and.b32 %r14, %r14, 63;\n  shl.b32 %r14, %r14, 2;\n"
           "  add.u32 %r14, %r12, %r14;\n  ld.shared.u32 " +
           r() + ", [%r14];\n  bar.sync 0;\n";
  }

  std::string branch(int depth) {
    const std::string skip = label();
    std::string text = "  @" + std::string(pick(2) ? "!" : "") + p() + " bra " + skip + ";\n";
    const int inner = 1 + pick(4);
    for (int s = 0; s < inner; ++s)
      text += statement(depth - 1);
    return text + skip + ":\n";
  }

  // A loop whose trip count (0 to 3) differs from lane to lane; each depth has its counter.
  std::string loop(int depth) {
    const std::string top = label(), done = label();
    const std::string counter = depth == 2 ? "%r15" : "%r9";
    std::string text = "  and.b32 " + counter + ", " + r() + ", 3;\n" + top + ":\n" +
                       "  setp.eq.u32 %p3, " + counter + ", 0;\n  @%p3 bra " + done + ";\n";
    const int inner = 1 + pick(3);
    for (int s = 0; s < inner; ++s)
      text += statement(depth - 1);
    return text + "  sub.u32 " + counter + ", " + counter + ", 1;\n  bra " + top + ";\n" + done +
           ":\n";
  }

  std::mt19937 random_;
  int labels_ = 0;
};

struct Outcome {
  std::vector<uint32_t> out, in;
  std::optional<exec::Fault> fault;
  std::string note; // what the executor said (a kernel left to the interpreter)
};

std::string *current_note = nullptr;

Outcome run(const exec::Kernel &kernel, exec::EngineChoice engine, exec::DeviceMemory &memory,
            uint32_t *out, uint32_t *in, const std::vector<uint32_t> &input) {
  std::memset(out, 0, kOutputWords * sizeof(uint32_t));
  std::memcpy(in, input.data(), kInputWords * sizeof(uint32_t));
  Outcome outcome;
  current_note = &outcome.note;
  exec::LaunchOptions options{.workers = 1};
  options.engine = engine;
  options.note = [](const std::string &line) { *current_note = line; };
  uint64_t params[2] = {reinterpret_cast<uintptr_t>(out), reinterpret_cast<uintptr_t>(in)};
  exec::LaunchShape shape;
  shape.block.x = kThreads;
  outcome.fault = exec::run_kernel(kernel, shape, params, memory, options);
  outcome.out.assign(out, out + kOutputWords);
  outcome.in.assign(in, in + kInputWords);
  return outcome;
}

// Runs `text` (a kernel t(out, in)) on both engines, with input from `seed`, and compares
// what they leave.
void compare_kernel(const std::string &text, uint32_t seed) {
  exec::Kernel kernel = exec_test::decode_ok(text);
  ASSERT_TRUE(kernel.program);
  std::mt19937 random(seed ^ 0x9e3779b9u);
  std::vector<uint32_t> input(kInputWords);
  for (uint32_t &word : input) {
    // Small numbers, edge values and float bit patterns (NaNs, infinities, subnormals, zeros).
    static const uint32_t specials[] = {0,           1,           0xffffffffu, 0x80000000u,
                                        0x7fffffffu, 0x7f800000u, 0xff800000u, 0x7fc00001u,
                                        0x00000001u, 0x80000000u, 0x3f800000u, 0x00400000u};
    const uint32_t choice = random() % 4;
    word = choice == 0   ? specials[random() % std::size(specials)]
           : choice == 1 ? random() % 64
                         : random();
  }
  exec::DeviceMemory memory;
  auto *out = static_cast<uint32_t *>(memory.allocate(kOutputWords * sizeof(uint32_t)));
  auto *in = static_cast<uint32_t *>(memory.allocate(kInputWords * sizeof(uint32_t)));
  ASSERT_TRUE(out && in);
  const Outcome interpreted = run(kernel, exec::EngineChoice::Interpreter, memory, out, in, input);
  const Outcome compiled = run(kernel, exec::EngineChoice::Compiler, memory, out, in, input);
  // Every form the generator writes is one the compiler translates.
  EXPECT_EQ(compiled.note, "");
  ASSERT_EQ(interpreted.fault.has_value(), compiled.fault.has_value())
      << (interpreted.fault ? "interpreter: " + interpreted.fault->detail : "")
      << (compiled.fault ? "compiler: " + compiled.fault->detail : "");
  if (interpreted.fault) {
    const exec::Fault &a = *interpreted.fault, &b = *compiled.fault;
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.detail, b.detail);
    EXPECT_EQ(a.instruction, b.instruction);
    EXPECT_EQ(a.thread.x, b.thread.x);
    EXPECT_EQ(a.address, b.address);
    return; // what a faulting launch leaves in memory is not defined
  }
  for (uint32_t k = 0; k < kOutputWords; ++k)
    ASSERT_EQ(interpreted.out[k], compiled.out[k])
        << "thread " << k / 32 << ", word " << k % 32 << " of its registers";
  for (uint32_t k = 0; k < kInputWords; ++k)
    ASSERT_EQ(interpreted.in[k], compiled.in[k]) << "input word " << k;
}

// Runs seed `seed`'s kernel on both engines and compares what they leave.
void compare_engines(uint32_t seed) {
  Generator generator(seed);
  const std::string text = generator.kernel();
  SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + text);
  compare_kernel(text, seed);
}

class EngineDifferential : public testing::TestWithParam<uint32_t> {};

TEST_P(EngineDifferential, BothEnginesLeaveTheSameState) { compare_engines(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Seeds, EngineDifferential, testing::Range(1u, 41u));

// Loads and stores whose lanes' addresses take each shape the compiler checks and moves in its
// own way (consecutive, one address, halves of the warp so, scattered; at offsets from one
// register, 32 and 64 bits wide), inside and just outside memory.
struct AccessCase {
  const char *name;
  const char *body; // %rd2: in + 4 * tid; %rd3: out + 64 * tid; %r8: tid; buf: 256 shared bytes
};

const AccessCase kAccessCases[] = {
    {"shapes_of_global_loads",
     "  and.b32 %r1, %r8, 15;\n  shr.u32 %r2, %r8, 4;\n  mul.lo.u32 %r3, %r8, 7;\n"
     "  and.b32 %r3, %r3, 63;\n"
     "  mul.wide.u32 %rd4, %r1, 4;\n  add.u64 %rd4, %rd1, %rd4;\n  ld.global.u32 %r4, [%rd4+8];\n"
     "  ld.global.u32 %r5, [%rd4];\n"
     "  mul.wide.u32 %rd5, %r2, 4;\n  add.u64 %rd5, %rd1, %rd5;\n  ld.global.u32 %r6, [%rd5+4];\n"
     "  mul.wide.u32 %rd6, %r3, 4;\n  add.u64 %rd6, %rd1, %rd6;\n  ld.global.u32 %r7, [%rd6];\n"
     "  ld.global.u32 %r9, [%rd1+12];\n  ld.global.u8 %r10, [%rd4+1];\n"
     "  ld.global.s16 %r11, [%rd5+2];\n  ld.global.u64 %rd7, [%rd6+8];\n"},
    {"shapes_of_shared_loads",
     "  mov.u32 %r12, buf;\n  shl.b32 %r1, %r8, 2;\n  add.u32 %r1, %r12, %r1;\n"
     "  ld.global.u32 %r3, [%rd2];\n  st.shared.u32 [%r1], %r3;\n"
     "  bar.sync 0;\n"
     "  and.b32 %r2, %r8, 15;\n  shl.b32 %r2, %r2, 2;\n  add.u32 %r2, %r12, %r2;\n"
     "  ld.shared.u32 %r4, [%r2+64];\n  ld.shared.u32 %r5, [%r2];\n"
     "  shr.u32 %r3, %r8, 4;\n  shl.b32 %r3, %r3, 2;\n  add.u32 %r3, %r12, %r3;\n"
     "  ld.shared.u32 %r6, [%r3+8];\n  ld.shared.u32 %r7, [%r12+252];\n"
     "  xor.b32 %r9, %r8, 5;\n  shl.b32 %r9, %r9, 2;\n  add.u32 %r9, %r12, %r9;\n"
     "  ld.shared.u32 %r9, [%r9];\n  ld.shared.u16 %r10, [%r1+2];\n  ld.shared.s8 %r11, [%r3+3];\n"},
    {"halves_of_different_shapes",
     "  mov.u32 %r12, buf;\n  shl.b32 %r9, %r8, 2;\n  add.u32 %r9, %r12, %r9;\n"
     "  ld.global.u32 %r6, [%rd2];\n  st.shared.u32 [%r9], %r6;\n  bar.sync 0;\n"
     "  and.b32 %r1, %r8, 31;\n  setp.lt.u32 %p0, %r1, 16;\n  selp.u32 %r2, %r1, 3, %p0;\n"
     "  shl.b32 %r2, %r2, 2;\n  add.u32 %r2, %r12, %r2;\n  ld.shared.u32 %r4, [%r2];\n"
     "  mul.lo.u32 %r3, %r1, 5;\n  and.b32 %r3, %r3, 63;\n  selp.u32 %r3, %r3, %r1, %p0;\n"
     "  shl.b32 %r3, %r3, 2;\n  add.u32 %r3, %r12, %r3;\n  ld.shared.u32 %r5, [%r3];\n"},
    {"a_guarded_load_by_part_of_each_half",
     "  and.b32 %r1, %r8, 15;\n  mul.wide.u32 %rd4, %r1, 4;\n  add.u64 %rd4, %rd1, %rd4;\n"
     "  setp.lt.u32 %p0, %r1, 9;\n  mov.u32 %r4, 99;\n  @%p0 ld.global.u32 %r4, [%rd4];\n"
     "  @!%p0 ld.global.u32 %r5, [%rd4+4];\n"},
    {"stores_then_loads_at_other_offsets",
     "  ld.global.u32 %r1, [%rd2];\n  st.global.u32 [%rd2+256], %r8;\n"
     "  ld.global.u32 %r4, [%rd2+256];\n  ld.global.u32 %r5, [%rd2+252];\n"
     "  st.global.u32 [%rd2+-4], %r1;\n  ld.global.u32 %r6, [%rd2];\n"},
    {"the_same_lanes_past_the_end_at_a_larger_offset",
     "  ld.global.u32 %r4, [%rd2+1792];\n  ld.global.u32 %r5, [%rd2+1796];\n"
     "  ld.global.u32 %r6, [%rd2+1800];\n"},
    {"the_same_lanes_before_the_start_at_a_negative_offset",
     "  ld.global.u32 %r4, [%rd2];\n  ld.global.u32 %r5, [%rd2+-4];\n"},
    {"a_store_past_the_end_after_one_inside",
     "  st.global.u32 [%rd2+1788], %r8;\n  st.global.u32 [%rd2+1800], %r8;\n"},
    {"shared_past_its_end_at_an_offset",
     "  mov.u32 %r12, buf;\n  and.b32 %r1, %r8, 31;\n  shl.b32 %r1, %r1, 2;\n"
     "  add.u32 %r1, %r12, %r1;\n  ld.shared.u32 %r4, [%r1+128];\n  ld.shared.u32 %r5, [%r1+132];\n"},
    {"a_32_bit_address_that_wraps",
     "  mov.u32 %r12, buf;\n  sub.u32 %r1, %r12, 8;\n  and.b32 %r2, %r8, 7;\n"
     "  shl.b32 %r2, %r2, 2;\n  add.u32 %r1, %r1, %r2;\n  ld.shared.u32 %r4, [%r1+8];\n"
     "  sub.u32 %r3, %r12, 4;\n  ld.shared.u32 %r5, [%r3+4];\n  ld.shared.u32 %r6, [%r3];\n"},
    // Registers that later blocks read: each lane's own, written under a guard by some lanes
    // only, and kept across a barrier and a loop.
    {"a_guarded_write_leaves_the_other_lanes_value",
     "  mov.u32 %r4, 5;\n  setp.lt.u32 %p0, %r8, 9;\n  bra NEXT;\nNEXT:\n"
     "  @%p0 mov.u32 %r4, 7;\n  @!%p0 bra SKIP;\n  mov.u32 %r5, 3;\nSKIP:\n"
     "  bar.sync 0;\n  mov.u32 %r6, 0;\n  and.b32 %r1, %r8, 3;\nLOOP:\n"
     "  add.u32 %r6, %r6, %r4;\n  setp.ne.u32 %p1, %r1, 0;\n  sub.u32 %r1, %r1, 1;\n"
     "  @%p1 bra LOOP;\n"},
    // Registers of one writer, which the compiler knows from block to block: the same in
    // every lane, or stepping with %tid.x.
    {"stepped_addresses_read_after_a_branch",
     "  shl.b32 %r13, %r8, 2;\n  mov.u32 %r12, buf;\n  add.u32 %r14, %r12, %r13;\n"
     "  bra NEXT;\nNEXT:\n  cvt.u64.u32 %rd8, %r13;\n  add.u64 %rd9, %rd1, %rd8;\n"
     "  ld.global.u32 %r4, [%rd9];\n  ld.global.u32 %r5, [%rd9+4];\n"
     "  st.shared.u32 [%r14], %r4;\n  st.global.u32 [%rd9+4], %r8;\n  bar.sync 0;\n"
     "  ld.shared.u32 %r6, [%r14];\n  ld.global.u32 %r7, [%rd9];\n"},
    {"a_stepped_address_past_the_end_after_a_branch",
     "  add.u32 %r13, %r8, 1;\n  bra NEXT;\nNEXT:\n  mul.wide.s32 %rd8, %r13, 4;\n"
     "  add.u64 %rd9, %rd1, %rd8;\n"
     "  ld.global.u32 %r4, [%rd9+1788];\n  ld.global.u32 %r5, [%rd9+1796];\n"},
    {"a_stepped_address_whose_lanes_wrap",
     "  add.u32 %r13, %r8, 0xfffffff0;\n  shl.b32 %r14, %r13, 2;\n  mov.u32 %r12, buf;\n"
     "  add.u32 %r15, %r12, %r14;\n  bra NEXT;\nNEXT:\n  ld.shared.u32 %r4, [%r15+64];\n"
     "  cvt.u64.u32 %rd8, %r13;\n  mov.b64 %rd7, %rd8;\n"},
    {"registers_written_on_some_paths_only",
     "  setp.lt.u32 %p0, %r8, 9;\n  @%p0 bra SKIP;\n  ld.param.u64 %rd8, [in];\nSKIP:\n"
     "  @%p0 mov.u32 %r13, 5;\n  bra NEXT;\nNEXT:\n  mov.b64 %rd7, %rd8;\n  mov.u32 %r4, %r13;\n"},
    {"an_offset_that_misaligns", "  ld.global.u32 %r4, [%rd2];\n  ld.global.u32 %r5, [%rd2+2];\n"},
    {"an_offset_that_aligns_a_misaligned_register",
     "  add.u64 %rd4, %rd2, 2;\n  ld.global.u32 %r4, [%rd4+2];\n  ld.global.u16 %r5, [%rd4];\n"},
};

void PrintTo(const AccessCase &access, std::ostream *out) { *out << access.name; }

class EngineAccesses : public testing::TestWithParam<AccessCase> {};

TEST_P(EngineAccesses, BothEnginesLeaveTheSameState) {
  std::string text = ".version 9.0\n.target sm_75\n.address_size 64\n"
                     ".visible .entry t(.param .u64 out, .param .u64 in)\n{\n"
                     "  .reg .pred %p<4>;\n  .reg .b32 %r<16>;\n  .reg .b64 %rd<12>;\n"
                     "  .shared .align 4 .b8 buf[256];\n"
                     "  ld.param.u64 %rd0, [out];\n  ld.param.u64 %rd1, [in];\n"
                     "  mov.u32 %r8, %tid.x;\n  mov.u32 %r4, 0;\n  mov.u32 %r5, 0;\n"
                     "  mov.u32 %r6, 0;\n  mov.u32 %r7, 0;\n  mov.u32 %r9, 0;\n"
                     "  mov.u32 %r10, 0;\n  mov.u32 %r11, 0;\n  mov.u64 %rd7, 0;\n"
                     "  mul.wide.u32 %rd2, %r8, 4;\n  add.u64 %rd2, %rd1, %rd2;\n"
                     "  mul.wide.u32 %rd3, %r8, 64;\n  add.u64 %rd3, %rd0, %rd3;\n";
  text += GetParam().body;
  const char *outs[] = {"%r4", "%r5", "%r6", "%r7", "%r9", "%r10", "%r11"};
  for (size_t k = 0; k < std::size(outs); ++k)
    text += "  st.global.u32 [%rd3+" + std::to_string(4 * k) + "], " + outs[k] + ";\n";
  text += "  st.global.u64 [%rd3+32], %rd7;\n  ret;\n}\n";
  SCOPED_TRACE(text);
  compare_kernel(text, 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineAccesses, testing::ValuesIn(kAccessCases),
                         [](const testing::TestParamInfo<AccessCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(EngineDifferentialLong, LongRun) {
  const char *count = std::getenv("ENGINE_DIFFERENTIAL_SEEDS");
  if (count == nullptr)
    GTEST_SKIP() << "set ENGINE_DIFFERENTIAL_SEEDS=N to compare N more kernels";
  const uint32_t seeds = static_cast<uint32_t>(std::strtoul(count, nullptr, 10));
  for (uint32_t seed = 1000; seed < 1000 + seeds && !HasFailure(); ++seed)
    compare_engines(seed);
}

} // namespace
