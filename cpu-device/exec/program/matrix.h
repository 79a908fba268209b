// The forms of the warp-wide matrix instructions (wmma, mma.sync, ldmatrix) and of cp.async:
// what Instr::mode selects for them, and how many registers each fragment takes.
#pragma once

#include <cstdint>

#include "exec/program/program.h"

namespace exec {

// The element types of matrix fragments.
enum class Elem : uint8_t { F16, BF16, F32, S8, U8, S32, F64, S4, U4, B1, TF32 };

constexpr bool is_integer(Elem elem) {
  return elem == Elem::S8 || elem == Elem::U8 || elem == Elem::S32 || elem == Elem::S4 ||
         elem == Elem::U4 || elem == Elem::B1;
}

// Instr::mode of the matrix instructions: the shape in the low bits, then the layouts.
#define EXEC_MATRIX_SHAPES(X)                                                                      \
  X(M16N16K16, "m16n16k16") X(M32N8K16, "m32n8k16") X(M8N32K16, "m8n32k16")                      \
  X(M16N8K16, "m16n8k16") X(M16N8K8, "m16n8k8") X(M16N8K32, "m16n8k32") X(M8N8K16, "m8n8k16")   \
  X(M8N8K4, "m8n8k4") X(M8N8K32, "m8n8k32") X(M8N8K128, "m8n8k128") X(M16N16K8, "m16n16k8")
EXEC_MODIFIER_ENUM(MatrixShape, EXEC_MATRIX_SHAPES)
constexpr uint8_t kMatrixShapeBits = 15;
static_assert(enumerator_count<MatrixShape>() <= kMatrixShapeBits + 1);
constexpr uint8_t kMatrixColumnMajor = 16;  // wmma.load/store: memory is column-major; mma: A is
constexpr uint8_t kMatrixBColumnMajor = 32; // wmma.mma: B is column-major
constexpr uint8_t kMatrixTranspose = 16;    // ldmatrix .trans (ldmatrix has no layouts)
// mma.sync of sub-byte types (m8n8k32 of s4 and u4, m8n8k128 of b1): which, in the bits the
// layouts take in wmma.
constexpr uint8_t kMatrixBits = 16;        // b1 A and B, else 4-bit ones
constexpr uint8_t kMatrixASigned = 32;     // s4 A, else u4; for b1: .and.popc, else .xor.popc
constexpr uint8_t kMatrixBSigned = 64;     // s4 B, else u4
constexpr uint8_t kMatrixPopcAnd = kMatrixASigned;
// wmma.load: which matrix (bits 6-7): A, B or C.
constexpr uint8_t kMatrixOperandShift = 6;
enum class MatrixOperand : uint8_t { A, B, C };
// cp.async: the source address register is 32 bits wide; the fourth operand is an ignore-src
// predicate rather than a size.
constexpr uint8_t kCopySourceNarrow = 1;
constexpr uint8_t kCopyIgnoreSource = 2;

struct MatrixDims {
  uint32_t m, n, k;
};

constexpr MatrixDims dims_of(MatrixShape shape) {
  switch (shape) {
  case MatrixShape::M16N16K16:
    return {16, 16, 16};
  case MatrixShape::M32N8K16:
    return {32, 8, 16};
  case MatrixShape::M8N32K16:
    return {8, 32, 16};
  case MatrixShape::M16N8K16:
    return {16, 8, 16};
  case MatrixShape::M16N8K8:
    return {16, 8, 8};
  case MatrixShape::M16N8K32:
    return {16, 8, 32};
  case MatrixShape::M8N8K16:
    return {8, 8, 16};
  case MatrixShape::M8N8K4:
    return {8, 8, 4};
  case MatrixShape::M8N8K32:
    return {8, 8, 32};
  case MatrixShape::M8N8K128:
    return {8, 8, 128};
  case MatrixShape::M16N16K8:
    return {16, 16, 8};
  }
  return {16, 16, 16};
}

inline MatrixShape shape_of(const Instr &i) {
  return static_cast<MatrixShape>(i.mode & kMatrixShapeBits);
}

// Rows and columns of an operand: A is M x K, B is K x N, C and D are M x N.
constexpr void extent(MatrixDims dims, MatrixOperand operand, uint32_t &rows, uint32_t &cols) {
  rows = operand == MatrixOperand::B ? dims.k : dims.m;
  cols = operand == MatrixOperand::A ? dims.k : dims.n;
}

// Elements a register holds, from its low bits up (32-bit registers; f64 ones of 64 bits hold
// one), and the bytes of one in memory.
constexpr uint32_t per_register(Elem elem) {
  switch (elem) {
  case Elem::F16:
  case Elem::BF16:
    return 2;
  case Elem::S8:
  case Elem::U8:
    return 4;
  case Elem::S4:
  case Elem::U4:
    return 8;
  case Elem::B1:
    return 32;
  case Elem::F32:
  case Elem::S32:
  case Elem::F64:
  case Elem::TF32:
    return 1;
  }
  return 1;
}
constexpr uint32_t element_bytes(Elem elem) { // sub-byte ones: 0, never loaded one by one
  return elem == Elem::F64 ? 8 : 4 / per_register(elem);
}

// The A and B types of a sub-byte mma.sync, from its mode.
constexpr Elem sub_byte_a(uint8_t mode) {
  return (mode & kMatrixBits) ? Elem::B1 : (mode & kMatrixASigned) ? Elem::S4 : Elem::U4;
}
constexpr Elem sub_byte_b(uint8_t mode) {
  return (mode & kMatrixBits) ? Elem::B1 : (mode & kMatrixBSigned) ? Elem::S4 : Elem::U4;
}

// The registers a fragment of `operand` (A, B, or C/D) takes in mma.sync: its elements spread
// over the warp's 32 lanes.
constexpr uint32_t mma_fragment_registers(MatrixShape shape, MatrixOperand operand, Elem elem) {
  uint32_t rows = 0, cols = 0;
  extent(dims_of(shape), operand, rows, cols);
  return rows * cols / kWarpSize / per_register(elem);
}

// And in a wmma instruction, where the f16 A and B fragments always take 8.
constexpr uint32_t wmma_fragment_registers(MatrixShape shape, MatrixOperand operand, Elem elem) {
  if (operand != MatrixOperand::C && elem == Elem::F16)
    return 8;
  return mma_fragment_registers(shape, operand, elem);
}

} // namespace exec
