// The groups of lanes a warp runs: which ready lanes run together (those at one program
// counter and call depth, deepest call and lowest counter first), and how a group parks,
// dissolves and is joined by lanes that reach its position. Both engines schedule a warp's
// lanes by these rules, so that divergence and reconvergence are the same in each.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "exec/scheduler/engine.h"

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

// Chooses the next group among the ready lanes. With `after` set, the group whose key comes
// next after it (wrapping round), else the first by key. False when no lane is ready.
inline bool choose_group(WarpState &warp, bool after, uint64_t after_key) {
  uint64_t best = UINT64_MAX, first = UINT64_MAX;
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (warp.state[l] != LaneState::Ready)
      continue;
    const uint64_t key = lane_key(warp.depth[l], warp.pc[l]);
    first = std::min(first, key);
    if (!after || key > after_key)
      best = std::min(best, key);
  }
  if (best == UINT64_MAX)
    best = first;
  if (best == UINT64_MAX)
    return false;
  warp.group = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::Ready && lane_key(warp.depth[l], warp.pc[l]) == best)
      warp.group |= 1u << l;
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
  uint64_t best = UINT64_MAX;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::Ready && ((warp.group >> l) & 1) == 0)
      best = std::min(best, lane_key(warp.depth[l], warp.pc[l]));
  return best;
}

// Lanes waiting at the group's position (`key`) join it: the warp has reconverged there.
inline void join_waiting(WarpState &warp, uint64_t key) {
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::Ready && lane_key(warp.depth[l], warp.pc[l]) == key)
      warp.group |= 1u << l;
  warp.spins = 0;
}

// The group's lanes that do not execute go on to `next_pc_for_rest`; the group dissolves so
// that the warp chooses again.
inline void dissolve_group(WarpState &warp, uint32_t next_pc_for_rest, uint32_t executing) {
  for (uint32_t rest = warp.group & ~executing; rest != 0; rest &= rest - 1)
    warp.pc[lowest_lane(rest)] = next_pc_for_rest;
  warp.group = 0;
}

// Lanes that exit may be the last a warp operation waits for (it waits only for the lanes of its
// member mask that have not exited, as on a GPU): the lanes waiting at one try it again.
inline void retry_warp_syncs(WarpState &warp) {
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::AtWarpSync)
      warp.state[l] = LaneState::Ready;
}

} // namespace exec
