// Operation bodies of the warp-wide matrix instructions (wmma.load, wmma.mma, wmma.store,
// mma.sync, ldmatrix) and of the asynchronous copies (cp.async); the bodies are in
// ops_tensor.cpp, these rows are what ops.def names.
#pragma once

#include "exec/interpreter/lanes.h"
#include "exec/program/matrix.h"

namespace exec {

// Defined in interpreter.cpp: waits for the lanes that the member mask in `i.e` names.
uint32_t gather_warp(Lanes &w, const Instr &i, Step &step, bool same_instruction = false);

namespace tensor {
Step wmma_load(Lanes &w, const Instr &i, Space space, Elem elem);
Step wmma_store(Lanes &w, const Instr &i, Space space, Elem elem);
Step wmma_mma(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c);
Step mma_sync(Lanes &w, const Instr &i, Elem ab, Elem d, Elem c);
Step wmma_mma_int(Lanes &w, const Instr &i, Elem a, Elem b);
Step mma_sync_int(Lanes &w, const Instr &i, Elem a, Elem b);
Step mma_sync_f64(Lanes &w, const Instr &i);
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
// The integer forms into s32, by the types of A and B; Instr::saturate is .satfinite.
template <Elem A, Elem B> Step op_wmma_mma_int(Lanes &w, const Instr &i) {
  return tensor::wmma_mma_int(w, i, A, B);
}
template <Elem A, Elem B> Step op_mma_sync_int(Lanes &w, const Instr &i) {
  return tensor::mma_sync_int(w, i, A, B);
}
inline Step op_mma_sync_f64(Lanes &w, const Instr &i) { return tensor::mma_sync_f64(w, i); }
inline Step op_mma_sync_sub_byte(Lanes &w, const Instr &i) {
  return tensor::mma_sync_int(w, i, sub_byte_a(i.mode), sub_byte_b(i.mode));
}
// ldmatrix: `count` destination registers in v[]; row addresses in a + offset.
template <Space S> Step op_ldmatrix(Lanes &w, const Instr &i) { return tensor::ldmatrix(w, i, S); }
// cp.async: destination (shared) in a + offset, source (global) in b plus the immediate in c,
// the copy's size in `count`, the source size (or ignore-src predicate) in e.
inline Step op_cp_async(Lanes &w, const Instr &i) { return tensor::cp_async(w, i); }

} // namespace exec
