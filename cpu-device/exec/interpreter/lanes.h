// What an operation body sees of the running warp, and the loops that apply a body to every
// lane of the executing mask. Included by the interpreter and the operation families only.
//
// Register slots are 64 bits. An operation reads only the low bits of its type and writes its
// result sign-extended (signed types) or zero-extended (all others) to 64 bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "exec/interpreter/interpreter.h"

namespace exec {

// What an operation did to the running group: go on to the next instruction; or it has moved
// the group (or dissolved it, writing each lane's position); or it faulted.
enum class Step { Next, Jump, Fault };

// The executing lanes of one warp instruction.
struct Lanes {
  uint64_t *regs;
  const uint64_t *constant_rows;
  uint32_t mask; // lanes that execute (group and guard)
  const BlockEnv &env;
  WarpState &warp;
  WarpFault &fault;

  const uint64_t *src(uint32_t operand) const {
    return is_immediate(operand) ? constant_rows + uint64_t(operand & ~kImmediateBit) * kWarpSize
                                 : regs + uint64_t(operand) * kWarpSize;
  }
  uint64_t *dst(uint32_t slot) const { return regs + uint64_t(slot) * kWarpSize; }
};

// A register's low bits as T, and T widened back to a register.
template <class T> inline T narrow(uint64_t bits) {
  if constexpr (std::is_same_v<T, bool>)
    return (bits & 1) != 0;
  else if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<uint32_t>(bits));
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<double>(bits);
  else
    return static_cast<T>(bits);
}
template <class T> inline uint64_t widen(T value) {
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<uint32_t>(value);
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<uint64_t>(value);
  else if constexpr (std::is_signed_v<T>)
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  else
    return static_cast<uint64_t>(value);
}

// Writes body(lane) to the destination row for the lanes of `mask`. The body is evaluated for
// every lane (it must be free of side effects) so that the loop vectorizes.
template <class Body> inline void for_lanes(uint32_t mask, uint64_t *d, Body body) {
  uint64_t result[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l)
    result[l] = body(l);
  if (mask == kAllLanes) {
    // 32 bytes at a time: a copy of the whole row would be a call to memmove. (The empty asm
    // hides that the chunks are copied, else GCC makes the loop that call again.)
    typedef uint64_t Chunk __attribute__((vector_size(32)));
    for (uint32_t k = 0; k < kWarpSize; k += sizeof(Chunk) / sizeof(uint64_t)) {
      Chunk chunk;
      std::memcpy(&chunk, result + k, sizeof chunk);
      asm("" : "+x"(chunk));
      std::memcpy(d + k, &chunk, sizeof chunk);
    }
    return;
  }
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if ((mask >> l) & 1)
      d[l] = result[l];
}

// d = f(a) lane by lane, with a and d of type T (or D).
template <class T, class D = T, class F> inline Step unary(Lanes &w, const Instr &i, F f) {
  const uint64_t *a = w.src(i.a);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) { return widen<D>(f(narrow<T>(a[l]))); });
  return Step::Next;
}
template <class T, class D = T, class F> inline Step binary(Lanes &w, const Instr &i, F f) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b);
  for_lanes(w.mask, w.dst(i.d),
            [&](uint32_t l) { return widen<D>(f(narrow<T>(a[l]), narrow<T>(b[l]))); });
  return Step::Next;
}
template <class T, class D = T, class C = T, class F>
inline Step ternary(Lanes &w, const Instr &i, F f) {
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *c = w.src(i.c);
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) {
    return widen<D>(f(narrow<T>(a[l]), narrow<T>(b[l]), narrow<C>(c[l])));
  });
  return Step::Next;
}

// The lanes of `mask` whose predicate in `slot` is true.
inline uint32_t predicate_mask(const uint64_t *row, uint32_t mask) {
  uint32_t bits = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    bits |= static_cast<uint32_t>(row[l] & 1) << l;
  return bits & mask;
}

} // namespace exec
