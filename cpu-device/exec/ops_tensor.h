// Operation bodies of the warp-wide matrix instructions (wmma.load, wmma.mma, wmma.store,
// mma.sync, ldmatrix) and of the asynchronous copies (cp.async); the bodies are in
// ops_tensor.cpp, these rows are what ops.def names.
#pragma once

#include "exec/lanes.h"

namespace exec {

// The element types of matrix fragments.
enum class Elem : uint8_t { F16, BF16, F32 };

// Instr::mode of the matrix instructions: the shape in the low bits, then the layouts.
enum class MatrixShape : uint8_t { M16N16K16, M32N8K16, M8N32K16, M16N8K16, M16N8K8 };
constexpr uint8_t kMatrixShapeBits = 7;
constexpr uint8_t kMatrixColumnMajor = 8;   // wmma.load/store: memory is column-major; mma: A is
constexpr uint8_t kMatrixBColumnMajor = 16; // wmma.mma: B is column-major
constexpr uint8_t kMatrixTranspose = 32;    // ldmatrix .trans
// wmma.load: which matrix (bits 6-7): A, B or C.
constexpr uint8_t kMatrixOperandShift = 6;
enum class MatrixOperand : uint8_t { A, B, C };
// cp.async: the source address register is 32 bits wide; the fourth operand is an ignore-src
// predicate rather than a size.
constexpr uint8_t kCopySourceNarrow = 1;
constexpr uint8_t kCopyIgnoreSource = 2;

// The registers a fragment of `operand` (A, B, or C/D) takes in a wmma instruction.
uint32_t wmma_fragment_registers(MatrixShape shape, MatrixOperand operand, Elem elem);
// And in mma.sync.
uint32_t mma_fragment_registers(MatrixShape shape, MatrixOperand operand, Elem elem);

// Defined in interpreter.cpp: waits for the lanes that the member mask in `i.e` names.
uint32_t gather_warp(Lanes &w, const Instr &i, Step &step);

namespace tensor {
Step wmma_load(Lanes &w, const Instr &i, Space space, Elem elem);
Step wmma_store(Lanes &w, const Instr &i, Space space, Elem elem);
Step wmma_mma(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c);
Step mma_sync(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c);
Step ldmatrix(Lanes &w, const Instr &i, Space space);
Step cp_async(Lanes &w, const Instr &i);
} // namespace tensor

// wmma.load.{a,b,c}: `count` registers from Program::fragment_slots[target...]; address in
// a + offset, stride (in elements) in b.
template <Space S, Elem E> Step op_wmma_load(Lanes &w, const Instr &i) {
  return tensor::wmma_load(w, i, S, E);
}
template <Space S, Elem E> Step op_wmma_store(Lanes &w, const Instr &i) {
  return tensor::wmma_store(w, i, S, E);
}
// wmma.mma and mma.sync: the fragment list holds D, A, B and C, one after the other.
template <Elem AB, Elem D, Elem C> Step op_wmma_mma(Lanes &w, const Instr &i) {
  return tensor::wmma_mma(w, i, AB, D, C);
}
template <Elem AB, Elem D, Elem C> Step op_mma_sync(Lanes &w, const Instr &i) {
  return tensor::mma_sync(w, i, AB, D, C);
}
// ldmatrix: `count` destination registers in v[]; row addresses in a + offset.
template <Space S> Step op_ldmatrix(Lanes &w, const Instr &i) { return tensor::ldmatrix(w, i, S); }
// cp.async: destination (shared) in a + offset, source (global) in b plus the immediate in c,
// the copy's size in `count`, the source size (or ignore-src predicate) in e.
inline Step op_cp_async(Lanes &w, const Instr &i) { return tensor::cp_async(w, i); }

} // namespace exec
