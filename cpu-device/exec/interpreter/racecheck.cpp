// racecheck in the interpreter: each shared byte remembers the thread that last wrote it and
// the thread (or several lanes or warps) that read it in the block's barrier epoch; an access
// by a thread of another warp in the same epoch is a hazard, and so is one by another lane of
// the same warp unless a warp operation both lanes took part in came between (lanes of a warp
// are not in step on a GPU with independent thread scheduling).
#include <algorithm>
#include <bit>

#include "exec/interpreter/ops_memory.h"

namespace exec {
namespace {

enum class Hazard : uint8_t { ReadAfterWrite, WriteAfterWrite, WriteAfterRead };

const char *hazard_text(Hazard hazard) {
  switch (hazard) {
  case Hazard::ReadAfterWrite:
    return "read-after-write";
  case Hazard::WriteAfterWrite:
    return "write-after-write";
  case Hazard::WriteAfterRead:
    return "write-after-read";
  }
  return "hazard";
}

Dim3 thread_of(uint32_t flat, const Dim3 &shape) {
  return {flat % shape.x, flat / shape.x % shape.y, flat / shape.x / shape.y};
}

std::string dim_text(const Dim3 &d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

uint32_t epoch_of(uint64_t record) {
  return static_cast<uint32_t>(record >> (64 - kRaceEpochBits));
}
uint32_t who_of(uint64_t record) {
  return static_cast<uint32_t>(record >> 32) & ((1u << kRaceThreadBits) - 1);
}
uint32_t tick_of(uint64_t record) { return static_cast<uint32_t>(record); }
uint64_t record_of(uint32_t epoch, uint32_t who, uint32_t tick) {
  return uint64_t(epoch) << (64 - kRaceEpochBits) | uint64_t(who) << 32 | tick;
}

// A hazard an access met, to report.
struct Met {
  Hazard hazard = Hazard::ReadAfterWrite;
  uint64_t other = 0;   // the other access's record; 0: none
  bool in_warp = false; // with a lane of the same warp
};

// The access being checked: its lane and warp, the block's epoch and the warp's tick.
struct Access {
  const WarpState &warp;
  uint32_t lane, epoch, tick;
  uint64_t mine;
  bool relaxed; // volatile or relaxed: ordered with other warps' accesses as a GPU orders them
};

// Whether `record` (of this epoch) and the access may happen in either order.
inline bool unordered(uint64_t record, const Access &a, bool &in_warp) {
  const uint32_t who = who_of(record);
  const uint32_t warp = a.warp.index;
  const uint32_t since = tick_of(record);
  in_warp = false;
  if (who == kRaceSeveral)
    return !a.relaxed;
  if (who >= kRaceSeveralLanes) {
    if (who - kRaceSeveralLanes != warp)
      return !a.relaxed;
    // Lanes of this warp read it: the access is ordered after them only through a warp
    // operation this lane took part in since (which lanes took part is not kept).
    in_warp = since != a.tick && a.warp.race_synced[a.lane] <= since;
    return in_warp;
  }
  const uint32_t thread = who - 1;
  if (thread / kWarpSize != warp)
    return !a.relaxed;
  const uint32_t lane = thread % kWarpSize;
  // The same lane, or lanes of one instruction (which reads before it writes).
  if (lane == a.lane || since == a.tick)
    return false;
  in_warp = a.warp.race_synced[lane] <= since || a.warp.race_synced[a.lane] <= since;
  return in_warp;
}

// One cell's update by the access: what it met, and the cell as it is after the access.
inline RaceCell update(RaceCell cell, bool store, const Access &a, Met &met) {
  bool in_warp = false;
  if (epoch_of(cell.writer) == a.epoch && unordered(cell.writer, a, in_warp))
    met = {store ? Hazard::WriteAfterWrite : Hazard::ReadAfterWrite, cell.writer, in_warp};
  else if (store && epoch_of(cell.reader) == a.epoch && unordered(cell.reader, a, in_warp))
    met = {Hazard::WriteAfterRead, cell.reader, in_warp};
  if (store) {
    cell.writer = a.mine;
    return cell;
  }
  // A read joins the reads of the epoch: readers of this warp that are ordered before it are
  // replaced by it, lanes of one instruction or unordered ones become several lanes, and
  // readers in another warp several warps. A tick with no warp operation of the warp since
  // says as much as this one, and is kept (the cell then need not change).
  const uint32_t who = who_of(cell.reader);
  const uint32_t warp = a.warp.index;
  const bool since_sync = tick_of(cell.reader) > a.warp.race_last_sync;
  if (epoch_of(cell.reader) != a.epoch) {
    cell.reader = a.mine;
  } else if (who == kRaceSeveral) {
    // Several warps already.
  } else if (who >= kRaceSeveralLanes ? who - kRaceSeveralLanes != warp
                                      : (who - 1) / kWarpSize != warp) {
    cell.reader = record_of(a.epoch, kRaceSeveral, a.tick);
  } else if (since_sync && (who == who_of(a.mine) || who == kRaceSeveralLanes + warp)) {
    // Its own read, or several lanes', at a tick as good as this one.
  } else if (who == who_of(a.mine)) {
    cell.reader = a.mine;
  } else {
    bool unused = false;
    const bool ordered = tick_of(cell.reader) != a.tick && !unordered(cell.reader, a, unused);
    cell.reader = ordered ? a.mine : record_of(a.epoch, kRaceSeveralLanes + warp, a.tick);
  }
  return cell;
}

inline bool same(const RaceCell &a, const RaceCell &b) {
  return a.writer == b.writer && a.reader == b.reader;
}

void report(Lanes &w, uint32_t lane, uint32_t offset, uint32_t bytes, bool store, Met met) {
  const BlockEnv &env = w.env;
  const uint32_t pc = w.warp.group_pc;
  if (!env.tools->first(Fault::Kind::SharedMemoryRace, pc,
                        static_cast<uint64_t>(met.hazard) + (met.in_warp ? 3 : 0)))
    return;
  const uint32_t who = who_of(met.other);
  std::string other_thread = who == kRaceSeveral ? "threads of other warps"
                             : who >= kRaceSeveralLanes
                                 ? "other lanes of its warp"
                                 : "thread " + dim_text(thread_of(who - 1, env.block_shape));
  if (met.in_warp && who < kRaceSeveralLanes)
    other_thread += ", a lane of the same warp,";
  const char *did = met.hazard == Hazard::WriteAfterRead ? " read" : " wrote";
  const char *between =
      met.in_warp ? " with no __syncwarp between (" : " with no barrier between (";
  env.tools->note(w.warp, lane, pc, Fault::Kind::SharedMemoryRace,
                  access_text(offset, bytes, store) + " (shared memory) " +
                      (store ? "writes" : "reads") + " a byte that " + other_thread + did +
                      between + hazard_text(met.hazard) + ")",
                  offset, bytes);
}

// Lane `lane`'s access of `bytes` at `offset` in shared memory.
inline void race_access(Lanes &w, const Access &a, uint32_t offset, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  const uint32_t end = std::min(offset + bytes, env.shared_bytes);
  RaceCell *cells = env.race_cells;
  Met met;
  // The bytes of one access mostly share their record: one update serves them all.
  const RaceCell first = cells[offset];
  bool uniform = true;
  for (uint32_t k = offset + 1; k < end; ++k)
    uniform = uniform && same(cells[k], first);
  if (uniform) {
    const RaceCell after = update(first, store, a, met);
    if (!same(after, first))
      std::fill(cells + offset, cells + end, after);
  } else {
    for (uint32_t k = offset; k < end; ++k) {
      Met byte_met;
      cells[k] = update(cells[k], store, a, byte_met);
      if (met.other == 0)
        met = byte_met;
    }
  }
  if (met.other != 0)
    report(w, a.lane, offset, bytes, store, met);
}

// The warp's next tick, for an instruction; a warp whose clock runs out starts a new epoch for
// the block (what came before it is no longer compared).
inline uint32_t next_tick(const BlockEnv &env, WarpState &warp) {
  if (warp.race_tick == UINT32_MAX) [[unlikely]] {
    next_race_epoch(env);
    warp.race_tick = 0;
    warp.race_last_sync = 0;
    std::fill(std::begin(warp.race_synced), std::end(warp.race_synced), 0u);
  }
  return ++warp.race_tick;
}

Access access_of(Lanes &w, uint32_t tick, uint32_t lane, bool relaxed) {
  const uint32_t epoch = *w.env.race_epoch;
  return Access{
      w.warp, lane, epoch, tick, record_of(epoch, w.warp.index * kWarpSize + lane + 1, tick),
      relaxed};
}

} // namespace

void check_race_lanes(Lanes &w, uint32_t bytes, bool store, bool relaxed, std::byte *const *where) {
  const BlockEnv &env = w.env;
  uint32_t tick = 0;
  // Lanes of one instruction are not compared with each other. A lane at the address the lane
  // before it used changes nothing more, once a second load there has made the reader several
  // lanes.
  const std::byte *previous = nullptr;
  bool repeated = false;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = static_cast<uint32_t>(std::countr_zero(lanes));
    if (where[l] == previous) {
      if (store || repeated)
        continue;
      repeated = true;
    } else {
      repeated = false;
    }
    previous = where[l];
    if (where[l] >= env.shared && where[l] < env.shared + env.shared_bytes) {
      if (tick == 0)
        tick = next_tick(env, w.warp);
      race_access(w, access_of(w, tick, l, relaxed), static_cast<uint32_t>(where[l] - env.shared),
                  bytes, store);
    }
  }
}

void check_race(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store,
                bool relaxed) {
  const BlockEnv &env = w.env;
  if (at >= env.shared && at < env.shared + env.shared_bytes)
    race_access(w, access_of(w, next_tick(env, w.warp), lane, relaxed),
                static_cast<uint32_t>(at - env.shared), bytes, store);
}

void race_warp_operation(const BlockEnv &env, WarpState &warp, uint32_t lanes) {
  const uint32_t tick = next_tick(env, warp);
  warp.race_last_sync = tick;
  for (; lanes != 0; lanes &= lanes - 1)
    warp.race_synced[std::countr_zero(lanes)] = tick;
}

} // namespace exec
