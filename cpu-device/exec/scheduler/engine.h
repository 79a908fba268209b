// What the scheduler and an engine share: the state of a block and of each of its warps, and the
// few calls through which the scheduler has an engine start a warp, run it for a while and let
// it pass a completed barrier. An engine runs a warp's instructions; the scheduler decides when.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/memory/device_memory.h"
#include "exec/memory/device_services.h"
#include "exec/program/program.h"
#include "exec/scheduler/schedule_random.h"

namespace exec {

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
};

// Why a launch stopped early. Each kind maps to one CUDA runtime status.
struct Fault {
  enum class Kind {
    IllegalAddress,     // cudaErrorIllegalAddress
    MisalignedAddress,  // cudaErrorMisalignedAddress
    IllegalInstruction, // cudaErrorIllegalInstruction
    Trap,               // the trap instruction: cudaErrorLaunchFailure, as for an aborted kernel
    BarrierDeadlock,    // threads wait at barriers that can never complete: cudaErrorLaunchFailure
    WarpSyncDeadlock,   // a warp operation's member mask names lanes that cannot arrive
    StackOverflow,      // a call needs more stack than cudaLimitStackSize gives a thread
    Assert,             // a failed device assert: cudaErrorAssert
    HostOutOfMemory,    // the host had no memory for a block's state: the CPU device's limit,
                        // not the program's fault (cudaErrorMemoryAllocation)
    Stuck,              // the watchdog gave up on a launch none of whose blocks finished for
                        // too long (cudaErrorLaunchTimeout)
    // Findings of the checking tools, which do not stop the launch:
    DivergentBarrier,     // synccheck: threads of a block wait at one barrier at two places
    BarrierCountMismatch, // synccheck: warps ask one barrier for different thread counts
    WarpMaskMissesLane,   // synccheck: a warp operation's member mask leaves out its own lane
    UninitializedRead,    // initcheck: a load of memory nothing wrote
    SharedMemoryRace,     // racecheck: threads of a block touch a shared byte with nothing between
                          // to order them (a barrier, a warp operation)
    GlobalMemoryRace,     // racecheck: threads touch a global byte with no atomic, fence or
                          // barrier between to order them
  };
  Kind kind = Kind::IllegalAddress;
  Dim3 block, thread;
  uint64_t address = 0;
  uint32_t access_bytes = 0;
  bool is_store = false;
  std::string instruction; // the faulting instruction as PTX text
  SourcePosition source;   // its line in the program's source
  // Where the functions the thread was in were called, innermost first ("app.cu:36"), as far
  // as line information tells; at most kCallersReported of them.
  std::vector<std::string> called_from;
  static constexpr size_t kCallersReported = 4;
  std::string detail;      // one line saying what went wrong
};

constexpr uint32_t kBarrierCount = 16;

// What the checking tools look at besides the bounds of every access (all off: a plain run).
struct ToolChecks {
  bool sync = false; // synccheck: barriers and warp operations some threads miss
  bool init = false; // initcheck: loads of memory nothing wrote
  bool race = false; // racecheck: shared and global memory that threads touch in no order
  bool any() const { return sync || init || race; }
  bool memory() const { return init || race; } // looks at every access
};

// racecheck's record of one shared byte: the last access of each kind, each as the block's
// barrier epoch (kRaceEpochBits bits, 0: none) above who made it (kRaceThreadBits bits: the
// thread's index plus one; kRaceSeveral: readers in more than one warp; kRaceSeveralLanes plus
// a warp's index: several lanes of that warp) above the tick of that warp's race clock it was
// made at (the low 32 bits; see WarpState::race_tick).
struct RaceCell {
  uint64_t writer = 0, reader = 0;
};
constexpr uint32_t kRaceThreadBits = 11;
constexpr uint32_t kRaceEpochBits = 64 - 32 - kRaceThreadBits;
constexpr uint32_t kRaceSeveral = (1u << kRaceThreadBits) - 1;
constexpr uint32_t kRaceSeveralLanes = 1025; // above every thread's index plus one
constexpr uint32_t kRaceMaxEpoch = (1u << kRaceEpochBits) - 1;

// racecheck's view of one launch for global memory: per block, the ticks of the race clock
// (DeviceMemory::race_clock) at which it last released (a fence, an atomic, a releasing or
// volatile store), acquired (a fence, an atomic, an acquiring or volatile load) and completed a
// barrier. An access recorded at tick T by one thread is ordered before another's when the
// first block released after T and the second acquired after T, or, in one block, a barrier
// completed after T.
struct GlobalRaces {
  explicit GlobalRaces(uint64_t blocks, uint32_t first_tick)
      : launch_tick(first_tick), released(new std::atomic<uint32_t>[blocks]()),
        acquired(new std::atomic<uint32_t>[blocks]()),
        barrier(new std::atomic<uint32_t>[blocks]()) {}
  // More blocks than records name are not followed.
  static constexpr uint64_t kMaxBlocks = uint64_t(1) << 24;
  const uint32_t launch_tick; // records before it are of earlier launches
  std::unique_ptr<std::atomic<uint32_t>[]> released, acquired, barrier;
  std::atomic<bool> clock_ran_out{false}; // no more checks in this launch
};

struct WarpState;

// Where an engine reports what a checking tool found; the launch goes on. Each finding is
// reported once per launch for its kind, instruction and key (the allocation, say): `first`
// says whether it is new, and should be asked before a report is put together.
class ToolSink {
public:
  virtual ~ToolSink() = default;
  virtual bool first(Fault::Kind kind, uint32_t pc, uint64_t key) = 0;
  // `lane` of `warp`, at `pc`.
  virtual void note(const WarpState &warp, uint32_t lane, uint32_t pc, Fault::Kind kind,
                    std::string detail, uint64_t address = 0, uint32_t access_bytes = 0) = 0;
};

// What every warp of one block shares.
struct BlockEnv {
  const Program *program = nullptr;
  const uint64_t *constant_rows = nullptr; // each immediate of the program, once per lane
  const std::byte *params = nullptr;
  uint32_t param_bytes = 0;
  std::byte *shared = nullptr; // the block's shared memory
  uint32_t shared_bytes = 0;
  uint32_t dynamic_shared_bytes = 0;
  uint32_t local_stride = 0; // local memory of one lane: the kernel's frame, then its stack
  const DeviceMemory *memory = nullptr;
  uint64_t shared_window = 0; // generic address of shared offset 0
  uint64_t local_window = 0;  // generic address of local offset 0
  uint64_t param_window = 0;  // generic address of the kernel's parameters
  DeviceOutput *output = nullptr;
  DeviceHeap *heap = nullptr;
  ConditionalValues *conditionals = nullptr;
  DeviceRuntime *device_runtime = nullptr;
  Dim3 block_index, block_shape; // of the block, for assert's message
  Dim3 grid_shape;
  ToolChecks checks;
  ToolSink *tools = nullptr;            // set when checks.any()
  uint8_t *shared_shadow = nullptr;     // initcheck: a byte per shared byte, nonzero once written
  RaceCell *race_cells = nullptr;       // racecheck: a cell per shared byte
  uint32_t *race_epoch = nullptr;       // racecheck: the block's barrier epoch (never 0); an engine
                                        // starts a new one when a warp's race clock runs out
  GlobalRaces *global_races = nullptr;  // racecheck, for global memory
  uint32_t race_block = 0;              // the block's index in the grid, for global_races
};

// racecheck: a new barrier epoch for the block, after which nothing recorded before is
// compared; past the epochs a record holds, the cells start over.
inline void next_race_epoch(const BlockEnv &env) {
  if (++*env.race_epoch > kRaceMaxEpoch) {
    for (uint32_t k = 0; k < env.shared_bytes; ++k)
      env.race_cells[k] = RaceCell{};
    *env.race_epoch = 1;
  }
}

// racecheck: the race clock's next tick, for a release or a barrier of the block; the launch's
// checks of global memory end when it runs out.
inline uint32_t advance_race_clock(const BlockEnv &env) {
  const uint32_t tick = env.memory->advance_race_clock();
  if (tick >= DeviceMemory::kRaceClockEnd - 1)
    env.global_races->clock_ran_out.store(true, std::memory_order_relaxed);
  return tick;
}
inline void race_barrier(const BlockEnv &env) {
  if (!env.global_races->clock_ran_out.load(std::memory_order_relaxed))
    env.global_races->barrier[env.race_block].store(advance_race_clock(env),
                                                    std::memory_order_relaxed);
}

// A call a lane has made and not yet returned from.
struct Frame {
  uint32_t return_pc = 0;
  uint32_t call_site = 0; // index into Program::call_sites
  int32_t function = 0;   // the callee, index into Program::functions
  uint32_t caller_base = 0;
};

enum class LaneState : uint8_t {
  Ready,      // can run
  Exited,     // has exited, or does not exist (the last warp of a block may be partial)
  AtBarrier,  // waits at a CTA barrier (bar.sync, bar.red) for the block
  AtWarpSync, // waits at a .sync warp operation for the other lanes its member mask names
};

// One warp's explicit state: registers lane by lane, and per lane its program counter, call
// depth and frames. Lanes that are not in the running group keep their program counter in `pc`.
struct WarpState {
  uint64_t *regs = nullptr;   // program->slot_count rows of kWarpSize lanes
  std::byte *local = nullptr; // kWarpSize * env.local_stride bytes
  uint32_t index = 0;         // warp number in the block
  // The lane arrays start at whole cache lines: a warp's start, exit and barriers write them
  // 32 bytes at a time, and a store across two lines costs as much as several.
  alignas(64) uint32_t pc[kWarpSize] = {};
  alignas(64) uint16_t depth[kWarpSize] = {};
  alignas(32) LaneState state[kWarpSize] = {};
  alignas(32) uint8_t barrier[kWarpSize] = {}; // the barrier a lane at one waits at
  uint32_t live = 0;               // lanes that have not exited
  uint32_t at_barrier = 0;         // lanes that wait at a CTA barrier (state AtBarrier)
  // Barriers at which lanes of the warp arrived in their current phase (a bit each).
  uint16_t arrivals = 0;
  // The barrier that every live lane waits at as one group, at group_pc and group_depth
  // (kNotTogether when they do not): such a warp is released as one, without a look at its
  // lanes. Both engines' barrier instructions set it when the whole warp arrives together.
  uint8_t together_at = kNotTogether;
  static constexpr uint8_t kNotTogether = 0xff;
  // Lanes that arrived at each barrier in its current phase, and (bar.red) whose predicate
  // was true.
  uint32_t arrived[kBarrierCount] = {};
  uint32_t red_true[kBarrierCount] = {};
  uint32_t barrier_count[kBarrierCount] = {}; // the thread count a counted barrier asked for
  uint32_t sync_passed = 0; // lanes let past the warp operation they wait at by lanes elsewhere
  // The running group: lanes at one program counter and depth.
  uint32_t group = 0, group_pc = 0;
  uint16_t group_depth = 0;
  uint32_t spins = 0;    // backward branches taken while other lanes of the warp wait
  uint64_t loops = 0;    // backward branches taken, for the watchdog's report
  bool yielding = false;    // the group runs in another's stead
  uint32_t yield_steps = 0; // for this many more instructions
  uint64_t steps = 0;    // warp instructions executed, for statistics
  // A seeded schedule: which group a spinning group yields to, when and for how long, are
  // drawn from `random` instead of fixed.
  bool seeded = false;
  ScheduleRandom random;
  uint32_t yield_after = 0; // backward branches before the next yield, when seeded
  // racecheck's order of the lanes of this warp: a tick for each of its shared-memory
  // instructions and warp operations, and for each lane the tick of the last warp operation it
  // took part in (what it did before that is ordered before what lanes that took part in a
  // later one do after it).
  uint32_t race_tick = 0;
  uint32_t race_synced[kWarpSize] = {};
  uint32_t race_last_sync = 0; // the tick of the warp's last warp operation
  // (Last, away from the fields every turn and barrier of the warp touches.)
  std::vector<Frame> frames[kWarpSize];
  std::vector<uint64_t> saved[kWarpSize]; // registers of recursive functions' outer activations
};

// A fault as the interpreter sees it; the scheduler adds the block and the kernel.
struct WarpFault {
  Fault::Kind kind = Fault::Kind::IllegalAddress;
  uint32_t lane = 0;
  uint32_t pc = 0;
  uint64_t address = 0;
  uint32_t access_bytes = 0;
  bool is_store = false;
  std::string detail;
};

enum class WarpStop {
  Exited,  // every lane has exited
  Blocked, // no lane can run until a barrier completes or the block finds a deadlock
  Yield,   // the step budget is used up
  Faulted,
};

// What the bar.red instructions at a completed barrier receive.
struct BarrierReduction {
  uint32_t popc = 0; // threads whose predicate was true
  bool all = true;   // every arriving thread's predicate was true
  bool any = false;  // some arriving thread's predicate was true
};

// An engine: runs the warps of a block. The scheduler calls it from several worker threads at
// once, each on blocks of its own.
class Engine {
public:
  virtual ~Engine() = default;
  // Sets up `warp` to start the kernel: lanes [0, lanes) live, registers from the program.
  virtual void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes) const = 0;
  // Runs `warp` for at most `budget` steps.
  virtual WarpStop run_warp(const BlockEnv &env, WarpState &warp, uint64_t budget,
                            WarpFault &fault) const = 0;
  // Lets the lanes of `warp` that wait at `barrier` go on past it.
  virtual void release_barrier(const BlockEnv &env, WarpState &warp, uint32_t barrier,
                               const BarrierReduction &reduction) const = 0;
};

} // namespace exec
