// Operation bodies of atomics (atom, red) and memory fences: each lane's read-modify-write done
// as one atomic operation on the memory itself, so that it is atomic across the worker threads
// that run other blocks; lanes of a warp take their turns in lane order.
#pragma once

#include <atomic>
#include <chrono>

#include "exec/semantics/float_math.h"
#include "exec/semantics/int_math.h"
#include "exec/interpreter/ops_memory.h"

namespace exec {

template <class T> inline T atomic_float_add(T old, T b) {
  if constexpr (sizeof(T) == 4) {
    // atom.add.f32 rounds to nearest even and flushes subnormal inputs and results.
    return fp::bits_of(
        fp::add(fp::f32_from_bits(old), fp::f32_from_bits(b), fp::Rounding::Nearest, true));
  } else {
    return fp::bits_of(fp::add(fp::f64_from_bits(old), fp::f64_from_bits(b)));
  }
}

// The new value of one lane's atomic for the old value in memory.
template <class W, bool Signed> inline W atomic_result(Atomic mode, W old, W b, W c) {
  if constexpr (sizeof(W) == 2) {
    if (mode == Atomic::Cas)
      return old == b ? c : old;
    if (mode == Atomic::HalfAdd)
      return fp::exact::add_f16(old, b, fp::Rounding::Nearest);
    if (mode == Atomic::BHalfAdd)
      return fp::exact::add_bf16(old, b, fp::Rounding::Nearest);
    return b; // exch
  } else {
    if (mode == Atomic::Cas)
      return intops::atomic_cas<W>(old, b, c);
    if (mode == Atomic::FloatAdd)
      return atomic_float_add<W>(old, b);
    if constexpr (sizeof(W) == 4) {
      if (mode == Atomic::HalfAdd || mode == Atomic::BHalfAdd) {
        uint32_t result = 0;
        for (int k = 0; k < 2; ++k) {
          const uint16_t x = static_cast<uint16_t>(old >> (16 * k)),
                         y = static_cast<uint16_t>(b >> (16 * k));
          const uint16_t sum = mode == Atomic::HalfAdd
                                   ? fp::exact::add_f16(x, y, fp::Rounding::Nearest)
                                   : fp::exact::add_bf16(x, y, fp::Rounding::Nearest);
          result |= uint32_t(sum) << (16 * k);
        }
        return result;
      }
    }
    return intops::atomic_new_value<W>(integer_atomic(mode), old, b, Signed);
  }
}

// atom.space.op.type d, [a], b{, c} and red (no d): W is the unsigned type of the access.
template <Space S, class W, bool Signed, bool Returns> Step op_atomic(Lanes &w, const Instr &i) {
  std::byte *where[kWarpSize];
  if (!resolve_lanes<S>(w, i, sizeof(W), true, where, MemoryOrder::Atomic))
    return Step::Fault;
  const uint64_t *b = w.src(i.b);
  const uint64_t *c = i.c != kNoSlot ? w.src(i.c) : b;
  uint64_t *d = w.dst(i.d);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    std::atomic_ref<W> cell(*reinterpret_cast<W *>(where[l]));
    W old = cell.load(std::memory_order_relaxed);
    const W operand = static_cast<W>(b[l]), swap = static_cast<W>(c[l]);
    while (!cell.compare_exchange_weak(old, atomic_result<W, Signed>(static_cast<Atomic>(i.mode), old, operand, swap),
                                       std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    if constexpr (Returns) {
      if constexpr (Signed)
        d[l] = widen(static_cast<std::make_signed_t<W>>(old));
      else
        d[l] = old;
    }
  }
  return Step::Next;
}

// membar and fence: the CPU device's accesses to shared state are atomic or made by one worker,
// so a fence orders them as the strongest fence does. For racecheck it releases and acquires.
void race_fence(const BlockEnv &env);
inline Step op_fence(Lanes &w, const Instr &) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (w.env.global_races != nullptr) [[unlikely]]
    race_fence(w.env);
  return Step::Next;
}
inline Step op_nop(Lanes &, const Instr &) { return Step::Next; }

// %clock and %globaltimer: the host's steady clock in nanoseconds, the clock counting at 1 GHz.
inline Step op_timer(Lanes &w, const Instr &i) {
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
  uint64_t value = now;
  switch (static_cast<Timer>(i.mode)) {
  case Timer::Clock:
  case Timer::GlobalTimerLo:
    value = static_cast<uint32_t>(now);
    break;
  case Timer::ClockHi:
  case Timer::GlobalTimerHi:
    value = now >> 32;
    break;
  case Timer::Clock64:
  case Timer::GlobalTimer:
    break;
  }
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t) { return value; });
  return Step::Next;
}

} // namespace exec
