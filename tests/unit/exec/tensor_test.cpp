// Tests of the warp-wide matrix instructions and the asynchronous copies: wmma load, multiply
// and store against a host product summed in the documented order, mma.sync and ldmatrix
// against the fragment layouts of the PTX ISA, cp.async with its zero fill, and the faults and
// decode errors of bad forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"

namespace {

// Regions of the test buffer a kernel reads and writes.
constexpr uint32_t kRegion = 8192;
// Byte offsets of the four regions: A at 0, B at 8192, C at 16384 and D at 24576. Many kernel
// texts below spell these numbers out instead of using the constants, so a change to kRegion has
// to be carried into those strings as well.
constexpr uint32_t kA = 0, kB = kRegion, kC = 2 * kRegion, kD = 3 * kRegion;
constexpr uint32_t kBufferBytes = 4 * kRegion;

// A kernel `t` whose %rd0 points at the buffer and %r0 is the thread index; 16 KiB of shared
// memory in `smem`.
std::string kernel(const std::string &body) {
  // The declarations fix which registers a body may name: %r0 to %r79, %f0 to %f31, %rd0 to %rd15,
  // with %rd0 and %r0 already set before the body starts. The closing newline and ret let a body
  // end in a bare label such as "DONE:", which then marks the ret.
  return ".version 8.0\n.target sm_80\n.address_size 64\n"
         ".visible .entry t(.param .u64 buf)\n{\n"
         "  .reg .pred %p<8>;\n  .reg .b16 %h<8>;\n  .reg .b32 %r<80>;\n  .reg .f32 %f<32>;\n"
         "  .reg .b64 %rd<16>;\n  .shared .align 16 .b8 smem[16384];\n"
         "  ld.param.u64 %rd0, [buf];\n  mov.u32 %r0, %tid.x;\n" +
         body + "\n  ret;\n}\n";
}

// What a launch leaves behind. Both members stay empty when the kernel text does not decode; after
// a launch, bytes holds the whole device buffer whether or not a fault was reported.
struct KernelRun {
  std::optional<exec::Fault> fault;
  std::vector<uint8_t> bytes;
  // Reads a T at a byte offset through memcpy, because the byte vector promises no alignment for
  // T. There is no bounds check: offset + sizeof(T) must not exceed bytes.size().
  template <class T> T at(uint32_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
};

// Takes one kernel text through decoding, a fresh device allocation, the copy in, the launch, the
// copy out and the release. A fault is returned rather than reported here, so the same helper
// serves the tests that want a result and those that want the fault.
KernelRun run(const std::string &text, const std::vector<uint8_t> &buffer, uint32_t threads = 32) {
  // One DeviceMemory serves all calls in the process. Each launch therefore has to give its
  // allocation back, which the release at the end does for faulting runs too.
  static exec::DeviceMemory memory;
  KernelRun result;
  exec::Kernel decoded = exec_test::decode_ok(text);
  if (!decoded.program)
    return result;
  auto *device = static_cast<uint8_t *>(memory.allocate(kBufferBytes));
  // The copy stops at the shorter of the two sizes, so a short vector would leave the tail of the
  // allocation as allocate returned it. The tests below pass vectors of exactly kBufferBytes,
  // which makes the start state of the whole buffer known.
  std::memcpy(device, buffer.data(), std::min<size_t>(buffer.size(), kBufferBytes));
  // The entry has a single .u64 parameter, so this one variable is the entire parameter data and
  // its address is what run_kernel receives. It must outlive the launch.
  uint64_t pointer = reinterpret_cast<uintptr_t>(device);
  exec::LaunchShape shape;
  // 32 threads make one full warp, which the warp-wide instructions need; the partial_warp case
  // passes 16 to provoke the fault.
  shape.block.x = threads;
  exec::LaunchOptions options;
  options.workers = 1;
  result.fault = exec::run_kernel(decoded, shape, &pointer, memory, options);
  // The bytes are copied out before the release and regardless of a fault, since
  // FaultingStoreWritesNothing inspects the buffer after a failed store.
  result.bytes.assign(device, device + kBufferBytes);
  memory.release(device);
  return result;
}

// Host conversions, independent of the device's (binary16 rounded to nearest, ties to even).
float half_to_float(uint16_t bits) {
  // A binary16 has 1 sign bit, 5 exponent bits and 10 mantissa bits. 0x3c00, for example, splits
  // into exponent 15 and mantissa 0.
  const int exponent = (bits >> 10) & 31, mantissa = bits & 1023;
  const float sign = (bits & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 31)
    return mantissa ? NAN : sign * INFINITY;
  // Subnormals have no implicit leading 1 and count in steps of 2^-24, so 0x0001 is 2^-24. A zero
  // mantissa also comes through here and keeps its sign, giving -0 for 0x8000.
  if (exponent == 0)
    return sign * std::ldexp(static_cast<float>(mantissa), -24);
  // The implicit 1 becomes 1024 once the mantissa is read as an integer, so the scale is
  // 2^(exponent - 15 - 10). For 0x3c00 that is 1024 * 2^-10 = 1.
  return sign * std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
}
// Works in double, where a float and its scaling by powers of two are exact, so nearbyint is the
// only step that rounds. It relies on the default rounding mode, nearest with ties to even. The
// branches go from NaN through overflow and subnormals to normals, and each later one counts on
// the earlier ones having taken their values out.
uint16_t float_to_half(float value) {
  // Sign and payload of a NaN are dropped. The pattern differs from the 0x7fff that the
  // WmmaSpecial cases expect from the device, so a NaN result cannot be checked against this
  // function; those cases state their bits directly.
  if (std::isnan(value))
    return 0x7e00;
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const double magnitude = std::fabs(static_cast<double>(value));
  // The greatest finite half is 65504 and the next step would be 65536, so 65520 is the midpoint
  // and the tie goes up. An infinite input takes this branch too.
  if (magnitude >= 65520.0) // halfway to the next power of two rounds to infinity
    return sign | 0x7c00;
  // Zero lands here and keeps its sign. A magnitude of 2^-24 scales to 1, while 2^-25 scales to
  // 0.5 and ties to the even 0. A value that rounds up to 1024 spills into the exponent field as
  // 0x0400, which is the encoding of the smallest normal, so no separate carry is needed.
  if (magnitude <
      std::ldexp(1.0, -14)) // subnormal: a multiple of 2^-24 (1024 is the minimum normal)
    return sign | static_cast<uint16_t>(std::nearbyint(magnitude * std::ldexp(1.0, 24)));
  int exponent;
  // frexp puts the fraction in [0.5, 1), whereas binary16 wants a leading 1, hence the decrement.
  // For 1.0 it returns 0.5 and exponent 1, which becomes 0.
  std::frexp(magnitude, &exponent); // magnitude = f * 2^exponent, f in [0.5, 1)
  --exponent;
  // Scaling by 2^(10 - exponent) leaves the 11 significant bits of a half to the left of the
  // point, so rounding to an integer is rounding to half precision. 1.5 becomes 1536.
  double significand = std::nearbyint(std::ldexp(magnitude, 10 - exponent)); // in [1024, 2048]
  // Rounding can carry into the next power of two. 4095 has exponent 11 and scales to 2047.5,
  // which ties to 2048; it is renormalised to 1024 with exponent 12, that is 4096. Without this,
  // the subtraction of 1024 below would overflow the 10-bit field.
  if (significand == 2048) {
    significand = 1024;
    ++exponent;
  }
  if (exponent + 15 >= 31)
    return sign | 0x7c00;
  // Adds the exponent bias of 15 and removes the implicit 1. For 1.0 this is 15 << 10 with
  // mantissa 0, or 0x3c00.
  return sign |
         static_cast<uint16_t>(((exponent + 15) << 10) | (static_cast<int>(significand) - 1024));
}
// A bf16 is the upper half of a binary32, so widening is a shift and loses nothing: 0x3f80 becomes
// 0x3f800000, which is 1.0.
float bf16_to_float(uint16_t bits) {
  uint32_t word = uint32_t(bits) << 16;
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}
// The tests compare these bits and not the floats, which tells -0 from +0 and makes a one-bit
// rounding difference a failure.
uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

enum class Type { F16, BF16, F32 };
// The strings are pasted into instruction names as type suffixes and also into test names, so they
// have to remain valid PTX spellings.
const char *name(Type type) {
  return type == Type::F16 ? "f16" : type == Type::BF16 ? "bf16" : "f32";
}
uint32_t bytes_of(Type type) { return type == Type::F32 ? 4 : 2; }

// A matrix of element bits, with its values as float.
struct Matrix {
  // rows and cols describe the mathematical matrix. They do not change with the layout in device
  // memory, which only place() decides.
  uint32_t rows, cols;
  Type type;
  // Row-major, one 32-bit word per element whatever the type; a 16-bit element occupies the low
  // half with the upper half zero. place() and fragment_words() both build on this form.
  std::vector<uint32_t> bits;
  // Widens an element to float, exactly for the three types, so that one host product serves them
  // all.
  float value(uint32_t r, uint32_t c) const {
    uint32_t b = bits[r * cols + c];
    return type == Type::F16    ? half_to_float(b)
           : type == Type::BF16 ? bf16_to_float(b)
                                : std::bit_cast<float>(b);
  }
};

// Random values of mixed magnitudes, so that partial sums round.
Matrix random_matrix(uint32_t rows, uint32_t cols, Type type, std::mt19937 &random) {
  // Sizes the vector before the loop fills it by reference, in row-major order.
  Matrix m{rows, cols, type, std::vector<uint32_t>(rows * cols)};
  // Exponents from -6 to 4 give magnitudes from 2^-6 up to just under 32. The spread makes the
  // addends of a sum differ in scale, yet keeps a sum of 16 products well inside the range of a
  // half: 16 * 32 * 32 is 16384.
  std::uniform_int_distribution<int> exponent(-6, 4), sign(0, 1);
  std::uniform_int_distribution<uint32_t> mantissa(0, 1023);
  for (uint32_t &b : m.bits) {
    // The fraction has 10 bits, which a half holds exactly, so float_to_half does not round here.
    // It also leaves the low 13 of the 23 mantissa bits of an f32 value zero, which the tf32 test
    // uses when it sets those bits itself.
    float v = std::ldexp(1.0f + mantissa(random) / 1024.0f, exponent(random)) *
              (sign(random) ? -1.0f : 1.0f);
    if (type == Type::F16)
      b = float_to_half(v);
    else if (type == Type::BF16)
      b = float_bits(v) >> 16; // truncated: a bf16 value exactly
    else
      b = float_bits(v);
  }
  return m;
}

// Writes `m` at `offset` in the buffer, row- or column-major with `stride` elements.
void place(std::vector<uint8_t> &buffer, uint32_t offset, const Matrix &m, bool column_major,
           uint32_t stride) {
  // The stride counts elements from the start of one row (or column) to the next and may exceed
  // the length. The gaps keep what the buffer held, zeros in these tests.
  for (uint32_t r = 0; r < m.rows; ++r)
    for (uint32_t c = 0; c < m.cols; ++c) {
      // With stride 18, element (2, 3) is at index 39 in row-major order and at 56 in column-major
      // order.
      uint32_t index = column_major ? c * stride + r : r * stride + c;
      // Copies the first 2 or 4 bytes of the word. For the 16-bit types that is the element only
      // on a little-endian host, where the low half comes first.
      std::memcpy(buffer.data() + offset + index * bytes_of(m.type), &m.bits[r * m.cols + c],
                  bytes_of(m.type));
    }
}

// The product in the order the device documents: C first, then k = 0, 1, ... in float.
float reference(const Matrix &a, const Matrix &b, const Matrix &c, uint32_t i, uint32_t j) {
  // C is the starting value, not a last addend. Float addition is not associative, so moving it to
  // the end would change low bits; SumsCAndThenTheProductsInOrder below has an example where the
  // whole answer changes.
  float sum = c.value(i, j);
  for (uint32_t p = 0; p < a.cols; ++p) {
    // Product and sum are two float operations here, in contrast to the std::fma of the f64 test.
    // The results are compared bit for bit, so the host has to round at the same points as the
    // device.
    float product = a.value(i, p) * b.value(p, j);
    sum = sum + product;
  }
  return sum;
}

// Builds an operand list of consecutive registers: ("%r", 20, 2) gives "{%r20, %r21}". The kernels
// keep their operands in separate ranges by their choice of first.
std::string registers(const char *prefix, uint32_t first, uint32_t count) {
  std::string out = "{";
  for (uint32_t k = 0; k < count; ++k)
    out += (k ? ", " : "") + std::string(prefix) + std::to_string(first + k);
  return out + "}";
}

// --- wmma -----------------------------------------------------------------------------------

struct WmmaCase {
  // The shape goes into the instruction text, while m, n and k drive the host side. Nothing
  // derives one from the other, so a new row must state both consistently.
  const char *shape;
  uint32_t m, n, k;
  // One type for A and B, then those of the accumulator and the result, which may differ for f16
  // inputs.
  Type ab, c, d;
  // True means column-major in memory. Each flag picks both the .col or .row in the instruction
  // and the way the host places or reads the matrix.
  bool a_col, b_col, c_col, d_col;
  const char *space; // "", ".global" or ".shared" (A and B copied to shared memory first)
  uint32_t pad;      // elements added to each stride; 0 also leaves the stride operand out
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter in a failure, where it would otherwise dump raw bytes.
void PrintTo(const WmmaCase &t, std::ostream *os) { *os << t.shape << " " << name(t.ab); }

// The fixture only carries the parameter. Its tests run as the suite "Shapes/Wmma", apart from the
// plain TEST(Wmma, ...) ones further down, which do not use this class.
class Wmma : public testing::TestWithParam<WmmaCase> {};

TEST_P(Wmma, ProductEqualsTheHostProductInTheDocumentedOrder) {
  const WmmaCase &t = GetParam();
  // The seed comes from the case itself, so a failing case sees the same random sequence on a
  // rerun and does not depend on which other cases ran.
  std::mt19937 random(t.m * 100 + t.n + t.pad);
  Matrix a = random_matrix(t.m, t.k, t.ab, random), b = random_matrix(t.k, t.n, t.ab, random);
  Matrix c = random_matrix(t.m, t.n, t.c, random);
  // The distance between consecutive lines of a matrix, in elements. A row-major line is as long
  // as the number of columns, a column-major one as the number of rows. A row-major 32x16 A with
  // pad 2 has stride 18.
  auto lead = [&](bool column_major, uint32_t rows, uint32_t cols) {
    return (column_major ? rows : cols) + t.pad;
  };
  const uint32_t sa = lead(t.a_col, t.m, t.k), sb = lead(t.b_col, t.k, t.n),
                 sc = lead(t.c_col, t.m, t.n), sd = lead(t.d_col, t.m, t.n);
  // The padding elements are zero. The largest matrix, 16x16 of f32 at stride 24, takes about 1.5
  // KiB, so each stays far inside its 8 KiB region.
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  place(buffer, kA, a, t.a_col, sa);
  place(buffer, kB, b, t.b_col, sb);
  place(buffer, kC, c, t.c_col, sc);

  const bool shared = std::string(t.space) == ".shared";
  // An f16 fragment of A or B takes 8 registers whatever the shape. The bf16 one is sized by its
  // content: elements divided by 32 lanes and by 2 per register, so 16x16 needs 4, 32x16 needs 8
  // and 16x8 needs 2.
  const uint32_t ab_regs = t.ab == Type::F16 ? 8 : t.m * t.k / 64,
                 b_regs = t.ab == Type::F16 ? 8 : t.k * t.n / 64;
  // m * n is 256 in every shape used here, which is 8 elements per lane: 8 registers as f32, or 4
  // with two halves in each.
  const uint32_t c_regs = t.c == Type::F32 ? 8 : 4, d_regs = t.d == Type::F32 ? 8 : 4;
  // The ranges are disjoint even at 8 registers each (%r20 to 27, 30 to 37, 40 to 43, 50 to 53)
  // and stay above %r1 to %r5, which the shared-memory copy loop uses.
  const std::string ra = registers("%r", 20, ab_regs), rb = registers("%r", 30, b_regs);
  const std::string rc =
      t.c == Type::F32 ? registers("%f", 0, c_regs) : registers("%r", 40, c_regs);
  const std::string rd =
      t.d == Type::F32 ? registers("%f", 10, d_regs) : registers("%r", 50, d_regs);
  // Leaving the operand out for pad 0 exercises the instruction's default stride, which has to
  // equal the packed line length computed by lead.
  auto stride = [&](uint32_t s) { return t.pad ? ", " + std::to_string(s) : std::string(); };
  auto layout = [](bool col) { return col ? "col" : "row"; };
  // %rd1 to %rd4 point at the regions of A, B, C and D.
  std::string body = "  add.s64 %rd1, %rd0, 0;\n  add.s64 %rd2, %rd0, 8192;\n"
                     "  add.s64 %rd3, %rd0, 16384;\n  add.s64 %rd4, %rd0, 24576;\n";
  std::string a_address = "[%rd1]", b_address = "[%rd2]";
  // Thread l copies words l, l + 32, ... below 4096, so the warp together moves 4096 * 4 = 16384
  // bytes: the regions of A and B, which exactly fill smem. B therefore keeps its distance of 8192
  // from A. The bar.sync has to precede the loads, since a lane's load reads words that other
  // lanes stored.
  if (shared) {
    // Each thread copies every 32nd word of A and B into shared memory.
    body += R"(  mov.u32 %r1, %r0;
COPY:
  mul.wide.u32 %rd5, %r1, 4;
  add.s64 %rd6, %rd0, %rd5;
  ld.global.b32 %r2, [%rd6];
  mov.u32 %r3, smem;
  cvt.u32.u64 %r4, %rd5;
  add.u32 %r3, %r3, %r4;
  st.shared.b32 [%r3], %r2;
  add.u32 %r1, %r1, 32;
  setp.lt.u32 %p1, %r1, 4096;
  @%p1 bra COPY;
  bar.sync 0;
  mov.u32 %r5, smem;
)";
    a_address = "[%r5]";
    b_address = "[%r5+8192]";
  }
  const std::string ab_type = name(t.ab);
  const std::string shape = t.shape;
  // In the shared case C and D stay in the device buffer, so their instructions name no state
  // space and take generic addresses. One kernel then mixes shared and generic accesses.
  const std::string c_space = shared ? "" : t.space;
  body += "  wmma.load.a.sync.aligned." + std::string(layout(t.a_col)) + "." + shape + t.space +
          "." + ab_type + " " + ra + ", " + a_address + stride(sa) + ";\n";
  body += "  wmma.load.b.sync.aligned." + std::string(layout(t.b_col)) + "." + shape + t.space +
          "." + ab_type + " " + rb + ", " + b_address + stride(sb) + ";\n";
  body += "  wmma.load.c.sync.aligned." + std::string(layout(t.c_col)) + "." + shape + c_space +
          "." + name(t.c) + " " + rc + ", [%rd3]" + stride(sc) + ";\n";
  // For f16 inputs the instruction names only the types of D and C, in that order; with bf16 it
  // spells out D, A, B and C. The bf16 text is fixed, so a BF16 row in the table must have F32 for
  // both C and D.
  const std::string types = t.ab == Type::F16 ? std::string(name(t.d)) + "." + name(t.c)
                                              : std::string("f32.bf16.bf16.f32");
  // The multiply repeats the layouts used to load A and B, because how a fragment is spread over
  // the registers may depend on them. The layouts of C and D do not appear: they matter only to
  // the load and the store.
  body += "  wmma.mma.sync.aligned." + std::string(layout(t.a_col)) + "." + layout(t.b_col) + "." +
          shape + "." + types + " " + rd + ", " + ra + ", " + rb + ", " + rc + ";\n";
  body += "  wmma.store.d.sync.aligned." + std::string(layout(t.d_col)) + "." + shape + c_space +
          "." + name(t.d) + " [%rd4], " + rd + stride(sd) + ";\n";

  KernelRun result = run(kernel(body), buffer);
  // Must be an ASSERT: after a fault region D is not a result, and comparing it would bury the
  // report under mismatches. The detail is only read when a fault exists.
  ASSERT_FALSE(result.fault) << result.fault->detail;
  // Counts every wrong element but prints at most five. The && makes the increment happen only on
  // a mismatch, and the closing EXPECT_EQ gives the total.
  int mismatches = 0;
  for (uint32_t i = 0; i < t.m; ++i)
    for (uint32_t j = 0; j < t.n; ++j) {
      const float expected = reference(a, b, c, i, j);
      // D is read back in the layout and stride it was stored with: with stride 16, D[1][2] is at
      // index 33 in column-major order and at 18 in row-major order.
      const uint32_t index = t.d_col ? j * sd + i : i * sd + j;
      if (t.d == Type::F32) {
        uint32_t got = result.at<uint32_t>(kD + index * 4);
        if (got != float_bits(expected) && mismatches++ < 5)
          ADD_FAILURE() << "D[" << i << "][" << j << "] = " << std::bit_cast<float>(got)
                        << ", expected " << expected;
      } else {
        // The expected value is accumulated in float and converted to half once, at the end.
        // Rounding each partial sum to half would give other bits.
        uint16_t got = result.at<uint16_t>(kD + index * 2);
        if (got != float_to_half(expected) && mismatches++ < 5)
          ADD_FAILURE() << "D[" << i << "][" << j << "] = " << half_to_float(got) << ", expected "
                        << half_to_float(float_to_half(expected));
      }
    }
  EXPECT_EQ(mismatches, 0);
}

constexpr Type F16 = Type::F16, BF16 = Type::BF16, F32 = Type::F32;
// The f16 rows cover the four pairings of f16 and f32 for C and D, and the table varies layouts,
// address spaces and strides along with them. Padding such as 3 or 5 makes strides that are not a
// multiple of 8, which a stride mixed up with a packed length would not survive.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Wmma,
    testing::Values(
        // shape, m n k, A/B, C, D, layouts A B C D, space, stride padding
        WmmaCase{"m16n16k16", 16, 16, 16, F16, F32, F32, false, true, false, false, "", 0},
        WmmaCase{"m16n16k16", 16, 16, 16, F16, F32, F32, true, false, true, true, ".global", 8},
        WmmaCase{"m16n16k16", 16, 16, 16, F16, F16, F16, true, false, true, true, ".shared", 0},
        WmmaCase{"m16n16k16", 16, 16, 16, F16, F16, F32, false, false, false, true, ".global", 3},
        WmmaCase{"m16n16k16", 16, 16, 16, F16, F32, F16, true, true, true, false, "", 5},
        WmmaCase{"m16n16k16", 16, 16, 16, BF16, F32, F32, false, true, false, false, ".global", 0},
        WmmaCase{"m32n8k16", 32, 8, 16, F16, F32, F32, false, true, true, false, ".global", 2},
        WmmaCase{"m32n8k16", 32, 8, 16, BF16, F32, F32, true, false, false, true, "", 0},
        WmmaCase{"m8n32k16", 8, 32, 16, F16, F16, F16, false, false, false, false, ".shared", 4},
        WmmaCase{"m8n32k16", 8, 32, 16, BF16, F32, F32, false, true, false, true, ".global", 1}),
    [](const testing::TestParamInfo<WmmaCase> &info) {
      const WmmaCase &t = info.param;
      auto layout = [](bool col) { return col ? "c" : "r"; };
      // Test names may hold only letters, digits and underscores, so the leading dot is skipped:
      // ".global" becomes "global", and the empty space is named "generic".
      std::string space = *t.space ? t.space + 1 : "generic";
      // Names within a suite must be unique, hence the many parts. The first row becomes
      // m16n16k16_f16_f32_f32_rcrr_generic_pad0.
      return std::string(t.shape) + "_" + name(t.ab) + "_" + name(t.c) + "_" + name(t.d) + "_" +
             layout(t.a_col) + layout(t.b_col) + layout(t.c_col) + layout(t.d_col) + "_" + space +
             "_pad" + std::to_string(t.pad);
    });

// m16n16k8 of tf32: A and B are f32 values whose 13 low mantissa bits the multiply ignores;
// the product is the f32 one of the truncated inputs, in the documented order.
TEST(Wmma, Tf32IgnoresTheLow13MantissaBits) {
  std::mt19937 random(32);
  // As random_matrix gives f32 values a 10-bit fraction, the low 13 mantissa bits of A and B are
  // still zero here and can be set with a plain OR.
  Matrix a = random_matrix(16, 8, F32, random), b = random_matrix(8, 16, F32, random);
  Matrix c = random_matrix(16, 16, F32, random);
  // 0x1fff is thirteen one bits, the width of the part that the multiply drops.
  std::uniform_int_distribution<uint32_t> low(0, 0x1fff);
  for (uint32_t &bits : a.bits)
    bits |= low(random);
  for (uint32_t &bits : b.bits)
    bits |= low(random);
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // The strides are the packed ones: 8 for a row of A and for a column of B, both k long, and 16
  // for a row of C.
  place(buffer, kA, a, false, 8);
  place(buffer, kB, b, true, 8);
  place(buffer, kC, c, false, 16);
  // A and B have 16 * 8 = 128 elements, 4 per lane, and each takes a whole register, hence four
  // registers. Of the accesses only the load of B states its stride; the others rely on the
  // default. The .global suffix is given on some and left out on others, so both address forms
  // take part.
  const std::string body =
      "  add.s64 %rd1, %rd0, 0;\n  add.s64 %rd2, %rd0, 8192;\n"
      "  add.s64 %rd3, %rd0, 16384;\n  add.s64 %rd4, %rd0, 24576;\n"
      "  wmma.load.a.sync.aligned.row.m16n16k8.global.tf32 " + registers("%r", 20, 4) +
      ", [%rd1];\n  wmma.load.b.sync.aligned.col.m16n16k8.tf32 " + registers("%r", 30, 4) +
      ", [%rd2], 8;\n  wmma.load.c.sync.aligned.row.m16n16k8.f32 " + registers("%f", 0, 8) +
      ", [%rd3];\n  wmma.mma.sync.aligned.row.col.m16n16k8.f32.tf32.tf32.f32 " +
      registers("%f", 10, 8) + ", " + registers("%r", 20, 4) + ", " + registers("%r", 30, 4) +
      ", " + registers("%f", 0, 8) + ";\n  wmma.store.d.sync.aligned.row.m16n16k8.global.f32 "
      "[%rd4], " + registers("%f", 10, 8) + ";\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  // Masked copies stand for what the multiplier sees, while a and b keep the full bits that were
  // placed in memory.
  Matrix ta = a, tb = b;
  for (uint32_t &bits : ta.bits)
    bits &= ~0x1fffu;
  for (uint32_t &bits : tb.bits)
    bits &= ~0x1fffu;
  int mismatches = 0, truncation_shows = 0;
  for (uint32_t i = 0; i < 16; ++i)
    for (uint32_t j = 0; j < 16; ++j) {
      const float expected = reference(ta, tb, c, i, j);
      // Counts elements where the full inputs would give a different answer. The check at the end
      // that there is at least one keeps the test from passing on data for which truncation makes
      // no difference.
      truncation_shows += float_bits(expected) != float_bits(reference(a, b, c, i, j));
      const uint32_t got = result.at<uint32_t>(kD + (i * 16 + j) * 4);
      if (got != float_bits(expected) && mismatches++ < 5)
        ADD_FAILURE() << "D[" << i << "][" << j << "] = " << std::bit_cast<float>(got)
                      << ", expected " << expected;
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(truncation_shows, 0);
}

// C = 1 and the products +2^25 then -2^25: summed in order, 1 is lost at the first step.
TEST(Wmma, SumsCAndThenTheProductsInOrder) {
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // All four values are exact in half precision. 4096 * 8192 is 2^12 * 2^13 = 2^25, beyond the
  // 2^24 up to which a float still holds every integer.
  const uint16_t big = float_to_half(4096.0f), bigger = float_to_half(8192.0f),
                 minus = float_to_half(-8192.0f), one = float_to_half(1.0f);
  // A row-major 16x16: row 0 is (4096, 4096, 0, ...); B column-major: column 0 is (8192,
  // -8192, 0, ...); C row-major f32 with C[0][0] = 1, C[0][1] = 1 (its column of B is 1, 0...).
  std::memcpy(&buffer[kA + 0], &big, 2);
  std::memcpy(&buffer[kA + 2], &big, 2);
  std::memcpy(&buffer[kB + 0], &bigger, 2);
  std::memcpy(&buffer[kB + 2], &minus, 2);
  // Byte 32 is element 16 of B, the top of column 1 in column-major order with 16 elements of 2
  // bytes per column.
  std::memcpy(&buffer[kB + 32], &one, 2);
  const float c_one = 1.0f;
  std::memcpy(&buffer[kC + 0], &c_one, 4);
  std::memcpy(&buffer[kC + 4], &c_one, 4);
  // The multiply writes its result to the registers that hold C, so the accumulator must be read
  // in full before any of D is written. The strides of 16 are given explicitly although they equal
  // the packed length.
  KernelRun result = run(kernel(R"(
  add.s64 %rd2, %rd0, 8192;
  add.s64 %rd3, %rd0, 16384;
  add.s64 %rd4, %rd0, 24576;
  wmma.load.a.sync.aligned.row.m16n16k16.global.f16 {%r20, %r21, %r22, %r23, %r24, %r25, %r26, %r27}, [%rd0], 16;
  wmma.load.b.sync.aligned.col.m16n16k16.global.f16 {%r30, %r31, %r32, %r33, %r34, %r35, %r36, %r37}, [%rd2], 16;
  wmma.load.c.sync.aligned.row.m16n16k16.global.f32 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7}, [%rd3], 16;
  wmma.mma.sync.aligned.row.col.m16n16k16.f32.f32 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7}, {%r20, %r21, %r22, %r23, %r24, %r25, %r26, %r27}, {%r30, %r31, %r32, %r33, %r34, %r35, %r36, %r37}, {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7};
  wmma.store.d.sync.aligned.row.m16n16k16.global.f32 [%rd4], {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7};)"),
                         buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  // Adding the products first would give 0 + 1 = 1, so the 0 here pins the order down.
  EXPECT_EQ(result.at<float>(kD + 0), 0.0f);      // (1 + 2^25) rounds to 2^25; minus 2^25
  EXPECT_EQ(result.at<float>(kD + 4), 4097.0f);   // 1 + 4096 * 1
  // Offset 16 * 4 is D[1][0]. It shows that the products of row 0 did not leak into another row.
  EXPECT_EQ(result.at<float>(kD + 16 * 4), 0.0f); // row 1: C and A are zero
}

struct SpecialCase {
  const char *name;
  float a, b, c; // A[0][0], B[0][0] and C[0][0]; every other element is zero
  Type d;
  // For an F16 result only the low 16 bits are used, and the value is compared with a 16-bit read.
  uint32_t expected; // the bits of D[0][0]
};
void PrintTo(const SpecialCase &t, std::ostream *os) { *os << t.name; }

class WmmaSpecial : public testing::TestWithParam<SpecialCase> {};

// Infinities, NaN, overflow and subnormals through an f16-input product.
TEST_P(WmmaSpecial, ProductOfOneElement) {
  const SpecialCase &t = GetParam();
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // The three inputs go through half precision, C included, so a case value must be representable
  // there to arrive unchanged. Only the type of D varies.
  const uint16_t a = float_to_half(t.a), b = float_to_half(t.b), c = float_to_half(t.c);
  std::memcpy(&buffer[kA], &a, 2);
  std::memcpy(&buffer[kB], &b, 2);
  std::memcpy(&buffer[kC], &c, 2);
  const bool f32 = t.d == Type::F32;
  // An f32 result takes 8 float registers and an f16 one takes 4 integer registers with two halves
  // each. %r1 to %r4 are free in this kernel.
  const std::string rd = f32 ? "{%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7}" : "{%r1, %r2, %r3, %r4}";
  KernelRun result = run(
      kernel(
          R"(
  add.s64 %rd2, %rd0, 8192;
  add.s64 %rd3, %rd0, 16384;
  add.s64 %rd4, %rd0, 24576;
  wmma.load.a.sync.aligned.row.m16n16k16.f16 {%r20, %r21, %r22, %r23, %r24, %r25, %r26, %r27}, [%rd0];
  wmma.load.b.sync.aligned.col.m16n16k16.f16 {%r30, %r31, %r32, %r33, %r34, %r35, %r36, %r37}, [%rd2];
  wmma.load.c.sync.aligned.row.m16n16k16.f16 {%r40, %r41, %r42, %r43}, [%rd3];
  wmma.mma.sync.aligned.row.col.m16n16k16.)" +
          std::string(name(t.d)) + ".f16 " + rd +
          R"(, {%r20, %r21, %r22, %r23, %r24, %r25, %r26, %r27}, {%r30, %r31, %r32, %r33, %r34, %r35, %r36, %r37}, {%r40, %r41, %r42, %r43};
  wmma.store.d.sync.aligned.row.m16n16k16.)" +
          name(t.d) + " [%rd4], " + rd + ";"),
      buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  // The conditional widens the 16-bit read to 32 bits, so both forms compare with the same field.
  EXPECT_EQ(f32 ? result.at<uint32_t>(kD) : result.at<uint16_t>(kD), t.expected);
}

// Worked values: 65504 * 2 = 131008 exceeds the half range and becomes infinity, but 65504 * 65504
// = 4290774016 is exact in float. 2^-12 * 2^-12 = 2^-24 is the smallest half subnormal, 0x0001;
// 2^-13 * 2^-12 = 2^-25 is halfway to it and ties to the even zero. The last case multiplies two
// subnormal halves, so flushing inputs to zero would fail it. The NaN cases expect one canonical
// pattern per type.
INSTANTIATE_TEST_SUITE_P(
    Values, WmmaSpecial,
    testing::Values(
        SpecialCase{"infinity_times_zero", INFINITY, 0.0f, 1.0f, Type::F32, 0x7fffffffu},
        SpecialCase{"nan_input", NAN, 1.0f, 1.0f, Type::F16, 0x7fffu},
        SpecialCase{"infinity_plus_finite", -INFINITY, 2.0f, 5.0f, Type::F32, 0xff800000u},
        SpecialCase{"opposite_infinities", INFINITY, 1.0f, -INFINITY, Type::F16, 0x7fffu},
        SpecialCase{"half_overflow", 65504.0f, 2.0f, 0.0f, Type::F16, 0x7c00u},
        SpecialCase{"float_keeps_the_large_product", 65504.0f, 65504.0f, 0.0f, Type::F32,
                    0x4f7fc004u},
        SpecialCase{"half_subnormal_kept", 0x1p-12f, 0x1p-12f, 0.0f, Type::F16, 0x0001u},
        SpecialCase{"below_half_rounds_to_zero", 0x1p-13f, 0x1p-12f, 0.0f, Type::F16, 0x0000u},
        SpecialCase{"tiny_product_exact_in_float", 0x1p-24f, 0x1p-24f, 0.0f, Type::F32,
                    0x27800000u}),
    [](const testing::TestParamInfo<SpecialCase> &info) { return std::string(info.param.name); });

// --- mma.sync -------------------------------------------------------------------------------

struct MmaCase {
  const char *shape;
  // Only k is a parameter, since m is 16 and n is 8 in each shape of this table; the test body has
  // those two built in.
  uint32_t k;
  Type ab, c, d;
};
void PrintTo(const MmaCase &t, std::ostream *os) { *os << t.shape << " " << name(t.ab); }

// Where element i of lane `lane` lies in A, B and C/D, as the ISA's fragment tables give it
// for m16n8k16 and m16n8k8 (.f16 and .bf16).
struct Position {
  // Coordinates in the full matrix, not in a fragment.
  uint32_t row, col;
};
Position a_position(uint32_t k, uint32_t lane, uint32_t i) {
  // A lane splits into a group of 0 to 7, which picks the row, and a thread of 0 to 3, which picks
  // the pair of columns. i runs to 7 for k = 16 and to 3 for k = 8.
  const uint32_t group = lane / 4, thread = lane % 4;
  // Elements come in pairs that alternate between row group and row group + 8. For k = 16 the
  // second four repeat this pattern 8 columns further on.
  const bool low_row = k == 16 ? (i < 2 || (i >= 4 && i < 6)) : i < 2;
  // With k = 16, lane 6 is group 1 and thread 2, so its element 5 is A[1][4 + 1 + 8] = A[1][13]
  // and its element 6 is A[9][12].
  return {low_row ? group : group + 8, thread * 2 + (i & 1) + (k == 16 && i >= 4 ? 8 : 0)};
}
Position b_position(uint32_t k, uint32_t lane, uint32_t i) {
  // B mirrors A: the thread now picks the rows and the group picks the column. With k = 16,
  // element 3 of lane 6 is B[4 + 1 + 8][1] = B[13][1].
  const uint32_t group = lane / 4, thread = lane % 4;
  return {thread * 2 + (i & 1) + (k == 16 && i >= 2 ? 8 : 0), group};
}
Position c_position(uint32_t lane, uint32_t i) {
  // Same split as for A. Element 3 of lane 6 is C[9][5].
  const uint32_t group = lane / 4, thread = lane % 4;
  return {i < 2 ? group : group + 8, thread * 2 + (i & 1)};
}

// The fragment words of lane `lane`, element i in the low half of word i / 2 (16-bit types).
std::vector<uint32_t> fragment_words(const Matrix &m, uint32_t lane, uint32_t elements,
                                     Position (*where)(uint32_t, uint32_t, uint32_t), uint32_t k) {
  // Elements per 32-bit word; it decides both how many words there are and whether the shift below
  // applies.
  const uint32_t per = m.type == Type::F32 ? 1 : 2;
  std::vector<uint32_t> words(elements / per, 0);
  for (uint32_t i = 0; i < elements; ++i) {
    Position p = where(k, lane, i);
    // The words start at zero and collect their halves by OR, which works because 16-bit elements
    // have a zero upper half in Matrix::bits. Element 3 goes to the upper half of word 1.
    words[i / per] |= m.bits[p.row * m.cols + p.col] << (per == 2 ? 16 * (i % 2) : 0);
  }
  return words;
}

class MmaSync : public testing::TestWithParam<MmaCase> {};

TEST_P(MmaSync, FragmentsFollowTheIsaLayout) {
  const MmaCase &t = GetParam();
  std::mt19937 random(t.k + 7);
  Matrix a = random_matrix(16, t.k, t.ab, random), b = random_matrix(t.k, 8, t.ab, random);
  Matrix c = random_matrix(16, 8, t.c, random);
  // Elements per lane: A has 8 for k = 16 and 4 for k = 8, B has 4 or 2, and C has 16 * 8 / 32 =
  // 4.
  const uint32_t a_elements = 16 * t.k / 32, b_elements = t.k * 8 / 32, c_elements = 4;
  const uint32_t a_words = a_elements / 2, b_words = b_elements / 2;
  const uint32_t c_words = t.c == Type::F32 ? 4 : 2, d_words = t.d == Type::F32 ? 4 : 2;
  // Word j of a fragment for lane l lives at region + (j * 32 + l) * 4.
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // fragment_words wants a plain function pointer that takes k, which c_position lacks. The lambda
  // captures nothing, so it converts to one.
  auto c_at = [](uint32_t k, uint32_t lane, uint32_t i) { return c_position(lane, i); };
  for (uint32_t lane = 0; lane < 32; ++lane) {
    // Interleaves the lanes: word j of the whole warp fills 128 consecutive bytes. A lane thus
    // reaches its next word by adding 128, the step used in the kernel's offsets.
    auto put = [&](uint32_t region, const std::vector<uint32_t> &words) {
      for (uint32_t j = 0; j < words.size(); ++j)
        std::memcpy(&buffer[region + (j * 32 + lane) * 4], &words[j], 4);
    };
    put(kA, fragment_words(a, lane, a_elements, a_position, t.k));
    put(kB, fragment_words(b, lane, b_elements, b_position, t.k));
    put(kC, fragment_words(c, lane, c_elements, c_at, t.k));
  }
  // %rd1 is the buffer address plus 4 * lane, the lane's own column in each region.
  std::string body = "  mul.wide.u32 %rd5, %r0, 4;\n  add.s64 %rd1, %rd0, %rd5;\n";
  // Emits one load per fragment word, at region + 128 j. A float register needs the .f32 form,
  // while packed 16-bit pairs travel as .b32.
  auto loads = [&](const char *prefix, uint32_t first, uint32_t count, uint32_t region, bool f32) {
    for (uint32_t j = 0; j < count; ++j)
      body += std::string("  ld.global.") + (f32 ? "f32 " : "b32 ") + prefix +
              std::to_string(first + j) + ", [%rd1+" + std::to_string(region + j * 128) + "];\n";
  };
  loads("%r", 20, a_words, kA, false);
  loads("%r", 30, b_words, kB, false);
  // The types of C and D are independent, so each chooses its own register class and count. The
  // ranges starting at %f0 and %f10, or %r40 and %r50, do not meet.
  const bool c32 = t.c == Type::F32, d32 = t.d == Type::F32;
  loads(c32 ? "%f" : "%r", c32 ? 0 : 40, c_words, kC, c32);
  const std::string rd = d32 ? registers("%f", 10, d_words) : registers("%r", 50, d_words);
  // Unlike the f16 form of wmma.mma, mma.sync names all four types, in the order D, A, B, C.
  body += "  mma.sync.aligned." + std::string(t.shape) + ".row.col." + name(t.d) + "." +
          name(t.ab) + "." + name(t.ab) + "." + name(t.c) + " " + rd + ", " +
          registers("%r", 20, a_words) + ", " + registers("%r", 30, b_words) + ", " +
          (c32 ? registers("%f", 0, c_words) : registers("%r", 40, c_words)) + ";\n";
  for (uint32_t j = 0; j < d_words; ++j)
    body += std::string("  st.global.") + (d32 ? "f32" : "b32") + " [%rd1+" +
            std::to_string(kD + j * 128) + "], " + (d32 ? "%f" : "%r") +
            std::to_string((d32 ? 10 : 50) + j) + ";\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  int mismatches = 0;
  for (uint32_t lane = 0; lane < 32; ++lane)
    for (uint32_t i = 0; i < 4; ++i) {
      Position p = c_position(lane, i);
      const float expected = reference(a, b, c, p.row, p.col);
      // An f32 element i is word i, while 16-bit elements share word i / 2 and are cut out by the
      // shift that follows. Element 3 of an f16 result is the upper half of word 1.
      const uint32_t word = result.at<uint32_t>(kD + ((d32 ? i : i / 2) * 32 + lane) * 4);
      const uint32_t got = d32 ? word : (word >> (16 * (i % 2))) & 0xffff;
      // The device's result is checked in the encoding of D, so for f16 the float sum is rounded
      // once, here.
      const uint32_t want = d32 ? float_bits(expected) : float_to_half(expected);
      if (got != want && mismatches++ < 5)
        ADD_FAILURE() << "lane " << lane << " element " << i << " (D[" << p.row << "][" << p.col
                      << "]): " << std::hex << got << ", expected " << want;
    }
  EXPECT_EQ(mismatches, 0);
}

// With f16 inputs and k = 16 the table includes a mixed pair, an f32 accumulator with an f16
// result, besides the two uniform ones. The bf16 rows keep C and D as f32; the decode tests
// further down check that bf16 inputs with f16 ones are refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MmaSync,
    testing::Values(MmaCase{"m16n8k16", 16, F16, F32, F32}, MmaCase{"m16n8k16", 16, F16, F16, F16},
                    MmaCase{"m16n8k16", 16, F16, F32, F16}, MmaCase{"m16n8k16", 16, BF16, F32, F32},
                    MmaCase{"m16n8k8", 8, F16, F32, F32}, MmaCase{"m16n8k8", 8, F16, F16, F16},
                    MmaCase{"m16n8k8", 8, BF16, F32, F32}),
    [](const testing::TestParamInfo<MmaCase> &info) {
      const MmaCase &t = info.param;
      return std::string(t.shape) + "_" + name(t.d) + "_" + name(t.ab) + "_" + name(t.c);
    });

// --- integer wmma and mma.sync ---------------------------------------------------------------

// An integer matrix: s8 or u8 elements (A, B) or s32 ones (C, D), as their values.
struct IntMatrix {
  uint32_t rows, cols;
  // Row-major and held as int64_t, so that signed and unsigned 8-bit elements as well as s32 ones
  // keep their true value and the host sums need no care about overflow.
  std::vector<int64_t> values;
  int64_t at(uint32_t r, uint32_t c) const { return values[r * cols + c]; }
};

// The type string selects the distribution: "s8", "u8", and anything else means s32.
IntMatrix random_ints(uint32_t rows, uint32_t cols, const std::string &type, std::mt19937 &random) {
  IntMatrix m{rows, cols, std::vector<int64_t>(rows * cols)};
  // s32 accumulators within 100,000 of either end of the range, so that sums overflow both ways.
  std::uniform_int_distribution<int64_t> s8(-128, 127), u8(0, 255), near(0, 100000), end(0, 1);
  for (int64_t &v : m.values)
    v = type == "s8"   ? s8(random)
        : type == "u8" ? u8(random)
        : end(random)  ? INT32_MAX - near(random)
                       : INT32_MIN + near(random);
  return m;
}

// D = A * B + C exactly, then wrapped modulo 2^32 or, with .satfinite, clamped.
int32_t int_reference(const IntMatrix &a, const IntMatrix &b, const IntMatrix &c, uint32_t i,
                      uint32_t j, bool satfinite) {
  // In 64 bits the sum is exact: even 32 products of 65025 add only about 2.1 million to a 32-bit
  // value.
  int64_t sum = c.at(i, j);
  for (uint32_t p = 0; p < a.cols; ++p)
    sum += a.at(i, p) * b.at(p, j);
  // The clamp acts once, on the final sum. Clamping after each product could give another answer
  // when a partial sum leaves the range and later products bring it back.
  if (satfinite)
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
  // Going through uint32_t keeps the low 32 bits, which is the wrap: INT32_MAX + 1 comes out as
  // INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

struct IntWmmaCase {
  const char *shape;
  uint32_t m, n, k;
  // Type suffixes for the instruction text, which random_ints also reads to pick the range of
  // values.
  const char *a_type, *b_type;
  // The layouts of A and B only. The test fixes C to row-major and D to column-major.
  bool a_col, b_col, satfinite;
};
void PrintTo(const IntWmmaCase &t, std::ostream *os) { *os << t.shape << " " << t.a_type; }

class IntWmma : public testing::TestWithParam<IntWmmaCase> {};

TEST_P(IntWmma, ProductEqualsTheExactHostProduct) {
  const IntWmmaCase &t = GetParam();
  std::mt19937 random(t.m * 7 + t.n + t.satfinite);
  IntMatrix a = random_ints(t.m, t.k, t.a_type, random), b = random_ints(t.k, t.n, t.b_type, random);
  IntMatrix c = random_ints(t.m, t.n, "s32", random);
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // A and B are packed here, with the line length as the stride. The cast to uint8_t keeps the
  // two's-complement byte, so an s8 value of -1 is stored as 0xff.
  for (uint32_t r = 0; r < t.m; ++r)
    for (uint32_t p = 0; p < t.k; ++p)
      buffer[kA + (t.a_col ? p * t.m + r : r * t.k + p)] = static_cast<uint8_t>(a.at(r, p));
  for (uint32_t p = 0; p < t.k; ++p)
    for (uint32_t col = 0; col < t.n; ++col)
      buffer[kB + (t.b_col ? col * t.k + p : p * t.n + col)] = static_cast<uint8_t>(b.at(p, col));
  for (uint32_t r = 0; r < t.m; ++r)
    for (uint32_t col = 0; col < t.n; ++col) {
      const int32_t v = static_cast<int32_t>(c.at(r, col));
      std::memcpy(&buffer[kC + (r * t.n + col) * 4], &v, 4);
    }
  // Four 8-bit elements per register and 32 lanes make 128 elements per register: 2 registers for
  // a 16x16 matrix, 4 for 32x16 and 1 for 8x16.
  const uint32_t a_regs = t.m * t.k / 128, b_regs = t.k * t.n / 128;
  // C and D are s32 and hold 256 elements in each of these shapes, so they take 8 registers each.
  const std::string ra = registers("%r", 20, a_regs), rb = registers("%r", 30, b_regs),
                    rc = registers("%r", 40, 8), rd = registers("%r", 50, 8);
  auto layout = [](bool col) { return std::string(col ? "col" : "row"); };
  const std::string shape = t.shape;
  std::string body = "  add.s64 %rd1, %rd0, 0;\n  add.s64 %rd2, %rd0, 8192;\n"
                     "  add.s64 %rd3, %rd0, 16384;\n  add.s64 %rd4, %rd0, 24576;\n";
  // A is loaded with .global and B without a state space, so the 8-bit loads run through both
  // address forms.
  body += "  wmma.load.a.sync.aligned." + layout(t.a_col) + "." + shape + ".global." + t.a_type +
          " " + ra + ", [%rd1];\n";
  body += "  wmma.load.b.sync.aligned." + layout(t.b_col) + "." + shape + "." + t.b_type + " " +
          rb + ", [%rd2];\n";
  body += "  wmma.load.c.sync.aligned.row." + shape + ".s32 " + rc + ", [%rd3];\n";
  // In wmma.mma the .satfinite suffix comes after the types; in mma.sync, further down, it stands
  // before them.
  body += "  wmma.mma.sync.aligned." + layout(t.a_col) + "." + layout(t.b_col) + "." + shape +
          ".s32." + t.a_type + "." + t.b_type + ".s32" + (t.satfinite ? ".satfinite " : " ") +
          rd + ", " + ra + ", " + rb + ", " + rc + ";\n";
  // D is stored column-major with an explicit stride of m, which is why it is read back at j * m +
  // i while C went in row-major.
  body += "  wmma.store.d.sync.aligned.col." + shape + ".global.s32 [%rd4], " + rd + ", " +
          std::to_string(t.m) + ";\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  int mismatches = 0, clamped = 0;
  for (uint32_t i = 0; i < t.m; ++i)
    for (uint32_t j = 0; j < t.n; ++j) {
      const int32_t expected = int_reference(a, b, c, i, j, t.satfinite);
      // Counts results that sit at either limit, so that a satfinite case in which no clamping
      // took place is reported and does not pass unnoticed. The count is only checked for
      // satfinite rows, because wrapped sums seldom land there.
      clamped += expected == INT32_MAX || expected == INT32_MIN;
      const int32_t got = result.at<int32_t>(kD + (j * t.m + i) * 4);
      if (got != expected && mismatches++ < 5)
        ADD_FAILURE() << "D[" << i << "][" << j << "] = " << got << ", expected " << expected;
    }
  EXPECT_EQ(mismatches, 0);
  if (t.satfinite)
    EXPECT_GT(clamped, 0) << "no sum reached the end of the range";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IntWmma,
    testing::Values(IntWmmaCase{"m16n16k16", 16, 16, 16, "s8", "s8", false, true, false},
                    IntWmmaCase{"m16n16k16", 16, 16, 16, "u8", "u8", true, false, true},
                    IntWmmaCase{"m32n8k16", 32, 8, 16, "s8", "s8", true, true, true},
                    IntWmmaCase{"m32n8k16", 32, 8, 16, "u8", "u8", false, false, false},
                    IntWmmaCase{"m8n32k16", 8, 32, 16, "u8", "u8", false, true, false},
                    IntWmmaCase{"m8n32k16", 8, 32, 16, "s8", "s8", true, false, true}),
    [](const testing::TestParamInfo<IntWmmaCase> &info) {
      const IntWmmaCase &t = info.param;
      return std::string(t.shape) + "_" + t.a_type + "_" + (t.a_col ? "c" : "r") +
             (t.b_col ? "c" : "r") + (t.satfinite ? "_satfinite" : "");
    });

struct IntMmaCase {
  const char *shape;
  // n is 8 in each of these shapes and is written into the test body.
  uint32_t m, k;
  const char *a_type, *b_type;
  bool satfinite;
};
void PrintTo(const IntMmaCase &t, std::ostream *os) { *os << t.shape << " " << t.a_type; }

// The ISA's fragment tables for 8-bit A and B: four consecutive elements of a row of A (of a
// column of B) in each register; C and D as for the 16-bit types (c_position), in m rows.
Position int_a_position(uint32_t lane, uint32_t i) {
  // i runs to 15 for m16n8k32, to 7 for m16n8k16 and to 3 for m8n8k16. The formula needs neither m
  // nor k, since the smaller shapes simply stop before the terms that would leave their matrix.
  const uint32_t group = lane / 4, thread = lane % 4;
  const bool low_row = i < 4 || (i >= 8 && i < 12);
  // Lane 6 is group 1 and thread 2. Its element 5 is A[9][8 + 1] = A[9][9], and its element 13,
  // present only for k = 32, is A[9][25].
  return {low_row ? group : group + 8, thread * 4 + (i & 3) + (i >= 8 ? 16 : 0)};
}
Position int_b_position(uint32_t lane, uint32_t i) {
  // Element 6 of lane 6 is B[8 + 2 + 16][1] = B[26][1]. For k = 16 a lane has one register of B,
  // so i stays below 4 and the offset of 16 is not reached.
  const uint32_t group = lane / 4, thread = lane % 4;
  return {thread * 4 + (i & 3) + (i >= 4 ? 16 : 0), group};
}

class IntMma : public testing::TestWithParam<IntMmaCase> {};

TEST_P(IntMma, FragmentsFollowTheIsaLayout) {
  const IntMmaCase &t = GetParam();
  std::mt19937 random(t.m * 3 + t.k + t.satfinite);
  IntMatrix a = random_ints(t.m, t.k, t.a_type, random), b = random_ints(t.k, 8, t.b_type, random);
  IntMatrix c = random_ints(t.m, 8, "s32", random);
  // Registers per lane. A needs 2, 4 or 1 for the three shapes, B needs 1 for k = 16 and 2 for k =
  // 32, and C needs 4 for m = 16 and 2 for m = 8.
  const uint32_t a_words = t.m * t.k / 128, b_words = t.k * 8 / 128, c_words = t.m * 8 / 32;
  // Word j of a fragment for lane l lives at region + (j * 32 + l) * 4.
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  for (uint32_t lane = 0; lane < 32; ++lane) {
    for (uint32_t i = 0; i < a_words * 4; ++i) {
      Position p = int_a_position(lane, i);
      // Element i is byte i % 4 of word i / 4, the lowest byte first, with the words of the 32
      // lanes interleaved.
      buffer[kA + ((i / 4) * 32 + lane) * 4 + i % 4] = static_cast<uint8_t>(a.at(p.row, p.col));
    }
    for (uint32_t i = 0; i < b_words * 4; ++i) {
      Position p = int_b_position(lane, i);
      buffer[kB + ((i / 4) * 32 + lane) * 4 + i % 4] = static_cast<uint8_t>(b.at(p.row, p.col));
    }
    // For m = 8 there are only two words, so c_position is asked for i < 2 and returns rows below
    // 8, inside the smaller matrix.
    for (uint32_t i = 0; i < c_words; ++i) {
      Position p = c_position(lane, i);
      const int32_t v = static_cast<int32_t>(c.at(p.row, p.col));
      std::memcpy(&buffer[kC + (i * 32 + lane) * 4], &v, 4);
    }
  }
  std::string body = "  mul.wide.u32 %rd5, %r0, 4;\n  add.s64 %rd1, %rd0, %rd5;\n";
  // All three operands are loaded as untyped words; whether the bytes are signed is said only by
  // the mma.sync itself.
  auto loads = [&](uint32_t first, uint32_t count, uint32_t region) {
    for (uint32_t j = 0; j < count; ++j)
      body += "  ld.global.b32 %r" + std::to_string(first + j) + ", [%rd1+" +
              std::to_string(region + j * 128) + "];\n";
  };
  loads(20, a_words, kA);
  loads(30, b_words, kB);
  loads(40, c_words, kC);
  body += "  mma.sync.aligned." + std::string(t.shape) + ".row.col" +
          (t.satfinite ? ".satfinite" : "") + ".s32." + t.a_type + "." + t.b_type + ".s32 " +
          registers("%r", 50, c_words) + ", " + registers("%r", 20, a_words) + ", " +
          registers("%r", 30, b_words) + ", " + registers("%r", 40, c_words) + ";\n";
  for (uint32_t j = 0; j < c_words; ++j)
    body += "  st.global.b32 [%rd1+" + std::to_string(kD + j * 128) + "], %r" +
            std::to_string(50 + j) + ";\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  int mismatches = 0;
  for (uint32_t lane = 0; lane < 32; ++lane)
    for (uint32_t i = 0; i < c_words; ++i) {
      Position p = c_position(lane, i);
      const int32_t expected = int_reference(a, b, c, p.row, p.col, t.satfinite);
      const int32_t got = result.at<int32_t>(kD + (i * 32 + lane) * 4);
      if (got != expected && mismatches++ < 5)
        ADD_FAILURE() << "lane " << lane << " element " << i << " (D[" << p.row << "][" << p.col
                      << "]): " << got << ", expected " << expected;
    }
  EXPECT_EQ(mismatches, 0);
}

// The table pairs A and B types with equal and with opposite signs, which catches an
// implementation that applies the signedness of one operand to both.
INSTANTIATE_TEST_SUITE_P(
    Shapes, IntMma,
    testing::Values(IntMmaCase{"m16n8k16", 16, 16, "s8", "s8", false},
                    IntMmaCase{"m16n8k16", 16, 16, "u8", "s8", true},
                    IntMmaCase{"m16n8k32", 16, 32, "s8", "u8", false},
                    IntMmaCase{"m16n8k32", 16, 32, "u8", "u8", true},
                    IntMmaCase{"m8n8k16", 8, 16, "s8", "s8", true},
                    IntMmaCase{"m8n8k16", 8, 16, "u8", "s8", false}),
    [](const testing::TestParamInfo<IntMmaCase> &info) {
      const IntMmaCase &t = info.param;
      return std::string(t.shape) + "_" + t.a_type + "_" + t.b_type +
             (t.satfinite ? "_satfinite" : "");
    });

// --- mma.sync of s4, u4 and b1 ---------------------------------------------------------------

struct SubByteCase {
  const char *name, *types; // types: what follows the shape and layouts
  // k * bits is 128 in both shapes. Split over the 4 threads of a group, that is 32 bits, so A and
  // B take exactly one register each.
  uint32_t k, bits;         // elements of k, bits of an element
  // The sign flags repeat what the type string says and have to agree with it. popc_and matters
  // only when bits is 1.
  bool a_signed, b_signed, satfinite, popc_and;
};
void PrintTo(const SubByteCase &t, std::ostream *os) { *os << t.name; }

class SubByteMma : public testing::TestWithParam<SubByteCase> {};

// m8n8k32 and m8n8k128 in the ISA's layout: A's one register holds A[group][per thread + i]
// for its per = 32 / bits elements, B's B[per thread + i][group], C and D C[group][2 thread + i];
// against an exact host sum (b1: of the bits' XOR or AND).
TEST_P(SubByteMma, FragmentsFollowTheIsaLayout) {
  const SubByteCase &t = GetParam();
  std::mt19937 random(t.k + t.bits + t.satfinite);
  // For 4-bit types a register holds 8 elements and the mask is 15; for b1 it holds 32 and the
  // mask is 1.
  const uint32_t per = 32 / t.bits, mask = (1u << t.bits) - 1;
  std::uniform_int_distribution<uint32_t> element(0, mask);
  // Interprets a raw element. A signed one with its top bit set has 2^bits subtracted, so 0xf as
  // s4 is 15 - 16 = -1, while as u4 it stays 15.
  auto value = [&](uint32_t raw, bool is_signed) {
    return is_signed && (raw >> (t.bits - 1)) ? int64_t(raw) - (int64_t(1) << t.bits)
                                              : int64_t(raw);
  };
  // Raw element patterns, both row-major: A is 8 x k and B is k x 8.
  std::vector<uint32_t> a(8 * t.k), b(t.k * 8);
  for (uint32_t &x : a)
    x = element(random);
  for (uint32_t &x : b)
    x = element(random);
  IntMatrix c = random_ints(8, 8, "s32", random);
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  for (uint32_t lane = 0; lane < 32; ++lane) {
    const uint32_t group = lane / 4, thread = lane % 4;
    uint32_t wa = 0, wb = 0;
    for (uint32_t i = 0; i < per; ++i) {
      // Element i goes to bits [bits * i, bits * (i + 1)) of the register. For b1 the last element
      // of thread 3 is column 32 * 3 + 31 = 127.
      wa |= a[group * t.k + per * thread + i] << (t.bits * i);
      wb |= b[(per * thread + i) * 8 + group] << (t.bits * i);
    }
    std::memcpy(&buffer[kA + lane * 4], &wa, 4);
    std::memcpy(&buffer[kB + lane * 4], &wb, 4);
    for (uint32_t e = 0; e < 2; ++e) {
      const int32_t v = static_cast<int32_t>(c.at(group, 2 * thread + e));
      std::memcpy(&buffer[kC + (e * 32 + lane) * 4], &v, 4);
    }
  }
  // The offsets 16512 and 24704 are the regions of C and D plus 128, the second word of a lane.
  // One register each suffices for A and B, so the operand lists are fixed.
  std::string body = "  mul.wide.u32 %rd5, %r0, 4;\n  add.s64 %rd1, %rd0, %rd5;\n"
                     "  ld.global.b32 %r20, [%rd1];\n  ld.global.b32 %r30, [%rd1+8192];\n"
                     "  ld.global.b32 %r40, [%rd1+16384];\n  ld.global.b32 %r41, [%rd1+16512];\n"
                     "  mma.sync.aligned." +
                     std::string(t.types) +
                     " {%r50, %r51}, {%r20}, {%r30}, {%r40, %r41};\n"
                     "  st.global.b32 [%rd1+24576], %r50;\n  st.global.b32 [%rd1+24704], %r51;\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  int mismatches = 0;
  for (uint32_t lane = 0; lane < 32; ++lane)
    for (uint32_t e = 0; e < 2; ++e) {
      const uint32_t row = lane / 4, col = 2 * (lane % 4) + e;
      int64_t sum = c.at(row, col);
      for (uint32_t p = 0; p < t.k; ++p) {
        const uint32_t x = a[row * t.k + p], y = b[p * 8 + col];
        // For b1 the sum adds 0 or 1 per position, which equals the population count of the
        // 128-bit XOR or AND. The 4-bit types multiply the interpreted values.
        sum += t.bits == 1 ? (t.popc_and ? x & y : x ^ y) : value(x, t.a_signed) * value(y, t.b_signed);
      }
      // The same final step as int_reference, repeated here because A and B are raw patterns and
      // not IntMatrix values.
      const int32_t expected =
          t.satfinite ? static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX))
                      : static_cast<int32_t>(static_cast<uint32_t>(sum));
      const int32_t got = result.at<int32_t>(kD + (e * 32 + lane) * 4);
      if (got != expected && mismatches++ < 5)
        ADD_FAILURE() << "D[" << row << "][" << col << "] = " << got << ", expected " << expected;
    }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SubByteMma,
    testing::Values(
        SubByteCase{"s4_s4", "m8n8k32.row.col.s32.s4.s4.s32", 32, 4, true, true, false, false},
        SubByteCase{"u4_s4_satfinite", "m8n8k32.row.col.satfinite.s32.u4.s4.s32", 32, 4, false,
                    true, true, false},
        SubByteCase{"u4_u4", "m8n8k32.row.col.s32.u4.u4.s32", 32, 4, false, false, false, false},
        SubByteCase{"b1_xor", "m8n8k128.row.col.s32.b1.b1.s32.xor.popc", 128, 1, false, false,
                    false, false},
        SubByteCase{"b1_and", "m8n8k128.row.col.s32.b1.b1.s32.and.popc", 128, 1, false, false,
                    false, true}),
    [](const testing::TestParamInfo<SubByteCase> &info) { return std::string(info.param.name); });

// --- mma.sync of f64 -------------------------------------------------------------------------

// m8n8k4 in the ISA's layout (A[group][thread], B[thread][group], C and D
// [group][2 thread + i]) against fused multiply-adds in the order of k, with values whose
// products and sums round, and a NaN that comes out canonical.
TEST(MmaSyncF64, FusedMultiplyAddsInTheOrderOfK) {
  std::mt19937 random(64);
  std::uniform_real_distribution<double> any(-3.0, 3.0);
  double a[8][4], b[4][8], c[8][8];
  for (auto &row : a)
    for (double &x : row)
      x = any(random);
  for (auto &row : b)
    for (double &x : row)
      x = any(random) * 1e-9;
  // The products reach about 9e-9, while doubles between 2^24 and 2^25 are 2^-28, about 3.7e-9,
  // apart. Each product is therefore of the order of the last bit of a large C, and adding it
  // rounds.
  for (auto &row : c)
    for (double &x : row)
      x = any(random) * 1e7;
  // A[5][2] takes part in every element of row 5 of D, so those eight results are NaN and the
  // other rows are unaffected.
  a[5][2] = std::numeric_limits<double>::quiet_NaN();
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  for (uint32_t lane = 0; lane < 32; ++lane) {
    const uint32_t group = lane / 4, thread = lane % 4;
    // Elements are 8 bytes, so a lane's slot is at 8 * lane and the second word of C or D follows
    // 32 * 8 = 256 bytes later.
    std::memcpy(&buffer[kA + lane * 8], &a[group][thread], 8);
    std::memcpy(&buffer[kB + lane * 8], &b[thread][group], 8);
    for (uint32_t e = 0; e < 2; ++e)
      std::memcpy(&buffer[kC + (e * 32 + lane) * 8], &c[group][2 * thread + e], 8);
  }
  // The offsets 16640 and 24832 are the regions of C and D plus 256. The values sit in %rd
  // registers, because the kernel frame declares 64-bit registers only as .b64.
  std::string body = "  mul.wide.u32 %rd5, %r0, 8;\n  add.s64 %rd1, %rd0, %rd5;\n"
                     "  ld.global.f64 %rd6, [%rd1];\n  ld.global.f64 %rd7, [%rd1+8192];\n"
                     "  ld.global.f64 %rd8, [%rd1+16384];\n  ld.global.f64 %rd9, [%rd1+16640];\n"
                     "  mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%rd10, %rd11}, {%rd6}, "
                     "{%rd7}, {%rd8, %rd9};\n"
                     "  st.global.f64 [%rd1+24576], %rd10;\n  st.global.f64 [%rd1+24832], %rd11;\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  int mismatches = 0, rounded = 0;
  for (uint32_t lane = 0; lane < 32; ++lane)
    for (uint32_t e = 0; e < 2; ++e) {
      const uint32_t group = lane / 4, col = 2 * (lane % 4) + e;
      double expected = c[group][col], plain = c[group][col];
      for (uint32_t p = 0; p < 4; ++p) {
        // A single rounding per step, starting from C and going up in k.
        expected = std::fma(a[group][p], b[p][col], expected);
        plain = plain + a[group][p] * b[p][col];
      }
      rounded += plain != expected;
      // The comparison with itself is true only for NaN. The bits of a host NaN are not fixed, so
      // the canonical quiet NaN is demanded instead of whatever fma returned.
      const uint64_t want = expected != expected ? 0xfff8000000000000ull
                                                 : std::bit_cast<uint64_t>(expected);
      const uint64_t got = result.at<uint64_t>(kD + (e * 32 + lane) * 8);
      if (got != want && mismatches++ < 5)
        ADD_FAILURE() << "D[" << group << "][" << col << "] = " << std::bit_cast<double>(got)
                      << ", expected " << expected;
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(rounded, 0) << "no element tells fused from separate rounding";
}

// --- ldmatrix -------------------------------------------------------------------------------

struct LdmatrixCase {
  // 1, 2 or 4: the number after the x in the instruction, which is also the number of destination
  // registers.
  uint32_t matrices;
  bool transpose;
  bool generic; // a generic address (cvta.shared) and no state space
};
void PrintTo(const LdmatrixCase &t, std::ostream *os) { *os << "x" << t.matrices; }

class Ldmatrix : public testing::TestWithParam<LdmatrixCase> {};

// Shared memory holds four 8x8 matrices of b16, rows 32 bytes apart, element (q, c) of matrix
// m being 0x1000 m + 0x10 q + c. Lane 8 m + r gives the address of memory row 7 - r, so row r
// of what is loaded is memory row 7 - r.
TEST_P(Ldmatrix, LanesReceiveTheIsaFragments) {
  const LdmatrixCase &t = GetParam();
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  for (uint32_t m = 0; m < 4; ++m)
    for (uint32_t q = 0; q < 8; ++q)
      for (uint32_t c = 0; c < 8; ++c) {
        // The value encodes its own position, so a mismatch shows where the element came from:
        // 0x2035 is matrix 2, row 3, column 5.
        uint16_t value = static_cast<uint16_t>(0x1000 * m + 0x10 * q + c);
        // A matrix takes 8 rows of 32 bytes, 256 in all, of which the first 16 bytes of each row
        // are used. The four matrices fill 1024 bytes.
        std::memcpy(&buffer[m * 256 + q * 32 + c * 2], &value, 2);
      }
  // The lanes first copy 8 words each, 128 bytes apart, which moves the 1024 bytes to smem; the
  // bar.sync makes them visible before any lane reads rows stored by others. Then %r7 = smem + 256
  // * (lane / 8) + 32 * (7 - lane % 8): lane 10 points at offset 256 + 5 * 32 = 416. Reversing the
  // rows shows that the addresses of the lanes are used and not a consecutive block from the first
  // one.
  std::string body = R"(
  mul.wide.u32 %rd5, %r0, 4;
  add.s64 %rd1, %rd0, %rd5;
  mov.u32 %r1, smem;
  mul.lo.u32 %r2, %r0, 4;
  add.u32 %r3, %r1, %r2;
  ld.global.b32 %r4, [%rd1];
  st.shared.b32 [%r3], %r4;
  ld.global.b32 %r4, [%rd1+128];
  st.shared.b32 [%r3+128], %r4;
  ld.global.b32 %r4, [%rd1+256];
  st.shared.b32 [%r3+256], %r4;
  ld.global.b32 %r4, [%rd1+384];
  st.shared.b32 [%r3+384], %r4;
  ld.global.b32 %r4, [%rd1+512];
  st.shared.b32 [%r3+512], %r4;
  ld.global.b32 %r4, [%rd1+640];
  st.shared.b32 [%r3+640], %r4;
  ld.global.b32 %r4, [%rd1+768];
  st.shared.b32 [%r3+768], %r4;
  ld.global.b32 %r4, [%rd1+896];
  st.shared.b32 [%r3+896], %r4;
  bar.sync 0;
  shr.u32 %r5, %r0, 3;
  and.b32 %r6, %r0, 7;
  sub.u32 %r6, 7, %r6;
  mul.lo.u32 %r5, %r5, 256;
  mul.lo.u32 %r6, %r6, 32;
  add.u32 %r7, %r1, %r5;
  add.u32 %r7, %r7, %r6;
)";
  const std::string regs = registers("%r", 20, t.matrices);
  const std::string form =
      "ldmatrix.sync.aligned.m8n8.x" + std::to_string(t.matrices) + (t.transpose ? ".trans" : "");
  // The generic form widens the shared address to 64 bits and converts it with cvta.shared, so the
  // instruction has to find out by itself that the address lies in shared memory.
  if (t.generic)
    body += "  cvt.u64.u32 %rd6, %r7;\n  cvta.shared.u64 %rd7, %rd6;\n  " + form + ".b16 " + regs +
            ", [%rd7];\n";
  else
    body += "  " + form + ".shared.b16 " + regs + ", [%r7];\n";
  for (uint32_t m = 0; m < t.matrices; ++m)
    body += "  st.global.b32 [%rd1+" + std::to_string(kD + m * 128) + "], %r" +
            std::to_string(20 + m) + ";\n";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  for (uint32_t m = 0; m < t.matrices; ++m)
    for (uint32_t lane = 0; lane < 32; ++lane) {
      // ISA: lane l holds row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1 of the loaded matrix;
      // with .trans, of its transpose.
      auto loaded = [&](uint32_t row, uint32_t col) { return 0x1000 * m + 0x10 * (7 - row) + col; };
      // Lane 6 of matrix 0 has row 1 and column 4: it receives 0x64 and 0x65, packed as
      // 0x00650064. With .trans the indices swap, giving loaded(4, 1) = 0x31 and loaded(5, 1) =
      // 0x21.
      const uint32_t row = lane / 4, col = 2 * (lane % 4);
      const uint32_t low = t.transpose ? loaded(col, row) : loaded(row, col);
      const uint32_t high = t.transpose ? loaded(col + 1, row) : loaded(row, col + 1);
      EXPECT_EQ(result.at<uint32_t>(kD + (m * 32 + lane) * 4), low | (high << 16))
          << "matrix " << m << " lane " << lane;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Ldmatrix,
                         testing::Values(LdmatrixCase{1, false, false},
                                         LdmatrixCase{2, false, false},
                                         LdmatrixCase{4, false, false},
                                         LdmatrixCase{4, true, false}, LdmatrixCase{2, true, true},
                                         LdmatrixCase{1, false, true}),
                         [](const testing::TestParamInfo<LdmatrixCase> &info) {
                           const LdmatrixCase &t = info.param;
                           return "x" + std::to_string(t.matrices) + (t.transpose ? "_trans" : "") +
                                  (t.generic ? "_generic" : "_shared");
                         });

// --- cp.async -------------------------------------------------------------------------------

struct CopyCase {
  const char *name;
  const char *level;
  uint32_t size;
  // Starts with its own comma or is empty. The third operand may be a source size, as a constant
  // or in %r7, or a predicate, and the kernel sets up %r7, %p1 and %p2 for it.
  const char *tail; // the operands after the size, with their setup
  uint32_t copied;  // bytes taken from the source; the rest of `size` is zero
};
void PrintTo(const CopyCase &t, std::ostream *os) { *os << t.name; }

class CpAsync : public testing::TestWithParam<CopyCase> {};

// Each lane copies global bytes [16 l, 16 l + size) to shared memory that holds 0xab bytes,
// waits, and writes its 16 shared bytes back to region D.
TEST_P(CpAsync, CopiesAndZeroFillsBeyondTheSourceSize) {
  const CopyCase &t = GetParam();
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  // 512 bytes are 16 for each of the 32 lanes. As 7 is odd, no value repeats within 256
  // consecutive bytes, so a copy from a nearby wrong offset shows.
  for (uint32_t k = 0; k < 512; ++k)
    buffer[k] = static_cast<uint8_t>(k * 7 + 1);
  // The 0xab fill tells bytes that were zeroed from bytes that were not touched. %r7 holds 5 for
  // the register form of the source size; %p1 compares a register with itself and is true in each
  // lane, and %p2 is its opposite.
  std::string body = R"(
  mul.wide.u32 %rd5, %r0, 16;
  add.s64 %rd1, %rd0, %rd5;
  mov.u32 %r1, smem;
  mul.lo.u32 %r2, %r0, 16;
  add.u32 %r3, %r1, %r2;
  st.shared.v4.b32 [%r3], {0xabababab, 0xabababab, 0xabababab, 0xabababab};
  mov.u32 %r7, 5;
  setp.eq.u32 %p1, %r0, %r0;
  setp.ne.u32 %p2, %r0, %r0;
)";
  body += "  cp.async." + std::string(t.level) + ".shared.global [%r3], [%rd1], " +
          std::to_string(t.size) + t.tail + ";\n";
  // The shared bytes may only be read once the copy has completed. The commit closes the group,
  // wait_group 0 leaves no group pending, and wait_all is included so that it is executed as well.
  body += R"(  cp.async.commit_group;
  cp.async.wait_group 0;
  cp.async.wait_all;
  ld.shared.v4.b32 {%r10, %r11, %r12, %r13}, [%r3];
  st.global.v4.b32 [%rd1+24576], {%r10, %r11, %r12, %r13};)";
  KernelRun result = run(kernel(body), buffer);
  ASSERT_FALSE(result.fault) << result.fault->detail;
  for (uint32_t lane = 0; lane < 32; ++lane)
    for (uint32_t k = 0; k < 16; ++k) {
      // Three zones: source bytes, zero fill up to the copy size, then the old 0xab. For ca8_src3
      // these are bytes 0 to 2, 3 to 7 and 8 to 15.
      const uint32_t expected = k < t.copied ? static_cast<uint8_t>((lane * 16 + k) * 7 + 1)
                                : k < t.size ? 0
                                             : 0xab;
      ASSERT_EQ(result.bytes[kD + lane * 16 + k], expected) << "lane " << lane << " byte " << k;
    }
}

// A true predicate means the source is ignored, so ca16_ignore_true expects 16 zero bytes and the
// false one a full copy. A source size of 0 has the same effect as the true predicate. The
// prefetch hint in the last row must not change the data.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CpAsync,
    testing::Values(CopyCase{"ca4", "ca", 4, "", 4}, CopyCase{"ca8", "ca", 8, "", 8},
                    CopyCase{"ca16", "ca", 16, "", 16}, CopyCase{"cg16", "cg", 16, "", 16},
                    CopyCase{"ca8_src3", "ca", 8, ", 3", 3},
                    CopyCase{"cg16_src0", "cg", 16, ", 0", 0},
                    CopyCase{"cg16_src_register", "cg", 16, ", %r7", 5},
                    CopyCase{"ca16_ignore_true", "ca", 16, ", %p1", 0},
                    CopyCase{"ca16_ignore_false", "ca", 16, ", %p2", 16},
                    CopyCase{"cg16_prefetch", "cg.L2::128B", 16, ", 16", 16}),
    [](const testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

// --- faults and decode errors ---------------------------------------------------------------

const char *const kLoadA =
    "wmma.load.a.sync.aligned.row.m16n16k16.global.f16 {%r20, %r21, %r22, %r23, %r24, %r25, "
    "%r26, %r27}, ";

struct FaultCase {
  const char *name;
  std::string body;
  uint32_t threads;
  exec::Fault::Kind kind;
  // A part of the expected report, not the whole, so the message may carry addresses and other
  // values around it.
  const char *detail;
};
void PrintTo(const FaultCase &t, std::ostream *os) { *os << t.name; }

class TensorFault : public testing::TestWithParam<FaultCase> {};

TEST_P(TensorFault, FaultsWithAClearReport) {
  const FaultCase &t = GetParam();
  KernelRun result = run(kernel(t.body), std::vector<uint8_t>(kBufferBytes, 0), t.threads);
  // An ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(result.fault);
  EXPECT_EQ(result.fault->kind, t.kind);
  EXPECT_NE(result.fault->detail.find(t.detail), std::string::npos) << result.fault->detail;
}

using Kind = exec::Fault::Kind;
// The address cases sit just past a limit. Offset 32760 leaves 8 bytes of the 32768-byte buffer,
// while a row of A needs 32; 32768 is its very end, as is 16384 for smem. Offset 1 breaks the
// 2-byte alignment of f16, 8 the 16-byte alignment of an ldmatrix row, and 4 that of an 8-byte
// copy. In the case with two halves, both branches hold the same instruction text at different
// places, so each half waits for lanes that never arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorFault,
    testing::Values(
        FaultCase{"partial_warp", std::string("  ") + kLoadA + "[%rd0], 16;", 16,
                  Kind::IllegalInstruction, "needs all 32 lanes"},
        FaultCase{"lanes_disagree",
                  "  cvt.u64.u32 %rd1, %r0;\n  add.s64 %rd2, %rd0, %rd1;\n  " +
                      std::string(kLoadA) + "[%rd2], 16;",
                  32, Kind::IllegalInstruction, "another address or stride"},
        FaultCase{"outside_the_buffer",
                  "  add.s64 %rd2, %rd0, 32760;\n  " + std::string(kLoadA) + "[%rd2], 16;", 32,
                  Kind::IllegalAddress, "bytes past the end of a"},
        FaultCase{"misaligned_element",
                  "  add.s64 %rd2, %rd0, 1;\n  " + std::string(kLoadA) + "[%rd2], 16;", 32,
                  Kind::MisalignedAddress, "not aligned"},
        FaultCase{"mma_after_a_lane_exits",
                  "  setp.eq.u32 %p1, %r0, 3;\n  @%p1 ret;\n"
                  "  mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%f0, %f1, %f2, %f3}, "
                  "{%r1, %r2}, {%r3}, {%f4, %f5, %f6, %f7};",
                  32, Kind::IllegalInstruction, "lane 3 has exited"},
        FaultCase{"halves_of_the_warp_at_different_loads",
                  "  setp.lt.u32 %p1, %r0, 16;\n  @%p1 bra LOW;\n  " + std::string(kLoadA) +
                      "[%rd0], 16;\n  bra.uni DONE;\nLOW:\n  " + std::string(kLoadA) +
                      "[%rd0], 16;\nDONE:",
                  32, Kind::WarpSyncDeadlock, "none can go on"},
        FaultCase{"ldmatrix_misaligned_row",
                  "  mov.u32 %r1, smem;\n  add.u32 %r1, %r1, 8;\n"
                  "  ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%r2}, [%r1];",
                  32, Kind::MisalignedAddress, "not aligned to 16"},
        FaultCase{"ldmatrix_past_shared_memory",
                  "  mov.u32 %r1, smem;\n  add.u32 %r1, %r1, 16384;\n"
                  "  ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%r2}, [%r1];",
                  32, Kind::IllegalAddress, "shared memory"},
        FaultCase{"copy_source_size_too_large",
                  "  mov.u32 %r1, smem;\n  cp.async.cg.shared.global [%r1], [%rd0], 16, 17;", 32,
                  Kind::IllegalInstruction, "larger than its 16-byte copy"},
        FaultCase{"copy_source_misaligned",
                  "  mov.u32 %r1, smem;\n  cp.async.ca.shared.global [%r1], [%rd0+4], 8;", 32,
                  Kind::MisalignedAddress, "not aligned to 8"},
        FaultCase{"copy_source_outside",
                  "  mov.u32 %r1, smem;\n  cp.async.ca.shared.global [%r1], [%rd0+32768], 4;", 32,
                  Kind::IllegalAddress, "4 bytes past the end of a"}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// A store whose last rows fall outside the buffer faults before it writes any element.
TEST(TensorFault, FaultingStoreWritesNothing) {
  // The stride of 512 f32 elements is 2048 bytes, so rows 0 to 3 fit in region D and row 4 begins
  // exactly at the end of the buffer. A store that checked row by row would leave the first four
  // behind. The stored value is 1.0, so such a write would show against the zeroed buffer.
  KernelRun result = run(kernel(R"(
  add.s64 %rd4, %rd0, 24576;
  mov.f32 %f0, 0f3F800000;
  wmma.store.d.sync.aligned.row.m16n16k16.global.f32 [%rd4], {%f0, %f0, %f0, %f0, %f0, %f0, %f0, %f0}, 512;)"),
                         std::vector<uint8_t>(kBufferBytes, 0));
  ASSERT_TRUE(result.fault);
  EXPECT_EQ(result.fault->kind, exec::Fault::Kind::IllegalAddress);
  for (uint32_t k = kD; k < kBufferBytes; ++k)
    ASSERT_EQ(result.bytes[k], 0) << "byte " << k << " was written";
}

struct DecodeCase {
  const char *name;
  std::string body;
  exec::DecodeResult::Status status;
  // A part of the message, as in FaultCase. Together with the status it makes sure that the text
  // was refused for the intended reason and not for some other mistake in the body.
  const char *message;
};
void PrintTo(const DecodeCase &t, std::ostream *os) { *os << t.name; }

class TensorDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(TensorDecode, RejectsBadFormsWithAReason) {
  const DecodeCase &t = GetParam();
  // Only decodes: the body is wrapped in the usual kernel frame but never launched, so registers
  // need no meaningful values. It calls decode_text and not run(), because the status and message
  // are what is checked.
  exec::DecodeResult result = exec_test::decode_text(kernel(t.body));
  EXPECT_EQ(result.status, t.status) << result.message;
  EXPECT_NE(result.message.find(t.message), std::string::npos) << result.message;
}

using Status = exec::DecodeResult::Status;
// The register counts follow from the fragment sizes used above: an f16 A takes 8 registers, and
// the s8 A of m16n8k32 has 16 * 32 / 128 = 4, so a list of two is refused. Several rows pair a
// known type with a shape that does not take it, such as tf32 with m16n16k16 or f16 with m16n16k8,
// so the check has to look at the combination and not at each part alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorDecode,
    testing::Values(
        DecodeCase{"too_few_registers",
                   "  wmma.load.a.sync.aligned.row.m16n16k16.f16 {%r1, %r2, %r3, %r4}, [%rd0];",
                   Status::Invalid, "takes 8 registers, not 4"},
        DecodeCase{"sixteen_bit_register",
                   "  wmma.load.c.sync.aligned.row.m16n16k16.f16 {%h1, %r2, %r3, %r4}, [%rd0];",
                   Status::Invalid, "not 32 bits wide"},
        DecodeCase{"without_aligned",
                   "  wmma.load.c.sync.row.m16n16k16.f16 {%r1, %r2, %r3, %r4}, [%rd0];",
                   Status::Invalid, "needs .sync.aligned"},
        DecodeCase{"four_bit_wmma", "  wmma.load.a.sync.aligned.row.m8n8k32.s4 {%r1}, [%rd0];",
                   Status::Unsupported, "supports the shapes"},
        DecodeCase{"integer_wmma_a_of_s32",
                   "  wmma.load.a.sync.aligned.row.m16n16k16.s32 {%r1, %r2}, [%rd0];",
                   Status::Unsupported, "not supported"},
        DecodeCase{"integer_wmma_accumulator_of_s8",
                   "  wmma.load.c.sync.aligned.row.m16n16k16.s8 {%r1, %r2}, [%rd0];",
                   Status::Unsupported, "not supported"},
        DecodeCase{"integer_mma_of_k8",
                   "  mma.sync.aligned.m16n8k8.row.col.s32.s8.s8.s32 {%r1, %r2, %r3, %r4}, "
                   "{%r5}, {%r6}, {%r7, %r8, %r9, %r10};",
                   Status::Unsupported, "type combination"},
        DecodeCase{"integer_mma_too_few_a_registers",
                   "  mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%r1, %r2, %r3, %r4}, "
                   "{%r5, %r11}, {%r6, %r12}, {%r7, %r8, %r9, %r10};",
                   Status::Invalid, "takes 4 registers, not 2"},
        DecodeCase{"float_mma_satfinite",
                   "  mma.sync.aligned.m16n8k8.row.col.satfinite.f32.f16.f16.f32 {%f0, %f1, %f2, "
                   "%f3}, {%r1, %r2}, {%r3}, {%f4, %f5, %f6, %f7};",
                   Status::Unsupported, "satfinite"},
        DecodeCase{"bf16_accumulator",
                   "  wmma.load.c.sync.aligned.row.m16n16k16.bf16 {%r1, %r2, %r3, %r4}, [%rd0];",
                   Status::Unsupported, "not supported"},
        DecodeCase{"mma_other_shape",
                   "  mma.sync.aligned.m8n8k4.row.col.f32.f16.f16.f32 {%f0, %f1, %f2, %f3, %f4, "
                   "%f5, %f6, %f7}, {%r1, %r2}, {%r3, %r4}, {%f8, %f9, %f10, %f11, %f12, %f13, "
                   "%f14, %f15};",
                   Status::Unsupported, "mma.m8n8k4 supports the type .f64"},
        DecodeCase{"tf32_of_another_shape",
                   "  wmma.load.a.sync.aligned.row.m16n16k16.tf32 {%r1, %r2, %r3, %r4}, [%rd0];",
                   Status::Unsupported, "of .tf32 supports the shape .m16n16k8"},
        DecodeCase{"half_of_k8",
                   "  wmma.load.a.sync.aligned.row.m16n16k8.f16 {%r1, %r2, %r3, %r4}, [%rd0];",
                   Status::Unsupported, "supports .tf32 A and B"},
        DecodeCase{"b1_mma_without_popc",
                   "  mma.sync.aligned.m8n8k128.row.col.s32.b1.b1.s32 {%r1, %r2}, {%r3}, {%r4}, "
                   "{%r5, %r6};",
                   Status::Invalid, "needs .xor.popc or .and.popc"},
        DecodeCase{"s4_mma_of_k128",
                   "  mma.sync.aligned.m8n8k128.row.col.s32.s4.s4.s32.xor.popc {%r1, %r2}, {%r3}, "
                   "{%r4}, {%r5, %r6};",
                   Status::Unsupported, "supports .s32.b1.b1.s32"},
        DecodeCase{"f64_mma_of_32_bit_registers",
                   "  mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%r1, %r2}, {%rd1}, "
                   "{%rd2}, {%rd3, %rd4};",
                   Status::Invalid, "is not 64 bits wide"},
        DecodeCase{"mma_col_row",
                   "  mma.sync.aligned.m16n8k8.col.row.f32.f16.f16.f32 {%f0, %f1, %f2, %f3}, "
                   "{%r1, %r2}, {%r3}, {%f4, %f5, %f6, %f7};",
                   Status::Invalid, "needs the layouts .row.col"},
        DecodeCase{"mma_bf16_half_accumulator",
                   "  mma.sync.aligned.m16n8k8.row.col.f16.bf16.bf16.f16 {%r4, %r5}, "
                   "{%r1, %r2}, {%r3}, {%r6, %r7};",
                   Status::Unsupported, "type combination"},
        DecodeCase{"ldmatrix_global", "  ldmatrix.sync.aligned.m8n8.x1.global.b16 {%r1}, [%rd0];",
                   Status::Invalid, "reads shared memory"},
        DecodeCase{"ldmatrix_count_mismatch",
                   "  ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%r1}, [smem];", Status::Invalid,
                   "takes 2 registers, not 1"},
        DecodeCase{"copy_cg_of_8", "  cp.async.cg.shared.global [smem], [%rd0], 8;",
                   Status::Invalid, "copies 16 bytes, not 8"},
        DecodeCase{"copy_ca_of_12", "  cp.async.ca.shared.global [smem], [%rd0], 12;",
                   Status::Invalid, "4, 8 or 16 bytes, not 12"},
        DecodeCase{"copy_size_register", "  cp.async.ca.shared.global [smem], [%rd0], %r1;",
                   Status::Invalid, "must be a constant"},
        DecodeCase{"copy_to_global", "  cp.async.ca.global.global [%rd0], [%rd0], 4;",
                   Status::Invalid, "from .global to .shared"},
        DecodeCase{"wait_group_register", "  cp.async.wait_group %r1;", Status::Invalid,
                   "non-negative integer"},
        DecodeCase{"bulk_copy",
                   "  cp.async.bulk.shared::cluster.global [smem], [%rd0], 16, [%rd1];",
                   Status::Unsupported, "not supported"}),
    [](const testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

} // namespace
