// Operation bodies of loads and stores: each lane's address resolved in its state space and
// checked (alignment, and the allocation, shared, local or parameter memory it must lie in),
// then the data moved lane by lane.
#pragma once

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "exec/interpreter/lanes.h"
#include "exec/scheduler/access.h"

namespace exec {

inline std::byte *fail_access(Lanes &w, uint32_t lane, Fault::Kind kind, uint64_t address,
                              uint32_t bytes, bool store, std::string detail) {
  w.fault.kind = kind;
  w.fault.lane = lane;
  w.fault.address = address;
  w.fault.access_bytes = bytes;
  w.fault.is_store = store;
  w.fault.detail = std::move(detail);
  return nullptr;
}

// Records a lane's access fault in the warp's fault, for exec/scheduler/access.h.
struct LaneFault {
  Lanes &w;
  uint32_t lane;
  uint64_t address;
  uint32_t bytes;
  bool store;
  std::byte *operator()(Fault::Kind kind, std::string detail) {
    return fail_access(w, lane, kind, address, bytes, store, std::move(detail));
  }
};

inline std::byte *in_global(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes, bool store,
                            bool generic = false) {
  LaneFault fail{w, lane, address, bytes, store};
  return in_global(fail, w.env, address, bytes, store, generic);
}

// initcheck, for lane `lane`'s access of `bytes` at `at` (resolved): a store marks the bytes
// written, a load of bytes that nothing wrote is reported, once per instruction and
// allocation. Global memory counts as written where a copy, a set or a kernel wrote it;
// shared memory where this block wrote it. Local and parameter memory are not followed.
[[gnu::noinline, gnu::cold]] void check_initialized(Lanes &w, uint32_t lane, const std::byte *at,
                                         uint32_t bytes, bool store);
// racecheck: lanes of `warp` took part in a warp operation (__syncwarp, a shuffle, a vote):
// what each did before it is ordered before what each does after it.
void race_warp_operation(const BlockEnv &env, WarpState &warp, uint32_t lanes);
// How an access is ordered with other threads' accesses to the same memory.
enum class MemoryOrder : uint8_t {
  Plain,          // ld, st, and the like
  Relaxed,        // ld/st .volatile and .relaxed
  AcquireRelease, // ld.acquire, st.release
  Atomic,         // atom, red
};
// racecheck, for the same access when it is to shared memory: a byte that a thread of another
// warp wrote (read-after-write, write-after-write) or read (write-after-read) since the block's
// last barrier is a hazard, and so is one that another lane of the same warp did with no warp
// operation of both lanes between; reported once per instruction and hazard. A relaxed access
// is compared with lanes of its own warp only (the lockstep that old warp-synchronous code
// relies on is not there); atomic and acquire-release accesses neither race nor are recorded.
[[gnu::noinline, gnu::cold]] void check_race(Lanes &w, uint32_t lane, const std::byte *at,
                                             uint32_t bytes, bool store, bool relaxed);
// racecheck, for the same accesses when they are to global memory (see GlobalRaces): a plain
// access is checked against the last write and the reads since; the others release (stores),
// acquire (loads) or both (atomics).
[[gnu::noinline, gnu::cold]] void check_global_race_lanes(Lanes &w, uint32_t bytes, bool store,
                                                          MemoryOrder order,
                                                          std::byte *const *where);
inline void track_access(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store,
                         MemoryOrder order = MemoryOrder::Plain) {
  if (w.env.checks.memory()) [[unlikely]] {
    if (w.env.checks.init)
      check_initialized(w, lane, at, bytes, store);
    if (w.env.checks.race && order <= MemoryOrder::Relaxed)
      check_race(w, lane, at, bytes, store, order == MemoryOrder::Relaxed);
    if (w.env.global_races != nullptr) {
      std::byte *where[kWarpSize];
      where[lane] = const_cast<std::byte *>(at);
      Lanes one{w.regs, w.constant_rows, 1u << lane, w.env, w.warp, w.fault};
      check_global_race_lanes(one, bytes, store, order, where);
    }
  }
}

// Where lane `lane`'s access of `bytes` (a power of two) at `address` in space S lands, or
// nullptr after recording the fault.
template <Space S>
inline std::byte *resolve_unchecked(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes,
                                    bool store);
template <Space S>
inline std::byte *resolve(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes, bool store) {
  std::byte *at = resolve_unchecked<S>(w, lane, address, bytes, store);
  if (at != nullptr)
    track_access(w, lane, at, bytes, store);
  return at;
}
template <Space S>
inline std::byte *resolve_unchecked(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes,
                                    bool store) {
  LaneFault fail{w, lane, address, bytes, store};
  return resolve_access(fail, w.env, w.warp.local + uint64_t(lane) * w.env.local_stride, S,
                        address, bytes, store);
}

// Register plus offset; with a 32-bit register the sum wraps at 32 bits.
inline uint64_t address_of(const uint64_t *base, uint32_t lane, const Instr &i) {
  uint64_t address = base[lane] + static_cast<uint64_t>(i.offset);
  return i.narrow_address ? static_cast<uint32_t>(address) : address;
}

// The buffer that space S (other than global and generic) addresses, and its size.
template <Space S> inline std::byte *space_base(Lanes &w, uint32_t lane, uint64_t &size) {
  const BlockEnv &env = w.env;
  if constexpr (S == Space::Shared) {
    size = env.shared_bytes;
    return env.shared;
  } else if constexpr (S == Space::Local) {
    size = env.local_stride;
    return w.warp.local + uint64_t(lane) * env.local_stride;
  } else {
    size = env.param_bytes;
    return const_cast<std::byte *>(env.params);
  }
}

// The same for every executing lane's access at where[lane].
[[gnu::noinline, gnu::cold]] void check_initialized_lanes(Lanes &w, uint32_t bytes, bool store,
                                               std::byte *const *where);
[[gnu::noinline, gnu::cold]] void check_race_lanes(Lanes &w, uint32_t bytes, bool store,
                                                   bool relaxed, std::byte *const *where);
// An access of space S: racecheck looks only where S may lie.
template <Space S>
inline void track_lanes(Lanes &w, uint32_t bytes, bool store, MemoryOrder order,
                        std::byte *const *where) {
  if (w.env.checks.memory()) [[unlikely]] {
    if (w.env.checks.init)
      check_initialized_lanes(w, bytes, store, where);
    if constexpr (S == Space::Shared || S == Space::Generic)
      if (w.env.checks.race && order <= MemoryOrder::Relaxed)
        check_race_lanes(w, bytes, store, order == MemoryOrder::Relaxed, where);
    if constexpr (S == Space::Global || S == Space::Generic)
      if (w.env.global_races != nullptr)
        check_global_race_lanes(w, bytes, store, order, where);
  }
}

// Resolves every executing lane's address into `where`; false after the first lane (in lane
// order) that faults. When the lanes' addresses all fall in one allocation or buffer and are
// aligned, one check covers them all.
template <Space S>
inline bool resolve_lanes(Lanes &w, const Instr &i, uint32_t bytes, bool store, std::byte **where,
                          MemoryOrder order = MemoryOrder::Plain) {
  const uint64_t *base = w.src(i.a);
  if (is_immediate(i.a) && S != Space::Local) {
    // One address for every lane.
    const uint32_t lane = static_cast<uint32_t>(std::countr_zero(w.mask));
    std::byte *at = resolve_unchecked<S>(w, lane, address_of(base, lane, i), bytes, store);
    if (at == nullptr)
      return false;
    for (uint32_t l = 0; l < kWarpSize; ++l)
      where[l] = at;
    track_access(w, lane, at, bytes, store, order);
    return true;
  }
  // Every lane's address once; lanes that do not execute take the first executing lane's, so
  // that the bounds need no test of the mask.
  uint64_t address[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l)
    address[l] = address_of(base, l, i);
  const uint64_t first = address[std::countr_zero(w.mask)];
  uint64_t low = first, high = first, bits = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const uint64_t at = ((w.mask >> l) & 1) ? address[l] : first;
    low = at < low ? at : low;
    high = at > high ? at : high;
    bits |= at;
  }
  if ((bits & (bytes - 1)) == 0) {
    if constexpr (S == Space::Global || S == Space::Generic) {
      // A range inside one live allocation is global memory: the windows hold no allocation.
      if (high - low < (uint64_t(1) << 40) && w.env.memory->contains(low, high - low + bytes)) {
        for (uint32_t l = 0; l < kWarpSize; ++l)
          where[l] = reinterpret_cast<std::byte *>(address[l]);
        track_lanes<S>(w, bytes, store, order, where);
        return true;
      }
    } else {
      uint64_t size = 0;
      std::byte *buffer = space_base<S>(w, 0, size);
      if (high <= size && bytes <= size - high) {
        if constexpr (S == Space::Local) {
          for (uint32_t l = 0; l < kWarpSize; ++l)
            where[l] = buffer + uint64_t(l) * w.env.local_stride + address[l];
        } else {
          for (uint32_t l = 0; l < kWarpSize; ++l)
            where[l] = buffer + address[l];
        }
        track_lanes<S>(w, bytes, store, order, where);
        return true;
      }
    }
  }
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    where[l] = resolve_unchecked<S>(w, l, address_of(base, l, i), bytes, store);
    if (where[l] == nullptr)
      return false;
  }
  track_lanes<S>(w, bytes, store, order, where);
  return true;
}

// A vector access of 8 or 16 bytes moves each lane's elements in one access, as a GPU's memory
// does: another block never sees half of a pair that one store wrote (decoupled look-back packs
// a tile's status and value in one such word). The ISA requires the address to be aligned to
// the vector's size, which resolve_lanes has checked. 8 bytes are one atomic access; 16 bytes one
// aligned SSE access, which x86-64 processors make atomic (those with AVX guarantee it).
template <class T> constexpr bool moves_whole(uint32_t count) {
  const uint32_t bytes = count * sizeof(T);
#if defined(__x86_64__)
  return count > 1 && (bytes == 8 || bytes == 16);
#else
  return count > 1 && bytes == 8;
#endif
}

// Reads the `bytes` (8 or 16) at `where` in one access, acquiring when `ordered`.
inline void load_whole(const std::byte *where, uint32_t bytes, bool ordered, std::byte *out) {
  if (bytes == 8) {
    std::atomic_ref<uint64_t> cell(*reinterpret_cast<uint64_t *>(const_cast<std::byte *>(where)));
    const uint64_t word =
        cell.load(ordered ? std::memory_order_acquire : std::memory_order_relaxed);
    std::memcpy(out, &word, 8);
    return;
  }
#if defined(__x86_64__)
  // One instruction, written out: the compiler may otherwise split a plain 16-byte load into
  // two 8-byte ones when only the halves are used.
  __m128i word;
  asm volatile("movdqa %1, %0" : "=x"(word) : "m"(*reinterpret_cast<const __m128i *>(where)));
  if (ordered)
    std::atomic_thread_fence(std::memory_order_acquire);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), word);
#endif
}

// Writes the `bytes` (8 or 16) from `in` to `where` in one access, releasing when `ordered`.
inline void store_whole(std::byte *where, uint32_t bytes, bool ordered, const std::byte *in) {
  if (bytes == 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    std::atomic_ref<uint64_t> cell(*reinterpret_cast<uint64_t *>(where));
    cell.store(word, ordered ? std::memory_order_release : std::memory_order_relaxed);
    return;
  }
#if defined(__x86_64__)
  const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  if (ordered)
    std::atomic_thread_fence(std::memory_order_release);
  asm volatile("movdqa %1, %0" : "=m"(*reinterpret_cast<__m128i *>(where)) : "x"(word) : "memory");
#endif
}

template <class T> void load_vector_whole(Lanes &w, const Instr &i, std::byte *const *where,
                                          bool ordered) {
  const uint32_t bytes = i.count * sizeof(T);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    alignas(16) std::byte word[16] = {};
    load_whole(where[l], bytes, ordered, word);
    for (uint32_t k = 0; k < i.count && k < 16 / sizeof(T); ++k) {
      T value;
      std::memcpy(&value, word + k * sizeof(T), sizeof(T));
      w.dst(i.v[k])[l] = widen<T>(value);
    }
  }
}

template <class T> void store_vector_whole(Lanes &w, const Instr &i, std::byte *const *where,
                                           bool ordered) {
  const uint32_t bytes = i.count * sizeof(T);
  // Lanes store in lane order, so when several store to one address the highest lane wins.
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((w.mask >> l) & 1) == 0)
      continue;
    alignas(16) std::byte word[16];
    for (uint32_t k = 0; k < i.count && k < 16 / sizeof(T); ++k) {
      const T value = narrow<T>(w.src(i.v[k])[l]);
      std::memcpy(word + k * sizeof(T), &value, sizeof(T));
    }
    store_whole(where[l], bytes, ordered, word);
  }
}

// ld.volatile/.relaxed/.acquire and st.volatile/.relaxed/.release (Instr::mode kOrderRelaxed,
// or kOrderAcquireRelease for acquire and release): each element one atomic access, so that
// flags shared between blocks are read and written whole and in order. Every one is an acquire
// load or a release store: stronger than .relaxed needs and the same instructions on x86-64,
// and it gives a fence followed by a relaxed flag store, and a relaxed flag load followed by a
// fence, a happens-before edge ThreadSanitizer can see (it does not model std::atomic_thread_fence).
inline MemoryOrder order_of(const Instr &i) {
  return i.mode == kOrderRelaxed ? MemoryOrder::Relaxed : MemoryOrder::AcquireRelease;
}
template <Space S, class T> Step op_load_ordered(Lanes &w, const Instr &i) {
  using W = std::make_unsigned_t<T>;
  std::byte *where[kWarpSize];
  if (!resolve_lanes<S>(w, i, sizeof(T) * i.count, false, where, order_of(i)))
    return Step::Fault;
  if (moves_whole<T>(i.count)) {
    load_vector_whole<T>(w, i, where, true);
    return Step::Next;
  }
  constexpr std::memory_order order = std::memory_order_acquire;
  for (uint32_t k = 0; k < i.count; ++k) {
    uint64_t *d = w.dst(i.v[k]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      if (((w.mask >> l) & 1) == 0)
        continue;
      std::atomic_ref<W> cell(*reinterpret_cast<W *>(where[l] + k * sizeof(T)));
      d[l] = widen<T>(static_cast<T>(cell.load(order)));
    }
  }
  return Step::Next;
}
template <Space S, class T> Step op_store_ordered(Lanes &w, const Instr &i) {
  using W = std::make_unsigned_t<T>;
  std::byte *where[kWarpSize];
  if (!resolve_lanes<S>(w, i, sizeof(T) * i.count, true, where, order_of(i)))
    return Step::Fault;
  if (moves_whole<T>(i.count)) {
    store_vector_whole<T>(w, i, where, true);
    return Step::Next;
  }
  constexpr std::memory_order order = std::memory_order_release;
  for (uint32_t k = 0; k < i.count; ++k) {
    const uint64_t *s = w.src(i.v[k]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      if (((w.mask >> l) & 1) == 0)
        continue;
      std::atomic_ref<W> cell(*reinterpret_cast<W *>(where[l] + k * sizeof(T)));
      cell.store(static_cast<W>(s[l]), order);
    }
  }
  return Step::Next;
}

// isspacep (mode: the Space; const is Global): generic addresses of shared memory, local
// memory and kernel parameters lie in their windows; every other one is global (and constant)
// memory.
inline Step op_isspacep(Lanes &w, const Instr &i) {
  const uint64_t *a = w.src(i.a);
  const BlockEnv &env = w.env;
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t l) -> uint64_t {
    const bool shared = a[l] - env.shared_window < DeviceMemory::kWindowBytes;
    const bool local = a[l] - env.local_window < DeviceMemory::kWindowBytes;
    const bool param = a[l] - env.param_window < DeviceMemory::kParamWindowBytes;
    switch (static_cast<Space>(i.mode)) {
    case Space::Generic:
      return true;
    case Space::Global:
      return !shared && !local && !param;
    case Space::Shared:
      return shared;
    case Space::Local:
      return local;
    case Space::Param:
      return param;
    }
    return false;
  });
  return Step::Next;
}

template <Space S, class T> Step op_load(Lanes &w, const Instr &i) {
  if (i.mode != 0)
    return op_load_ordered<S, T>(w, i);
  std::byte *where[kWarpSize];
  if (!resolve_lanes<S>(w, i, sizeof(T) * i.count, false, where))
    return Step::Fault;
  if (moves_whole<T>(i.count)) {
    load_vector_whole<T>(w, i, where, false);
    return Step::Next;
  }
  for (uint32_t k = 0; k < i.count; ++k) {
    uint64_t *d = w.dst(i.v[k]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      if (((w.mask >> l) & 1) == 0)
        continue;
      T value;
      std::memcpy(&value, where[l] + k * sizeof(T), sizeof(T));
      d[l] = widen<T>(value);
    }
  }
  return Step::Next;
}
template <Space S, class T> Step op_store(Lanes &w, const Instr &i) {
  if (i.mode != 0)
    return op_store_ordered<S, T>(w, i);
  std::byte *where[kWarpSize];
  if (!resolve_lanes<S>(w, i, sizeof(T) * i.count, true, where))
    return Step::Fault;
  if (moves_whole<T>(i.count)) {
    store_vector_whole<T>(w, i, where, false);
    return Step::Next;
  }
  // Lanes store in lane order, so when several store to one address the highest lane wins.
  for (uint32_t k = 0; k < i.count; ++k) {
    const uint64_t *s = w.src(i.v[k]);
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      if (((w.mask >> l) & 1) == 0)
        continue;
      T value = narrow<T>(s[l]);
      std::memcpy(where[l] + k * sizeof(T), &value, sizeof(T));
    }
  }
  return Step::Next;
}

} // namespace exec
