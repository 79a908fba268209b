// The warp-wide matrix instructions and the asynchronous copies: fragments gathered from the
// lanes' registers into whole matrices, multiplied in a fixed order, and scattered back.
//
// Fragment layouts. mma.sync and ldmatrix use the layouts the PTX ISA documents (groupID =
// lane / 4, threadID_in_group = lane % 4). The ISA leaves the wmma fragments' layout open; here
// a fragment of an R x C matrix holds U = R * C / 32 elements a lane: element n of lane l is
// the matrix element number l * U + n % U in row-major order, and a fragment with more
// elements than U (the f16 A and B fragments: 16 a lane) repeats them. Registers hold their
// elements from the low half up.
//
// Arithmetic. D[i][j] starts as C[i][j] in float and adds A[i][p] * B[p][j] for p = 0, 1, ...,
// K - 1 in that order, each product exact (f16 and bf16 products fit a float) and each sum
// rounded to nearest float; an f16 D is that float rounded to nearest f16 once. Subnormal
// inputs and results are kept, and NaN results are the canonical NaN. A GPU's tensor cores sum
// in an order and with an internal precision of their own, so results whose partial sums
// round may differ from a GPU's in the last bits. The integer forms (s8 and u8 A and B, s32 C
// and D) sum exactly: D is the sum modulo 2^32, or with .satfinite the sum clamped to the s32
// range, so that they agree with a GPU bit for bit.
//
// cp.async copies at once: the data is in shared memory when the instruction completes, which
// is one order a GPU may produce, so commit_group and wait_group have nothing left to wait for.
#include "exec/interpreter/ops_tensor.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "exec/semantics/float_math.h"
#include "exec/interpreter/ops_memory.h"

namespace exec {

namespace {

float to_float(Elem elem, uint32_t bits) {
  switch (elem) {
  case Elem::F16:
    return fp::f16_to_f32(fp::Half{static_cast<uint16_t>(bits)});
  case Elem::BF16:
    return fp::bf16_to_f32(fp::BFloat16{static_cast<uint16_t>(bits)});
  case Elem::F32:
    return fp::f32_from_bits(bits);
  case Elem::TF32:
    // The tensor cores read 10 bits of an f32's mantissa: the 13 low ones are ignored.
    return fp::f32_from_bits(bits & ~0x1fffu);
  case Elem::S8:
  case Elem::U8:
  case Elem::S32:
  case Elem::F64:
  case Elem::S4:
  case Elem::U4:
  case Elem::B1:
    break; // the integer and f64 forms multiply on their own (integer_multiply, mma_sync_f64)
  }
  return 0;
}

uint32_t from_float(Elem elem, float value) {
  const uint32_t bits = fp::bits_of(value);
  switch (elem) {
  case Elem::F16:
    return fp::f32_to_f16(value).bits;
  case Elem::BF16:
    return fp::f32_to_bf16(value).bits;
  case Elem::F32:
  case Elem::TF32:
    return value != value ? fp::kCanonicalNanF32 : bits;
  case Elem::S8:
  case Elem::U8:
  case Elem::S32:
  case Elem::F64:
  case Elem::S4:
  case Elem::U4:
  case Elem::B1:
    break;
  }
  return 0;
}

// The bits of element n of a register's elements (low elements in the low bits).
uint32_t element_in(uint64_t word, Elem elem, uint32_t n) {
  const uint32_t per = per_register(elem), bits = 32 / per;
  const uint32_t value = static_cast<uint32_t>(word >> (bits * (n % per)));
  return per == 1 ? value : value & ((1u << bits) - 1);
}

// Element n of a fragment in one lane's registers.
uint32_t element(const Lanes &w, const uint32_t *slots, Elem elem, uint32_t lane, uint32_t n) {
  return element_in(w.src(slots[n / per_register(elem)])[lane], elem, n);
}

// A fragment's element values per lane, packed into its registers.
void write_fragment(Lanes &w, const uint32_t *slots, uint32_t registers, Elem elem,
                    const uint32_t (*values)[64]) {
  const uint32_t per = per_register(elem), bits = 32 / per;
  for (uint32_t r = 0; r < registers; ++r) {
    uint64_t *row = w.dst(slots[r]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      uint32_t word = 0;
      for (uint32_t k = 0; k < per; ++k)
        word |= values[l][per * r + k] << (bits * k);
      row[l] = word;
    }
  }
}

// An element's integer value: s8 and u8 extended by their signedness, s32 as it is.
int64_t integer_value(Elem elem, uint32_t bits) {
  switch (elem) {
  case Elem::S8:
    return static_cast<int8_t>(bits);
  case Elem::U8:
    return static_cast<uint8_t>(bits);
  case Elem::S32:
    return static_cast<int32_t>(bits);
  case Elem::S4:
    return static_cast<int32_t>(bits << 28) >> 28;
  case Elem::U4:
    return bits & 0xf;
  case Elem::B1:
    return bits & 1;
  case Elem::F16:
  case Elem::BF16:
  case Elem::F32:
  case Elem::F64:
  case Elem::TF32:
    break;
  }
  return 0;
}

// Where element n of lane `lane` sits in an R x C matrix, in this device's wmma layout.
void wmma_position(uint32_t rows, uint32_t cols, uint32_t lane, uint32_t n, uint32_t &r,
                   uint32_t &c) {
  const uint32_t per_lane = rows * cols / kWarpSize;
  const uint32_t q = lane * per_lane + n % per_lane;
  r = q / cols;
  c = q % cols;
}

// Where element i of lane `lane` sits in the mma.sync layouts of the ISA. The 8-bit A and B
// fragments hold four consecutive elements of a row of A (a column of B) in each register.
void mma_position(MatrixShape shape, MatrixOperand operand, Elem elem, uint32_t lane, uint32_t i,
                  uint32_t &r, uint32_t &c) {
  const uint32_t group = lane >> 2, thread = lane & 3;
  const bool k16 = shape == MatrixShape::M16N8K16;
  // The 4-bit and 1-bit ones (m8n8k32, m8n8k128): a register holds a lane's run of a row of A
  // (a column of B).
  if (per_register(elem) > 4 && operand != MatrixOperand::C) {
    const uint32_t run = per_register(elem) * thread + i;
    r = operand == MatrixOperand::A ? group : run;
    c = operand == MatrixOperand::A ? run : group;
    return;
  }
  if (per_register(elem) == 4 && operand == MatrixOperand::A) {
    r = group + 8 * ((i >> 2) & 1);
    c = 4 * thread + (i & 3) + 16 * (i >> 3);
    return;
  }
  if (per_register(elem) == 4 && operand == MatrixOperand::B) {
    r = 4 * thread + (i & 3) + 16 * (i >> 2);
    c = group;
    return;
  }
  switch (operand) {
  case MatrixOperand::A:
    r = group + 8 * ((i >> 1) & 1);
    c = 2 * thread + (i & 1) + (k16 ? 8 * (i >> 2) : 0);
    return;
  case MatrixOperand::B:
    r = 2 * thread + (i & 1) + (k16 ? 8 * (i >> 1) : 0);
    c = group;
    return;
  case MatrixOperand::C:
    r = group + 8 * (i >> 1);
    c = 2 * thread + (i & 1);
    return;
  }
}

Step fail(Lanes &w, uint32_t lane, Fault::Kind kind, std::string detail) {
  w.fault.kind = kind;
  w.fault.lane = lane;
  w.fault.detail = std::move(detail);
  return Step::Fault;
}

// A warp-wide instruction runs once all 32 lanes are at it; returns false with `step` set
// when it cannot run yet (the lanes wait) or faults.
bool whole_warp(Lanes &w, const Instr &i, const char *what, Step &step) {
  if (w.warp.live != kAllLanes) {
    const uint32_t missing = static_cast<uint32_t>(std::countr_zero(~w.warp.live));
    step = fail(w, static_cast<uint32_t>(std::countr_zero(w.mask)), Fault::Kind::IllegalInstruction,
                std::string(what) + " needs all 32 lanes of the warp, and lane " +
                    std::to_string(missing) + " has exited or does not exist");
    return false;
  }
  step = Step::Next;
  const uint32_t lanes = gather_warp(w, i, step, true);
  if (lanes == 0)
    return false;
  w.mask = lanes;
  return true;
}

std::byte *resolve_in(Space space, Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes,
                      bool store) {
  switch (space) {
  case Space::Generic:
    return resolve<Space::Generic>(w, lane, address, bytes, store);
  case Space::Global:
    return resolve<Space::Global>(w, lane, address, bytes, store);
  case Space::Shared:
    return resolve<Space::Shared>(w, lane, address, bytes, store);
  case Space::Local:
    return resolve<Space::Local>(w, lane, address, bytes, store);
  case Space::Param:
    return resolve<Space::Param>(w, lane, address, bytes, store);
  }
  return nullptr;
}

// The address and stride every lane gives a wmma.load or wmma.store; the ISA requires them to
// be the same in all lanes, and a warp that disagrees faults.
bool uniform_address(Lanes &w, const Instr &i, const char *what, uint64_t &address,
                     uint64_t &stride, Step &step) {
  const uint64_t *base = w.src(i.a), *strides = w.src(i.b);
  address = address_of(base, 0, i);
  stride = static_cast<uint32_t>(strides[0]);
  for (uint32_t l = 1; l < kWarpSize; ++l)
    if (address_of(base, l, i) != address || static_cast<uint32_t>(strides[l]) != stride) {
      step = fail(w, l, Fault::Kind::IllegalInstruction,
                  std::string(what) + ": lane " + std::to_string(l) +
                      " gives another address or stride than lane 0 (" + hex(address) + ", " +
                      std::to_string(stride) + ")");
      return false;
    }
  return true;
}

// The memory address of element (r, c) of a matrix at `address` with `stride` elements
// between rows (row-major) or columns (column-major).
uint64_t element_address(uint64_t address, uint64_t stride, bool column_major, uint32_t r,
                         uint32_t c, uint32_t bytes) {
  const uint64_t index = column_major ? uint64_t(c) * stride + r : uint64_t(r) * stride + c;
  return address + index * bytes;
}

// Where a matrix of `outer` rows (or columns) of `inner` elements, `stride` elements apart,
// lies in host memory when one check covers it all (an aligned start, the whole span in one
// allocation or in shared memory); nullptr sends the caller to check element by element.
std::byte *whole_matrix(Lanes &w, Space space, uint64_t address, uint64_t stride, uint32_t outer,
                        uint32_t inner, uint32_t bytes) {
  if ((address & (bytes - 1)) != 0 || stride > (uint64_t(1) << 32))
    return nullptr;
  const uint64_t span = ((outer - 1) * stride + inner) * bytes;
  const BlockEnv &env = w.env;
  uint64_t offset = address;
  if (space == Space::Generic && address - env.shared_window < DeviceMemory::kWindowBytes) {
    space = Space::Shared;
    offset = address - env.shared_window;
  }
  if (space == Space::Shared)
    return offset <= env.shared_bytes && span <= env.shared_bytes - offset ? env.shared + offset
                                                                           : nullptr;
  if ((space == Space::Global || space == Space::Generic) && env.memory->contains(address, span))
    return reinterpret_cast<std::byte *>(address);
  return nullptr;
}

// The matrix products: D = A * B + C, as the file's header describes. Each D[i][j] takes its
// products in the order of p; the loop runs over j innermost so that it vectorizes.
void multiply(MatrixDims dims, const float *a, const float *b, const float *c, float *d) {
  std::memcpy(d, c, sizeof(float) * dims.m * dims.n);
  for (uint32_t i = 0; i < dims.m; ++i) {
    float *row = d + i * dims.n;
    for (uint32_t p = 0; p < dims.k; ++p) {
      const float aip = a[i * dims.k + p];
      const float *b_row = b + p * dims.n;
      for (uint32_t j = 0; j < dims.n; ++j)
        row[j] += aip * b_row[j];
    }
  }
}

constexpr uint32_t kMaxElements = 8 * 128; // of one matrix (m8n8k128's A and B)

} // namespace

namespace tensor {

Step wmma_load(Lanes &w, const Instr &i, Space space, Elem elem) {
  Step step;
  if (!whole_warp(w, i, "wmma.load", step))
    return step;
  uint64_t address, stride;
  if (!uniform_address(w, i, "wmma.load", address, stride, step))
    return step;
  const auto operand = static_cast<MatrixOperand>(i.mode >> kMatrixOperandShift);
  uint32_t rows, cols;
  extent(dims_of(shape_of(i)), operand, rows, cols);
  const bool column_major = (i.mode & kMatrixColumnMajor) != 0;
  const uint32_t bytes = element_bytes(elem), elements = i.count * per_register(elem);
  uint32_t values[kWarpSize][64];
  std::byte *whole = whole_matrix(w, space, address, stride, column_major ? cols : rows,
                                  column_major ? rows : cols, bytes);
  // Matrix element q (row-major) is element q % U of lane q / U, and again every U elements
  // after that (see wmma_position).
  const uint32_t per_lane = rows * cols / kWarpSize;
  for (uint32_t r = 0, q = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c, ++q) {
      const uint32_t lane = q / per_lane, n = q % per_lane;
      const uint64_t at = element_address(address, stride, column_major, r, c, bytes);
      const std::byte *where =
          whole ? whole + (at - address) : resolve_in(space, w, lane, at, bytes, false);
      if (where == nullptr)
        return Step::Fault;
      uint32_t value;
      if (bytes == 1) {
        value = static_cast<uint8_t>(*where);
      } else if (bytes == 2) {
        uint16_t half;
        std::memcpy(&half, where, 2);
        value = half;
      } else {
        std::memcpy(&value, where, 4);
      }
      for (uint32_t copy = n; copy < elements; copy += per_lane)
        values[lane][copy] = value;
    }
  write_fragment(w, &w.env.program->fragment_slots[i.target], i.count, elem, values);
  return Step::Next;
}

Step wmma_store(Lanes &w, const Instr &i, Space space, Elem elem) {
  Step step;
  if (!whole_warp(w, i, "wmma.store", step))
    return step;
  uint64_t address, stride;
  if (!uniform_address(w, i, "wmma.store", address, stride, step))
    return step;
  const MatrixDims dims = dims_of(shape_of(i));
  const bool column_major = (i.mode & kMatrixColumnMajor) != 0;
  const uint32_t bytes = element_bytes(elem), per_lane = dims.m * dims.n / kWarpSize;
  const uint32_t *slots = &w.env.program->fragment_slots[i.target];
  std::byte *whole = whole_matrix(w, space, address, stride, column_major ? dims.n : dims.m,
                                  column_major ? dims.m : dims.n, bytes);
  // Every element's place is checked before any is written, so a faulting store writes nothing.
  std::byte *where[kMaxElements];
  for (uint32_t l = 0, q = 0; l < kWarpSize; ++l)
    for (uint32_t n = 0; n < per_lane; ++n, ++q) {
      uint32_t r, c;
      wmma_position(dims.m, dims.n, l, n, r, c);
      const uint64_t at = element_address(address, stride, column_major, r, c, bytes);
      where[q] = whole ? whole + (at - address) : resolve_in(space, w, l, at, bytes, true);
      if (where[q] == nullptr)
        return Step::Fault;
    }
  for (uint32_t l = 0, q = 0; l < kWarpSize; ++l)
    for (uint32_t n = 0; n < per_lane; ++n, ++q) {
      const uint32_t value = element(w, slots, elem, l, n);
      std::memcpy(where[q], &value, bytes);
    }
  return Step::Next;
}

// Gathers A, B and C from the fragments (D, A, B, C in the slot list), multiplies and writes D.
template <class Position>
Step matrix_multiply(Lanes &w, const Instr &i, Elem ab, Elem d_elem, Elem c_elem,
                     uint32_t (*registers)(MatrixShape, MatrixOperand, Elem), Position position) {
  const MatrixShape shape = shape_of(i);
  const MatrixDims dims = dims_of(shape);
  const uint32_t d_count = registers(shape, MatrixOperand::C, d_elem);
  const uint32_t a_count = registers(shape, MatrixOperand::A, ab);
  const uint32_t b_count = registers(shape, MatrixOperand::B, ab);
  const uint32_t *d_slots = &w.env.program->fragment_slots[i.target];
  const uint32_t *a_slots = d_slots + d_count, *b_slots = a_slots + a_count,
                 *c_slots = b_slots + b_count;
  float a[kMaxElements], b[kMaxElements], c[kMaxElements], d[kMaxElements];
  auto gather = [&](MatrixOperand operand, const uint32_t *slots, Elem elem, float *matrix) {
    uint32_t rows, cols;
    extent(dims, operand, rows, cols);
    const uint32_t per = per_register(elem), mask = per == 2 ? 0xffff : 0xffffffff;
    for (uint32_t n = 0; n < rows * cols / kWarpSize; ++n) {
      const uint64_t *word = w.src(slots[n / per]);
      const uint32_t shift = per == 2 ? 16 * (n % 2) : 0;
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        uint32_t r, col;
        position(operand, rows, cols, l, n, r, col);
        matrix[r * cols + col] = to_float(elem, static_cast<uint32_t>(word[l] >> shift) & mask);
      }
    }
  };
  gather(MatrixOperand::A, a_slots, ab, a);
  gather(MatrixOperand::B, b_slots, ab, b);
  gather(MatrixOperand::C, c_slots, c_elem, c);
  multiply(dims, a, b, c, d);
  uint32_t values[kWarpSize][64];
  for (uint32_t l = 0; l < kWarpSize; ++l)
    for (uint32_t n = 0; n < dims.m * dims.n / kWarpSize; ++n) {
      uint32_t r, col;
      position(MatrixOperand::C, dims.m, dims.n, l, n, r, col);
      values[l][n] = from_float(d_elem, d[r * dims.n + col]);
    }
  write_fragment(w, d_slots, d_count, d_elem, values);
  return Step::Next;
}

Step wmma_mma(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c) {
  Step step;
  if (!whole_warp(w, i, "wmma.mma", step))
    return step;
  // The A and B fragments hold the matrix in their own layout whatever the layouts named
  // (those say how wmma.load read memory), so the product reads them as loaded.
  return matrix_multiply(w, i, ab, d, c, wmma_fragment_registers,
                         [](MatrixOperand, uint32_t rows, uint32_t cols, uint32_t lane, uint32_t n,
                            uint32_t &r,
                            uint32_t &col) { wmma_position(rows, cols, lane, n, r, col); });
}

Step mma_sync(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c) {
  Step step;
  if (!whole_warp(w, i, "mma.sync", step))
    return step;
  const MatrixShape shape = shape_of(i);
  return matrix_multiply(w, i, ab, d, c, mma_fragment_registers,
                         [shape, ab](MatrixOperand operand, uint32_t, uint32_t, uint32_t lane,
                                     uint32_t n, uint32_t &r, uint32_t &col) {
                           mma_position(shape, operand, ab, lane, n, r, col);
                         });
}

// The integer multiplies: D = A * B + C with every product and sum exact, and D the sum
// modulo 2^32, or with .satfinite the sum clamped to the s32 range. For b1 the products are
// the bits' XOR (.xor.popc) or AND (.and.popc): D is C plus the count of the bits set.
template <class Position>
Step integer_multiply(Lanes &w, const Instr &i, Elem a_elem, Elem b_elem,
                      uint32_t (*registers)(MatrixShape, MatrixOperand, Elem),
                      Position position) {
  const MatrixShape shape = shape_of(i);
  const MatrixDims dims = dims_of(shape);
  const uint32_t d_count = registers(shape, MatrixOperand::C, Elem::S32);
  const uint32_t a_count = registers(shape, MatrixOperand::A, a_elem);
  const uint32_t b_count = registers(shape, MatrixOperand::B, b_elem);
  const uint32_t *d_slots = &w.env.program->fragment_slots[i.target];
  const uint32_t *a_slots = d_slots + d_count, *b_slots = a_slots + a_count,
                 *c_slots = b_slots + b_count;
  int64_t a[kMaxElements], b[kMaxElements], c[kMaxElements];
  auto gather = [&](MatrixOperand operand, const uint32_t *slots, Elem elem, int64_t *matrix) {
    uint32_t rows, cols;
    extent(dims, operand, rows, cols);
    for (uint32_t n = 0; n < rows * cols / kWarpSize; ++n) {
      const uint64_t *word = w.src(slots[n / per_register(elem)]);
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        uint32_t r, col;
        position(operand, elem, rows, cols, l, n, r, col);
        matrix[r * cols + col] = integer_value(elem, element_in(word[l], elem, n));
      }
    }
  };
  gather(MatrixOperand::A, a_slots, a_elem, a);
  gather(MatrixOperand::B, b_slots, b_elem, b);
  gather(MatrixOperand::C, c_slots, Elem::S32, c);
  uint32_t values[kWarpSize][64];
  for (uint32_t l = 0; l < kWarpSize; ++l)
    for (uint32_t n = 0; n < dims.m * dims.n / kWarpSize; ++n) {
      uint32_t r, col;
      position(MatrixOperand::C, Elem::S32, dims.m, dims.n, l, n, r, col);
      int64_t sum = c[r * dims.n + col];
      if (a_elem == Elem::B1)
        for (uint32_t p = 0; p < dims.k; ++p)
          sum += (i.mode & kMatrixPopcAnd) ? a[r * dims.k + p] & b[p * dims.n + col]
                                           : a[r * dims.k + p] ^ b[p * dims.n + col];
      else
        for (uint32_t p = 0; p < dims.k; ++p)
          sum += a[r * dims.k + p] * b[p * dims.n + col];
      if (i.saturate)
        sum = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
      values[l][n] = static_cast<uint32_t>(sum);
    }
  write_fragment(w, d_slots, d_count, Elem::S32, values);
  return Step::Next;
}

Step wmma_mma_int(Lanes &w, const Instr &i, Elem a, Elem b) {
  Step step;
  if (!whole_warp(w, i, "wmma.mma", step))
    return step;
  return integer_multiply(w, i, a, b, wmma_fragment_registers,
                          [](MatrixOperand, Elem, uint32_t rows, uint32_t cols, uint32_t lane,
                             uint32_t n, uint32_t &r,
                             uint32_t &col) { wmma_position(rows, cols, lane, n, r, col); });
}

Step mma_sync_int(Lanes &w, const Instr &i, Elem a, Elem b) {
  Step step;
  if (!whole_warp(w, i, "mma.sync", step))
    return step;
  const MatrixShape shape = shape_of(i);
  return integer_multiply(w, i, a, b, mma_fragment_registers,
                          [shape](MatrixOperand operand, Elem elem, uint32_t, uint32_t,
                                  uint32_t lane, uint32_t n, uint32_t &r, uint32_t &col) {
                            mma_position(shape, operand, elem, lane, n, r, col);
                          });
}

// mma.sync.m8n8k4 of f64: each D[i][j] starts as C[i][j] and takes A[i][p] * B[p][j] for
// p = 0 .. 3 in that order, each with one rounding to nearest (a fused multiply-add); a NaN
// result is the canonical NaN. Fragments, in the ISA's layout: A's one register holds A[group]
// [thread], B's B[thread][group], C's and D's two C[group][2 thread + i].
Step mma_sync_f64(Lanes &w, const Instr &i) {
  Step step;
  if (!whole_warp(w, i, "mma.sync", step))
    return step;
  const uint32_t *d_slots = &w.env.program->fragment_slots[i.target];
  const uint32_t *a_slot = d_slots + 2, *b_slot = a_slot + 1, *c_slots = b_slot + 1;
  double a[8][4], b[4][8], c[8][8];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const uint32_t group = l >> 2, thread = l & 3;
    a[group][thread] = std::bit_cast<double>(w.src(*a_slot)[l]);
    b[thread][group] = std::bit_cast<double>(w.src(*b_slot)[l]);
    for (uint32_t e = 0; e < 2; ++e)
      c[group][2 * thread + e] = std::bit_cast<double>(w.src(c_slots[e])[l]);
  }
  uint64_t results[2][kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const uint32_t group = l >> 2, thread = l & 3;
    for (uint32_t e = 0; e < 2; ++e) {
      const uint32_t col = 2 * thread + e;
      double sum = c[group][col];
      for (uint32_t p = 0; p < 4; ++p)
        sum = std::fma(a[group][p], b[p][col], sum);
      results[e][l] = sum != sum ? fp::kCanonicalNanF64 : std::bit_cast<uint64_t>(sum);
    }
  }
  for (uint32_t e = 0; e < 2; ++e)
    std::memcpy(w.dst(d_slots[e]), results[e], sizeof results[e]);
  return Step::Next;
}

Step ldmatrix(Lanes &w, const Instr &i, Space space) {
  Step step;
  if (!whole_warp(w, i, "ldmatrix", step))
    return step;
  // Lanes 8 * m .. 8 * m + 7 give the addresses of matrix m's eight rows of eight b16 each.
  uint16_t rows[4][8][8];
  const uint64_t *base = w.src(i.a);
  for (uint32_t m = 0; m < i.count; ++m)
    for (uint32_t r = 0; r < 8; ++r) {
      const uint32_t lane = m * 8 + r;
      const std::byte *where = resolve_in(space, w, lane, address_of(base, lane, i), 16, false);
      if (where == nullptr)
        return Step::Fault;
      std::memcpy(rows[m][r], where, 16);
    }
  const bool transpose = (i.mode & kMatrixTranspose) != 0;
  for (uint32_t m = 0; m < i.count; ++m) {
    uint64_t *d = w.dst(i.v[m]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      const uint32_t row = l / 4, col = 2 * (l % 4);
      const uint32_t low = transpose ? rows[m][col][row] : rows[m][row][col];
      const uint32_t high = transpose ? rows[m][col + 1][row] : rows[m][row][col + 1];
      d[l] = low | (high << 16);
    }
  }
  return Step::Next;
}

Step cp_async(Lanes &w, const Instr &i) {
  const uint32_t size = i.count;
  const uint64_t *dst_base = w.src(i.a), *src_base = w.src(i.b), *src_offset = w.src(i.c);
  const uint64_t *src_size_row = i.e != kNoSlot ? w.src(i.e) : nullptr;
  // Every lane's copy is checked before any data moves, so a faulting copy writes nothing.
  std::byte *to[kWarpSize];
  const std::byte *from[kWarpSize];
  uint32_t src_size[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    uint64_t src = src_base[l] + src_offset[l];
    if (i.mode & kCopySourceNarrow)
      src = static_cast<uint32_t>(src);
    uint64_t bytes = size;
    if (src_size_row != nullptr)
      bytes = (i.mode & kCopyIgnoreSource) ? ((src_size_row[l] & 1) ? 0 : size)
                                           : static_cast<uint32_t>(src_size_row[l]);
    if (bytes > size)
      return fail(w, l, Fault::Kind::IllegalInstruction,
                  "cp.async source size " + std::to_string(bytes) + " is larger than its " +
                      std::to_string(size) + "-byte copy");
    src_size[l] = static_cast<uint32_t>(bytes);
    to[l] = resolve<Space::Shared>(w, l, address_of(dst_base, l, i), size, true);
    if (to[l] == nullptr)
      return Step::Fault;
    if ((src & (size - 1)) != 0) {
      fail_access(w, l, Fault::Kind::MisalignedAddress, src, size, false,
                  access_text(src, size, false) + " is not aligned to " + std::to_string(size) +
                      " bytes");
      return Step::Fault;
    }
    from[l] = nullptr;
    if (bytes != 0 && (from[l] = in_global(w, l, src, src_size[l], false)) == nullptr)
      return Step::Fault;
  }
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    if (src_size[l] != 0)
      std::memcpy(to[l], from[l], src_size[l]);
    std::memset(to[l] + src_size[l], 0, size - src_size[l]);
  }
  return Step::Next;
}

} // namespace tensor

} // namespace exec
