// racecheck in the interpreter: each shared byte remembers the thread that last wrote it and
// the thread (or several warps) that read it since the block's last barrier; an access by a
// thread of another warp in the same barrier epoch is a hazard.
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

} // namespace

void check_race(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  if (at < env.shared || at >= env.shared + env.shared_bytes)
    return;
  const uint32_t offset = static_cast<uint32_t>(at - env.shared);
  const uint32_t epoch = *env.race_epoch << kRaceThreadBits;
  const uint32_t thread = w.warp.index * kWarpSize + lane; // flat index in the block
  const uint32_t warp = w.warp.index;
  const uint32_t mine = epoch | (thread + 1);
  constexpr uint32_t kThreadMask = kRaceSeveral;
  auto other_warp = [&](uint32_t record) {
    const uint32_t who = record & kThreadMask;
    return (record & ~kThreadMask) == epoch && (who == kRaceSeveral || (who - 1) / kWarpSize != warp);
  };
  bool found = false;
  Hazard hazard = Hazard::ReadAfterWrite;
  uint32_t other = 0;
  for (uint32_t k = 0; k < bytes && offset + k < env.shared_bytes; ++k) {
    RaceCell &cell = env.race_cells[offset + k];
    if (!found && other_warp(cell.writer)) {
      found = true;
      hazard = store ? Hazard::WriteAfterWrite : Hazard::ReadAfterWrite;
      other = cell.writer;
    } else if (!found && store && other_warp(cell.reader)) {
      found = true;
      hazard = Hazard::WriteAfterRead;
      other = cell.reader;
    }
    if (store) {
      cell.writer = mine;
    } else if ((cell.reader & ~kThreadMask) != epoch) {
      cell.reader = mine;
    } else if (const uint32_t who = cell.reader & kThreadMask;
               who != kRaceSeveral && (who - 1) / kWarpSize != warp) {
      cell.reader = epoch | kRaceSeveral;
    }
  }
  const uint32_t pc = w.warp.group_pc;
  if (!found || !env.tools->first(Fault::Kind::SharedMemoryRace, pc, static_cast<uint64_t>(hazard)))
    return;
  const uint32_t who = other & kThreadMask;
  const std::string other_thread = who == kRaceSeveral
                                       ? "threads of other warps"
                                       : "thread " + dim_text(thread_of(who - 1, env.block_shape));
  const char *did = hazard == Hazard::WriteAfterRead ? " read" : " wrote";
  env.tools->note(w.warp, lane, pc, Fault::Kind::SharedMemoryRace,
                  access_text(offset, bytes, store) + " (shared memory) " +
                      (store ? "writes" : "reads") + " a byte that " + other_thread + did +
                      " with no barrier between (" + hazard_text(hazard) + ")",
                  offset, bytes);
}

} // namespace exec
