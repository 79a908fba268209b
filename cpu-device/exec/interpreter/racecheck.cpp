// racecheck in the interpreter: each shared byte remembers the thread that last wrote it and
// the thread (or several warps) that read it since the block's last barrier; an access by a
// thread of another warp in the same barrier epoch is a hazard.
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

// A hazard an access met, to report.
struct Met {
  Hazard hazard = Hazard::ReadAfterWrite;
  uint32_t other = 0; // the other access's record; 0: none
};

// One cell's update by an access of `mine` (epoch and thread) from warp `warp`: what it met,
// and the cell as it is after the access.
inline RaceCell update(RaceCell cell, bool store, uint32_t epoch, uint32_t mine, uint32_t warp,
                       Met &met) {
  auto other_warp = [&](uint32_t record) {
    const uint32_t who = record & kRaceSeveral;
    return (record & ~kRaceSeveral) == epoch &&
           (who == kRaceSeveral || (who - 1) / kWarpSize != warp);
  };
  if (other_warp(cell.writer))
    met = {store ? Hazard::WriteAfterWrite : Hazard::ReadAfterWrite, cell.writer};
  else if (store && other_warp(cell.reader))
    met = {Hazard::WriteAfterRead, cell.reader};
  if (store)
    cell.writer = mine;
  else if ((cell.reader & ~kRaceSeveral) != epoch)
    cell.reader = mine;
  else if (other_warp(cell.reader))
    cell.reader = epoch | kRaceSeveral;
  return cell;
}

inline bool same(const RaceCell &a, const RaceCell &b) {
  return a.writer == b.writer && a.reader == b.reader;
}

void report(Lanes &w, uint32_t lane, uint32_t offset, uint32_t bytes, bool store, Met met) {
  const BlockEnv &env = w.env;
  const uint32_t pc = w.warp.group_pc;
  if (!env.tools->first(Fault::Kind::SharedMemoryRace, pc, static_cast<uint64_t>(met.hazard)))
    return;
  const uint32_t who = met.other & kRaceSeveral;
  const std::string other_thread = who == kRaceSeveral
                                       ? "threads of other warps"
                                       : "thread " + dim_text(thread_of(who - 1, env.block_shape));
  const char *did = met.hazard == Hazard::WriteAfterRead ? " read" : " wrote";
  env.tools->note(w.warp, lane, pc, Fault::Kind::SharedMemoryRace,
                  access_text(offset, bytes, store) + " (shared memory) " +
                      (store ? "writes" : "reads") + " a byte that " + other_thread + did +
                      " with no barrier between (" + hazard_text(met.hazard) + ")",
                  offset, bytes);
}

// Lane `lane`'s access of `bytes` at `offset` in shared memory.
inline void race_access(Lanes &w, uint32_t lane, uint32_t offset, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  const uint32_t epoch = *env.race_epoch << kRaceThreadBits;
  const uint32_t warp = w.warp.index;
  const uint32_t mine = epoch | (warp * kWarpSize + lane + 1);
  const uint32_t end = std::min(offset + bytes, env.shared_bytes);
  RaceCell *cells = env.race_cells;
  Met met;
  // The bytes of one access mostly share their record: one update serves them all.
  const RaceCell first = cells[offset];
  bool uniform = true;
  for (uint32_t k = offset + 1; k < end; ++k)
    uniform = uniform && same(cells[k], first);
  if (uniform) {
    const RaceCell after = update(first, store, epoch, mine, warp, met);
    if (!same(after, first))
      std::fill(cells + offset, cells + end, after);
  } else {
    for (uint32_t k = offset; k < end; ++k) {
      Met byte_met;
      cells[k] = update(cells[k], store, epoch, mine, warp, byte_met);
      if (met.other == 0)
        met = byte_met;
    }
  }
  if (met.other != 0)
    report(w, lane, offset, bytes, store, met);
}

} // namespace

void check_race_lanes(Lanes &w, uint32_t bytes, bool store, std::byte *const *where) {
  const BlockEnv &env = w.env;
  // A lane at the address the lane before it used changes nothing more: lanes of one warp are
  // not compared with each other.
  const std::byte *previous = nullptr;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = static_cast<uint32_t>(std::countr_zero(lanes));
    if (where[l] == previous)
      continue;
    previous = where[l];
    if (where[l] >= env.shared && where[l] < env.shared + env.shared_bytes)
      race_access(w, l, static_cast<uint32_t>(where[l] - env.shared), bytes, store);
  }
}

void check_race(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  if (at >= env.shared && at < env.shared + env.shared_bytes)
    race_access(w, lane, static_cast<uint32_t>(at - env.shared), bytes, store);
}

} // namespace exec
