// The groups of lanes a warp runs: which ready lanes run together (those at one program
// counter and call depth, deepest call and lowest counter first), and how a group parks,
// dissolves and is joined by lanes that reach its position, and how lanes wait at a barrier
// and go on past it. Both engines schedule a warp's lanes by these rules, so that divergence,
// reconvergence and barriers are the same in each.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "exec/scheduler/engine.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace exec {

// Backward branches a group takes while other lanes of its warp wait before it yields to them,
// and how long the group yielded to runs.
constexpr uint32_t kSpinsBeforeYield = 256;
constexpr uint32_t kYieldSteps = 4096;

// The scheduling key of a lane: deeper calls first, then lower program counters.
inline uint64_t lane_key(uint16_t depth, uint32_t pc) {
  return (uint64_t(UINT16_MAX - depth) << 32) | pc;
}

inline uint32_t lowest_lane(uint32_t mask) { return static_cast<uint32_t>(std::countr_zero(mask)); }

// Each lane's key when it is ready and not in `except`, else kNoKey. (Keys fit in 48 bits, so
// they compare as signed numbers: the loops over the 32 lanes here have no branches, and
// vectorise.)
constexpr int64_t kNoKey = INT64_MAX;
inline void ready_keys(const WarpState &warp, uint32_t except, int64_t (&keys)[kWarpSize]) {
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const uint64_t key = lane_key(warp.depth[l], warp.pc[l]);
    const uint64_t taken = uint64_t(warp.state[l] == LaneState::Ready) & ~uint64_t(except >> l);
    // kNoKey (every bit but the sign) for a lane not taken.
    keys[l] = static_cast<int64_t>(key | ((1 - (taken & 1)) * uint64_t(kNoKey)));
  }
}
inline int64_t lowest_key(const int64_t (&keys)[kWarpSize]) {
  int64_t lowest = kNoKey;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    lowest = std::min(lowest, keys[l]);
  return lowest;
}
inline uint32_t lanes_with_key(const int64_t (&keys)[kWarpSize], int64_t key) {
  uint32_t lanes = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    lanes |= uint32_t(keys[l] == key) << l;
  return lanes;
}

// The lanes whose entry of `lanes` is `value`, a bit each: with AVX2 a few compares of whole
// vectors (compilers make a slow loop of the plain one).
template <class T> inline uint32_t lanes_equal(const T (&lanes)[kWarpSize], T value) {
#if defined(__AVX2__)
  const auto *at = reinterpret_cast<const __m256i *>(lanes);
  if constexpr (sizeof(T) == 1) {
    const __m256i equal =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(at), _mm256_set1_epi8(static_cast<char>(value)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(equal));
  } else if constexpr (sizeof(T) == 2) {
    const __m256i v = _mm256_set1_epi16(static_cast<short>(value));
    // Packed to bytes, which the pack interleaves by 64-bit quarters.
    const __m256i packed = _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(at), v),
                                              _mm256_cmpeq_epi16(_mm256_loadu_si256(at + 1), v));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_permute4x64_epi64(packed, 0xd8)));
  } else {
    static_assert(sizeof(T) == 4);
    const __m256i v = _mm256_set1_epi32(static_cast<int>(value));
    uint32_t mask = 0;
    for (uint32_t k = 0; k < 4; ++k)
      mask |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(
                  _mm256_cmpeq_epi32(_mm256_loadu_si256(at + k), v))))
              << (8 * k);
    return mask;
  }
#else
  uint32_t mask = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    mask |= uint32_t(lanes[l] == value) << l;
  return mask;
#endif
}

// The ready lanes, a bit each.
inline uint32_t ready_lanes(const WarpState &warp) {
  return lanes_equal(warp.state, LaneState::Ready);
}

// The lanes whose own position is `pc` at call depth `depth`, whatever their state.
inline uint32_t lanes_at(const WarpState &warp, uint32_t pc, uint16_t depth) {
  return lanes_equal(warp.pc, pc) & lanes_equal(warp.depth, depth);
}

// The position of key `key`.
inline uint32_t key_pc(uint64_t key) { return static_cast<uint32_t>(key); }
inline uint16_t key_depth(uint64_t key) { return static_cast<uint16_t>(UINT16_MAX - (key >> 32)); }

// Chooses the next group among the ready lanes. With `after` set, the group whose key comes
// next after it (wrapping round), else the first by key. False when no lane is ready.
inline bool choose_group(WarpState &warp, bool after, uint64_t after_key) {
  if (!after) {
    // Mostly every ready lane is at one place: that is the group, found without the keys.
    const uint32_t ready = ready_lanes(warp);
    if (ready == 0)
      return false;
    const uint32_t l = lowest_lane(ready);
    if ((ready & ~lanes_at(warp, warp.pc[l], warp.depth[l])) == 0) {
      warp.group = ready;
      warp.group_pc = warp.pc[l];
      warp.group_depth = warp.depth[l];
      return true;
    }
  }
  int64_t keys[kWarpSize];
  ready_keys(warp, 0, keys);
  const int64_t first = lowest_key(keys);
  if (first == kNoKey)
    return false;
  int64_t best = first;
  if (after) {
    int64_t later[kWarpSize];
    for (uint32_t l = 0; l < kWarpSize; ++l)
      later[l] = keys[l] > static_cast<int64_t>(after_key) ? keys[l] : kNoKey;
    best = lowest_key(later);
    if (best == kNoKey)
      best = first;
  }
  warp.group = lanes_with_key(keys, best);
  const uint32_t l = lowest_lane(warp.group);
  warp.group_pc = warp.pc[l];
  warp.group_depth = warp.depth[l];
  return true;
}

// Writes the running group's position back to its lanes, before another group takes over.
inline void park_group(WarpState &warp) {
  for (uint32_t lanes = warp.group; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    warp.pc[l] = warp.group_pc;
    warp.depth[l] = warp.group_depth;
  }
  warp.group = 0;
}

// The smallest key among ready lanes outside the group: UINT64_MAX when there are none.
inline uint64_t best_waiting_key(const WarpState &warp) {
  // Mostly the lanes outside the group wait at one place (the other side of an if), or there
  // are none.
  const uint32_t others = ready_lanes(warp) & ~warp.group;
  if (others == 0)
    return UINT64_MAX;
  const uint32_t l = lowest_lane(others);
  if ((others & ~lanes_at(warp, warp.pc[l], warp.depth[l])) == 0)
    return lane_key(warp.depth[l], warp.pc[l]);
  int64_t keys[kWarpSize];
  ready_keys(warp, warp.group, keys);
  const int64_t best = lowest_key(keys);
  return best == kNoKey ? UINT64_MAX : static_cast<uint64_t>(best);
}

// Lanes waiting at the group's position (`key`) join it: the warp has reconverged there.
inline void join_waiting(WarpState &warp, uint64_t key) {
  warp.group |= ready_lanes(warp) & lanes_at(warp, key_pc(key), key_depth(key));
  warp.spins = 0;
}

// The group's lanes that do not execute go on to `next_pc_for_rest`; the group dissolves so
// that the warp chooses again.
inline void dissolve_group(WarpState &warp, uint32_t next_pc_for_rest, uint32_t executing) {
  for (uint32_t rest = warp.group & ~executing; rest != 0; rest &= rest - 1)
    warp.pc[lowest_lane(rest)] = next_pc_for_rest;
  warp.group = 0;
}

// Sets every lane's entry of `lanes` to `value`, 32 bytes at a time. (Fills and lane loops of
// constant length become string instructions or scalar loops often enough to matter here.)
template <class T> struct LaneBits { using type = T; };
template <> struct LaneBits<LaneState> { using type = std::underlying_type_t<LaneState>; };
template <class T> inline void fill_lanes(T (&lanes)[kWarpSize], T value) {
  using Bits = typename LaneBits<T>::type;
  typedef Bits Chunk __attribute__((vector_size(32)));
  const Chunk chunk = Chunk{} + static_cast<Bits>(value);
  constexpr size_t kChunks = kWarpSize * sizeof(T) / sizeof(Chunk);
  static_assert(kChunks * sizeof(Chunk) == sizeof(lanes));
  for (size_t k = 0; k < kChunks; ++k)
    std::memcpy(reinterpret_cast<std::byte *>(lanes) + k * sizeof(Chunk), &chunk, sizeof(Chunk));
}

// Lanes [0, lanes) of a warp start the kernel, ready at its first instruction; the rest do not
// exist.
inline void start_lanes(WarpState &warp, uint32_t lanes) {
  warp.live = lanes >= kWarpSize ? kAllLanes : (1u << lanes) - 1;
  fill_lanes(warp.pc, 0u);
  fill_lanes(warp.depth, uint16_t(0));
  if (warp.live == kAllLanes) {
    fill_lanes(warp.state, LaneState::Ready);
    return;
  }
  for (uint32_t l = 0; l < kWarpSize; ++l)
    warp.state[l] = ((warp.live >> l) & 1) ? LaneState::Ready : LaneState::Exited;
}

// --- barriers -----------------------------------------------------------------------------

// The lanes of `mask` arrive at barrier `id`, asking for `count` threads (0: every thread).
inline void arrive_at_barrier(WarpState &warp, uint32_t mask, uint32_t id, uint32_t count) {
  warp.arrived[id] |= mask;
  warp.barrier_count[id] = count;
  warp.arrivals = static_cast<uint16_t>(warp.arrivals | (1u << id));
}

// The lanes of `mask`, in the running group at group_pc, wait at barrier `id`; the rest of the
// group goes on past it. A whole warp arriving together, as it mostly does, waits as one.
inline void wait_at_barrier(WarpState &warp, uint32_t mask, uint32_t id) {
  if (mask == warp.live && warp.group == mask) {
    if (mask == kAllLanes) {
      fill_lanes(warp.state, LaneState::AtBarrier);
      fill_lanes(warp.barrier, static_cast<uint8_t>(id));
      fill_lanes(warp.pc, warp.group_pc);
    } else {
      // (Branch-free loops over the 32 lanes, which vectorise.)
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        const bool arrives = (mask >> l) & 1;
        warp.state[l] = arrives ? LaneState::AtBarrier : warp.state[l];
        warp.barrier[l] = arrives ? static_cast<uint8_t>(id) : warp.barrier[l];
        warp.pc[l] = arrives ? warp.group_pc : warp.pc[l];
      }
    }
    warp.at_barrier = mask;
    warp.together_at = static_cast<uint8_t>(id);
    warp.group = 0;
    return;
  }
  for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    warp.state[l] = LaneState::AtBarrier;
    warp.barrier[l] = static_cast<uint8_t>(id);
    warp.pc[l] = warp.group_pc;
  }
  warp.at_barrier |= mask;
  dissolve_group(warp, warp.group_pc + 1, mask);
}

// True when every live lane waits at a barrier: the warp cannot run until one completes.
inline bool waits_at_barriers(const WarpState &warp) {
  return warp.live != 0 && (warp.live & ~warp.at_barrier) == 0;
}

// A warp starts the kernel: no lane waits at a barrier, and the arrivals a previous block left
// (lanes that arrived and exited) are gone; the masks of the other barriers are zero already.
inline void clear_barriers(WarpState &warp) {
  for (uint32_t left = warp.arrivals; left != 0; left &= left - 1) {
    warp.arrived[std::countr_zero(left)] = 0;
    warp.red_true[std::countr_zero(left)] = 0;
  }
  warp.arrivals = 0;
  warp.at_barrier = 0;
  warp.together_at = WarpState::kNotTogether;
}

// Barrier `id` completed: the warp's arrivals there start over.
inline void end_barrier_phase(WarpState &warp, uint32_t id) {
  warp.arrived[id] = 0;
  warp.red_true[id] = 0;
  warp.arrivals = static_cast<uint16_t>(warp.arrivals & ~(1u << id));
}

// A warp that waits at barrier `id` as one (together_at) goes on past it as the running group.
// False, with nothing done, when it does not.
inline bool release_together(WarpState &warp, uint32_t id) {
  if (warp.together_at != id)
    return false;
  const uint32_t next = warp.group_pc + 1;
  if (warp.live == kAllLanes) {
    fill_lanes(warp.state, LaneState::Ready);
    fill_lanes(warp.pc, next);
  } else {
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      const bool goes = (warp.live >> l) & 1;
      warp.state[l] = goes ? LaneState::Ready : warp.state[l];
      warp.pc[l] = goes ? next : warp.pc[l];
    }
  }
  warp.at_barrier = 0;
  warp.together_at = WarpState::kNotTogether;
  warp.group = warp.live;
  warp.group_pc = next;
  warp.yielding = false;
  return true;
}

// The lanes that wait at barrier `id` apart (not as one warp) go on past it, each from its own
// position; `before_each(lane)` runs first for each of them.
template <class F> void release_apart(WarpState &warp, uint32_t id, F &&before_each) {
  for (uint32_t lanes = warp.at_barrier; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    if (warp.barrier[l] != id)
      continue;
    before_each(l);
    warp.state[l] = LaneState::Ready;
    warp.at_barrier &= ~(1u << l);
    ++warp.pc[l];
  }
  if (warp.group != 0)
    park_group(warp);
}

// Lanes that exit may be the last a warp operation waits for (it waits only for the lanes of its
// member mask that have not exited, as on a GPU): the lanes waiting at one try it again.
inline void retry_warp_syncs(WarpState &warp) {
  // (Branch-free, and so one vector load and store: a byte load after each lane's store would
  // wait for the stores before it.)
  for (uint32_t l = 0; l < kWarpSize; ++l)
    warp.state[l] = warp.state[l] == LaneState::AtWarpSync ? LaneState::Ready : warp.state[l];
}

} // namespace exec
