// racecheck in the interpreter for global memory: each 4-byte granule of the device's region
// remembers who last wrote it and who read it since (a warp of a block, several warps of one
// block, or several blocks), the bytes they touched and the race clock's tick then. An access
// that overlaps one of another block (or another warp of its own block) that no
// synchronization orders before it is a hazard (see GlobalRaces). Lanes of one warp are not
// compared with each other here; atomic, volatile, relaxed and acquire-release accesses never
// race, and release and acquire instead.
#include <bit>

#include "exec/interpreter/ops_memory.h"

namespace exec {
namespace {

// A record: who (kBlockBits: the block's index plus one, with kSeveralWarps set for several
// warps of that block; kSeveralBlocks for readers in more than one block) above the warp
// (5 bits), the granule's bytes it touched (4 bits) and the tick (28 bits). 0: none.
constexpr uint32_t kTickBits = 28;
constexpr uint32_t kBlockBits = 64 - kTickBits - 4 - 5;
constexpr uint64_t kSeveralBlocks = (uint64_t(1) << kBlockBits) - 1;
constexpr uint64_t kSeveralWarps = uint64_t(1) << (kBlockBits - 1);
static_assert(GlobalRaces::kMaxBlocks < kSeveralWarps);
static_assert(DeviceMemory::kRaceClockEnd <= uint64_t(1) << kTickBits);

uint64_t who_of(uint64_t record) { return record >> (64 - kBlockBits); }
uint32_t warp_of(uint64_t record) { return static_cast<uint32_t>(record >> (kTickBits + 4)) & 31; }
uint32_t bytes_of(uint64_t record) { return static_cast<uint32_t>(record >> kTickBits) & 15; }
uint32_t tick_of(uint64_t record) {
  return static_cast<uint32_t>(record) & ((1u << kTickBits) - 1);
}
uint64_t record_of(uint64_t who, uint32_t warp, uint32_t bytes, uint32_t tick) {
  return who << (64 - kBlockBits) | uint64_t(warp) << (kTickBits + 4) |
         uint64_t(bytes) << kTickBits | tick;
}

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

// The access being checked.
struct Access {
  const BlockEnv &env;
  const GlobalRaces &races;
  uint32_t block, warp, tick;
};

uint32_t load(const std::atomic<uint32_t> &tick) { return tick.load(std::memory_order_relaxed); }

// Whether `record`'s access (of this launch) is ordered before the access.
bool ordered(uint64_t record, const Access &a) {
  const uint32_t tick = tick_of(record);
  const uint64_t who = who_of(record);
  const GlobalRaces &races = a.races;
  if (who == kSeveralBlocks)
    return load(races.acquired[a.block]) > tick;
  const uint32_t block = static_cast<uint32_t>((who & ~kSeveralWarps) - 1);
  if (block == a.block) {
    if ((who & kSeveralWarps) == 0 && warp_of(record) == a.warp)
      return true;
    return load(races.barrier[a.block]) > tick ||
           (load(races.released[a.block]) > tick && load(races.acquired[a.block]) > tick);
  }
  return load(races.released[block]) > tick && load(races.acquired[a.block]) > tick;
}

// Whether `record` is a live one of this launch that shares a byte with `bytes`.
bool overlaps(uint64_t record, uint32_t bytes, const Access &a) {
  return record != 0 && (bytes_of(record) & bytes) != 0 && tick_of(record) >= a.races.launch_tick;
}

std::string dim_text(const Dim3 &d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

// Who made `record`, as the report says it.
std::string who_text(uint64_t record, const Access &a) {
  const uint64_t who = who_of(record);
  if (who == kSeveralBlocks)
    return "threads of several blocks";
  const uint32_t block = static_cast<uint32_t>((who & ~kSeveralWarps) - 1);
  if (block == a.block)
    return (who & kSeveralWarps) != 0
               ? "threads of other warps of this block"
               : "a thread of warp " + std::to_string(warp_of(record)) + " of this block";
  const Dim3 &grid = a.env.grid_shape;
  const Dim3 index{block % grid.x, block / grid.x % grid.y, block / grid.x / grid.y};
  return std::string((who & kSeveralWarps) != 0 ? "threads" : "a thread") + " of block " +
         dim_text(index);
}

void report(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes, bool store, Hazard hazard,
            uint64_t other, const Access &a) {
  const BlockEnv &env = w.env;
  const uint32_t pc = w.warp.group_pc;
  if (!env.tools->first(Fault::Kind::GlobalMemoryRace, pc, static_cast<uint64_t>(hazard)))
    return;
  std::string where = "global memory";
  if (std::optional<Allocation> allocation = env.memory->find(address))
    where = "offset " + with_separators(address - allocation->base) + " of a " +
            with_separators(allocation->bytes) + "-byte allocation at " + hex(allocation->base);
  env.tools->note(w.warp, lane, pc, Fault::Kind::GlobalMemoryRace,
                  access_text(address, bytes, store) + " (" + where + ") " +
                      (store ? "writes" : "reads") + " a byte that " + who_text(other, a) +
                      (hazard == Hazard::WriteAfterRead ? " read" : " wrote") +
                      " with no atomic, fence or barrier between to order them (" +
                      hazard_text(hazard) + ")",
                  address, bytes);
}

// One granule's part of an access: `bytes`, the bytes of the granule it touches. Returns the
// hazard met and its record in `other`.
bool granule_access(uint64_t *cell, uint32_t bytes, bool store, const Access &a, Hazard &hazard,
                    uint64_t &other) {
  std::atomic_ref<uint64_t> writer_cell(cell[0]), reader_cell(cell[1]);
  const uint64_t writer = writer_cell.load(std::memory_order_relaxed);
  const uint64_t reader = reader_cell.load(std::memory_order_relaxed);
  const uint64_t me = a.block + 1;
  bool met = false;
  if (overlaps(writer, bytes, a) && !ordered(writer, a)) {
    hazard = store ? Hazard::WriteAfterWrite : Hazard::ReadAfterWrite;
    other = writer;
    met = true;
  } else if (store && overlaps(reader, bytes, a) && !ordered(reader, a)) {
    hazard = Hazard::WriteAfterRead;
    other = reader;
    met = true;
  }
  if (store) {
    const uint64_t mine = record_of(me, a.warp, bytes, a.tick);
    if (writer != mine)
      writer_cell.store(mine, std::memory_order_relaxed);
    return met;
  }
  // A read joins the granule's readers: it replaces those ordered before it or that read other
  // bytes, and with others that read the same bytes they become several warps of the block,
  // or several blocks, for the bytes all of them read (a record of several never claims a
  // byte that only one of them read).
  uint64_t joined;
  if (reader == 0 || tick_of(reader) < a.races.launch_tick) {
    joined = record_of(me, a.warp, bytes, a.tick);
  } else {
    const uint32_t common = bytes & bytes_of(reader);
    if (who_of(reader) == me && warp_of(reader) == a.warp)
      joined = record_of(me, a.warp, bytes | bytes_of(reader), a.tick);
    else if (common == 0 || ordered(reader, a))
      joined = record_of(me, a.warp, bytes, a.tick);
    else if ((who_of(reader) & ~kSeveralWarps) == me)
      joined = record_of(me | kSeveralWarps, 0, common, a.tick);
    else
      joined = record_of(kSeveralBlocks, 0, common, a.tick);
  }
  if (joined != reader)
    reader_cell.store(joined, std::memory_order_relaxed);
  return met;
}

void global_access(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes, bool store,
                   uint64_t *cell, const Access &a) {
  constexpr uint64_t granule = DeviceMemory::kRaceGranuleBytes;
  Hazard hazard = Hazard::ReadAfterWrite;
  uint64_t other = 0;
  bool met = false;
  if (bytes < granule) {
    const uint32_t touched = ((1u << bytes) - 1) << (address % granule);
    met = granule_access(cell, touched, store, a, hazard, other);
  } else {
    for (uint32_t k = 0; k < bytes / granule; ++k) {
      Hazard here = Hazard::ReadAfterWrite;
      uint64_t here_other = 0;
      if (granule_access(cell + 2 * k, 15, store, a, here, here_other) && !met) {
        met = true;
        hazard = here;
        other = here_other;
      }
    }
  }
  if (met)
    report(w, lane, address, bytes, store, hazard, other, a);
}

} // namespace

void check_global_race_lanes(Lanes &w, uint32_t bytes, bool store, MemoryOrder order,
                             std::byte *const *where) {
  const BlockEnv &env = w.env;
  GlobalRaces &races = *env.global_races;
  if (races.clock_ran_out.load(std::memory_order_relaxed))
    return;
  if (order != MemoryOrder::Plain) {
    bool global = false;
    for (uint32_t lanes = w.mask; lanes != 0 && !global; lanes &= lanes - 1)
      global = env.memory->race_shadow(reinterpret_cast<uintptr_t>(where[std::countr_zero(lanes)]));
    if (!global)
      return;
    const bool releases = store || order == MemoryOrder::Atomic;
    const bool acquires = !store || order == MemoryOrder::Atomic;
    const uint32_t tick = releases ? advance_race_clock(env) : env.memory->race_clock();
    if (releases)
      races.released[env.race_block].store(tick, std::memory_order_relaxed);
    if (acquires)
      races.acquired[env.race_block].store(tick, std::memory_order_relaxed);
    return;
  }
  const Access a{env, races, env.race_block, w.warp.index, env.memory->race_clock()};
  // Lanes of one warp are not compared: a lane at the address the lane before it used adds
  // nothing.
  const std::byte *previous = nullptr;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = static_cast<uint32_t>(std::countr_zero(lanes));
    if (where[l] == previous)
      continue;
    previous = where[l];
    const uint64_t address = reinterpret_cast<uintptr_t>(where[l]);
    if (uint64_t *cell = env.memory->race_shadow(address))
      global_access(w, l, address, bytes, store, cell, a);
  }
}

void race_fence(const BlockEnv &env) {
  if (env.global_races->clock_ran_out.load(std::memory_order_relaxed))
    return;
  const uint32_t tick = advance_race_clock(env);
  env.global_races->released[env.race_block].store(tick, std::memory_order_relaxed);
  env.global_races->acquired[env.race_block].store(tick, std::memory_order_relaxed);
}

} // namespace exec
