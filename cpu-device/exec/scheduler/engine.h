// What the scheduler and an engine share: the state of a block and of each of its warps, and the
// few calls through which the scheduler has an engine start a warp, run it for a while and let
// it pass a completed barrier. An engine runs a warp's instructions; the scheduler decides when.
#pragma once

#include <cstddef>
#include <cstdint>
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
    SharedMemoryRace,     // racecheck: warps of a block touch a shared byte with no barrier between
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
  bool race = false; // racecheck: shared memory that warps of a block touch with no barrier between
  bool any() const { return sync || init || race; }
  bool memory() const { return init || race; } // looks at every access
};

// racecheck's record of one shared byte: the last access of each kind, as the block's barrier
// epoch (kRaceEpochBits bits, 0: none) above the thread's index plus one (kRaceThreadBits bits;
// a reader of kRaceSeveral: readers in more than one warp).
struct RaceCell {
  uint32_t writer = 0, reader = 0;
};
constexpr uint32_t kRaceThreadBits = 11;
constexpr uint32_t kRaceSeveral = (1u << kRaceThreadBits) - 1;
constexpr uint32_t kRaceMaxEpoch = (1u << (32 - kRaceThreadBits)) - 1;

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
  Dim3 block_index, block_shape; // of the block, for assert's message
  ToolChecks checks;
  ToolSink *tools = nullptr;            // set when checks.any()
  uint8_t *shared_shadow = nullptr;     // initcheck: a byte per shared byte, nonzero once written
  RaceCell *race_cells = nullptr;       // racecheck: a cell per shared byte
  const uint32_t *race_epoch = nullptr; // racecheck: barriers the block completed, plus one
};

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
  uint32_t pc[kWarpSize] = {};
  uint16_t depth[kWarpSize] = {};
  LaneState state[kWarpSize] = {};
  uint8_t barrier[kWarpSize] = {}; // the barrier a lane at one waits at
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
  std::vector<Frame> frames[kWarpSize];
  std::vector<uint64_t> saved[kWarpSize]; // registers of recursive functions' outer activations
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
