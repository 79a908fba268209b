// The scheduler: hands a grid's blocks to a persistent pool of worker threads; runs each block's
// warps in turn, completes its barriers, and finds barriers that can never complete.
//
// Which fault is reported when several threads fault: the one in the lowest-numbered block
// (blocks numbered x fastest, then y, then z), and within that block the first found: warps run
// in order, each until it waits, and the lowest faulting lane of an instruction is reported.
// Blocks are handed out in increasing order, in runs of consecutive ones that a worker claims at
// once, and, after a fault, the blocks below the faulting one (claimed or running) still run to
// their end, so the report is the same for any number of workers.
//
// Forward progress across blocks: a block that runs for kBlockSlice warp instructions without
// finishing (it may be waiting for a flag another block sets) is put aside and the worker goes
// on with other blocks, the ones not yet started first; blocks put aside are resumed later. A
// cooperative launch may keep every block of its grid resident this way.
//
// A seeded schedule (LaunchOptions::schedule_seed) runs the grid on one thread instead and
// draws every choice from its seed: the order blocks start in, when a new block starts beside
// the resident ones, which resident block runs next and for how many instructions, the order
// and turn lengths of its warps, and (in the engine) the yielding of diverged lane groups. The
// same seed gives the same run; the fault reported is the first one this order meets.
#include "exec/scheduler/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "exec/program/program.h"
#include "exec/scheduler/warp_groups.h"

namespace exec {
namespace {

constexpr uint64_t kWarpSlice = 4096;            // warp instructions before the next warp's turn
constexpr uint64_t kBlockSlice = 1u << 22;       // warp instructions before a block is put aside
constexpr uint64_t kCooperativeSlice = 1u << 12; // for the blocks of a cooperative grid
constexpr uint64_t kSeededBlockTurn = 1u << 14;    // longest turn of a block, seeded
constexpr size_t kMaxResidentBytes = size_t(1) << 30; // state of the blocks put aside
// State of the blocks the workers run at once: a launch whose blocks are huge (a kernel of a
// million registers) gets fewer workers rather than many gigabytes.
constexpr uint64_t kMaxRunningBytes = uint64_t(4) << 30;

// Threads that stay alive between launches. One launch uses the pool at a time.
class WorkerPool {
public:
  static WorkerPool &instance() {
    static const bool registered = [] {
      // A child process has none of its parent's threads: it starts a pool of its own.
      pthread_atfork(nullptr, nullptr, [] { current() = new WorkerPool(); });
      return true;
    }();
    (void)registered;
    return *current();
  }

  // Runs job(0) on the calling thread and job(1) .. job(count - 1) on pool threads; returns
  // when all have finished.
  void run(unsigned count, const std::function<void(unsigned)> &job) {
    std::lock_guard launch_lock(launch_mutex_);
    {
      std::unique_lock lock(mutex_);
      while (threads_started_ < count - 1) {
        unsigned index = ++threads_started_;
        std::thread([this, index] { serve(index); }).detach();
      }
      job_ = &job;
      job_count_ = count;
      remaining_ = count - 1;
      ++epoch_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    job_ = nullptr;
  }

private:
  // Never destroyed: launches may come from static destructors of the program.
  static WorkerPool *&current() {
    static WorkerPool *pool = new WorkerPool();
    return pool;
  }

  void serve(unsigned index) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return epoch_ != seen; });
      seen = epoch_;
      if (index >= job_count_)
        continue;
      const std::function<void(unsigned)> *job = job_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (--remaining_ == 0)
        done_.notify_all();
    }
  }

  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  unsigned threads_started_ = 0;
  const std::function<void(unsigned)> *job_ = nullptr;
  unsigned job_count_ = 0, remaining_ = 0;
  uint64_t epoch_ = 0;
};

// Made as the library loads, while one thread runs: a fork() during a program's first launch
// must not leave the child a function-local static that a thread it lacks was initialising.
const unsigned host_cores = std::max(1u, std::thread::hardware_concurrency());
WorkerPool &worker_pool = WorkerPool::instance();

Dim3 unflatten(uint64_t index, const Dim3 &shape) {
  return {static_cast<uint32_t>(index % shape.x), static_cast<uint32_t>(index / shape.x % shape.y),
          static_cast<uint32_t>(index / (uint64_t(shape.x) * shape.y))};
}

std::string dim_text(const Dim3 &d) {
  char text[48];
  std::snprintf(text, sizeof text, "(%u,%u,%u)", d.x, d.y, d.z);
  return text;
}

// What the special registers that do not vary within a launch read.
struct LaunchFacts {
  uint32_t dynamic_shared = 0, total_shared = 0;
  uint64_t grid_workspace = 0; // a cooperative launch's grid barrier, else 0
  uint32_t multiprocessors = 1;
};

uint64_t special_value(Special which, const Dim3 &tid, uint32_t linear_tid, const Dim3 &ntid,
                       const Dim3 &ctaid, const Dim3 &nctaid, const LaunchFacts &facts) {
  const uint32_t lane = linear_tid % kWarpSize;
  const uint32_t lane_bit = 1u << lane;
  switch (which) {
  case Special::TidX:
    return tid.x;
  case Special::TidY:
    return tid.y;
  case Special::TidZ:
    return tid.z;
  case Special::NtidX:
    return ntid.x;
  case Special::NtidY:
    return ntid.y;
  case Special::NtidZ:
    return ntid.z;
  case Special::CtaidX:
    return ctaid.x;
  case Special::CtaidY:
    return ctaid.y;
  case Special::CtaidZ:
    return ctaid.z;
  case Special::NctaidX:
    return nctaid.x;
  case Special::NctaidY:
    return nctaid.y;
  case Special::NctaidZ:
    return nctaid.z;
  case Special::LaneId:
    return lane;
  case Special::WarpId:
    return linear_tid / kWarpSize;
  case Special::LanemaskEq:
    return lane_bit;
  case Special::LanemaskLe:
    return uint32_t(lane_bit | (lane_bit - 1));
  case Special::LanemaskLt:
    return uint32_t(lane_bit - 1);
  case Special::LanemaskGe:
    return uint32_t(~(lane_bit - 1));
  case Special::LanemaskGt:
    return uint32_t(~(lane_bit | (lane_bit - 1)));
  case Special::NWarpId:
    return 64;        // 2,048 threads a multiprocessor
  case Special::SmId: // set per block, by the worker that runs it
  case Special::GridId:
  case Special::EnvRegOther:
    return 0;
  case Special::NSmId:
    return facts.multiprocessors;
  case Special::DynamicSmemSize:
    return facts.dynamic_shared;
  case Special::TotalSmemSize:
    return facts.total_shared;
  case Special::EnvReg1:
    return facts.grid_workspace >> 32;
  case Special::EnvReg2:
    return static_cast<uint32_t>(facts.grid_workspace);
  }
  return 0;
}

// Memory of a block's registers or local memory. A worker keeps the memory of the blocks it
// ran for the blocks of later launches: a launch of a kernel with calls has some 512 KB of
// local memory a block, which a fresh allocation of its own would have the host map and zero
// again on every launch.
class RecycledBuffer {
public:
  enum class Contents { Zeroed, Any };
  RecycledBuffer(size_t bytes, Contents contents) : bytes_(bytes) {
    if (bytes == 0)
      return;
    Kept &kept = kept_here();
    for (auto at = kept.buffers.begin(); at != kept.buffers.end(); ++at)
      // A buffer far larger than asked for stays for a block that needs it.
      if (at->bytes >= bytes && at->bytes / 4 <= bytes) {
        data_ = at->data;
        capacity_ = at->bytes;
        kept.bytes -= at->bytes;
        kept.buffers.erase(at);
        if (contents == Contents::Zeroed)
          std::memset(data_, 0, bytes);
        return;
      }
    data_ = static_cast<std::byte *>(std::calloc(bytes, 1));
    if (data_ == nullptr)
      throw std::bad_alloc();
    capacity_ = bytes;
  }
  RecycledBuffer(const RecycledBuffer &) = delete;
  RecycledBuffer &operator=(const RecycledBuffer &) = delete;
  ~RecycledBuffer() {
    if (data_ == nullptr)
      return;
    Kept &kept = kept_here();
    if (kept.bytes + capacity_ > kKeptBytes || kept.buffers.size() >= kKeptBuffers) {
      std::free(data_);
      return;
    }
    kept.buffers.push_back({data_, capacity_});
    kept.bytes += capacity_;
  }
  std::byte *data() const { return data_; }
  size_t size() const { return bytes_; }

private:
  // What one thread keeps; the workers' threads live as long as the process.
  static constexpr size_t kKeptBytes = size_t(32) << 20;
  static constexpr size_t kKeptBuffers = 8;
  struct Buffer {
    std::byte *data;
    size_t bytes;
  };
  struct Kept {
    std::vector<Buffer> buffers;
    size_t bytes = 0;
    ~Kept() {
      for (const Buffer &buffer : buffers)
        std::free(buffer.data);
    }
  };
  static Kept &kept_here() {
    thread_local Kept kept;
    return kept;
  }
  std::byte *data_ = nullptr;
  size_t bytes_ = 0, capacity_ = 0;
};

// The checking tools' findings of one launch: each (kind, instruction, key) reported once.
struct ToolFindings {
  explicit ToolFindings(const std::function<void(const Fault &)> &to) : report(to) {}
  const std::function<void(const Fault &)> &report;
  std::mutex mutex;
  std::set<std::tuple<int, uint32_t, uint64_t>> seen;

  bool first(Fault::Kind kind, uint32_t pc, uint64_t key) {
    std::lock_guard lock(mutex);
    return seen.emplace(static_cast<int>(kind), pc, key).second;
  }
};

// What every block of one launch shares.
struct LaunchEnv {
  const Engine &engine;
  const Kernel &kernel;
  const Program &program;
  const LaunchShape &shape;
  BlockEnv block_env; // without the shared memory, which is each block's own
  LaunchFacts facts;
  ToolFindings *tool_findings = nullptr; // when a checking tool runs
  // No instruction writes a special register's slot (PTX has none that do): a block's special
  // rows then keep what the previous block on the same state left, all but its coordinates.
  bool specials_stay = false;
};

// True when `program` says which slots its instructions write and none of them is a special
// register's.
bool no_special_is_written(const Program &program) {
  if (program.operand_ranges.size() != program.code.size())
    return false;
  std::vector<bool> special(program.slot_count, false);
  for (const Program::SpecialSlot &s : program.specials)
    if (s.slot < special.size())
      special[s.slot] = true;
  for (uint32_t pc = 0; pc < program.code.size(); ++pc)
    for (uint32_t slot : program.defs(pc))
      if (slot >= special.size() || special[slot])
        return false;
  return true;
}

// One block's state, kept while the block runs or is put aside.
class BlockRun final : public ToolSink {
public:
  explicit BlockRun(const LaunchEnv &launch)
      : launch_(launch), env_(launch.block_env),
        threads_(uint64_t(launch.shape.block.x) * launch.shape.block.y * launch.shape.block.z),
        warp_count_(static_cast<uint32_t>((threads_ + kWarpSize - 1) / kWarpSize)),
        shared_(env_.shared_bytes),
        // Each lane's frame is zeroed as its block starts; the stack beyond it may hold anything.
        local_(uint64_t(warp_count_) * kWarpSize * env_.local_stride, RecycledBuffer::Contents::Any),
        regs_(uint64_t(warp_count_) * launch.program.slot_count * kWarpSize * sizeof(uint64_t),
              RecycledBuffer::Contents::Zeroed),
        warps_(warp_count_) {
    env_.shared = shared_.data();
    if (launch.tool_findings != nullptr)
      env_.tools = this;
    if (env_.checks.init) {
      shared_shadow_.assign(env_.shared_bytes, 0);
      env_.shared_shadow = shared_shadow_.data();
    }
    if (env_.checks.race) {
      race_cells_.assign(env_.shared_bytes, RaceCell{});
      env_.race_cells = race_cells_.data();
      env_.race_epoch = &race_epoch_;
    }
    for (uint32_t w = 0; w < warp_count_; ++w) {
      warps_[w].regs = reinterpret_cast<uint64_t *>(regs_.data()) +
                       uint64_t(w) * launch.program.slot_count * kWarpSize;
      warps_[w].local = local_.data() + uint64_t(w) * kWarpSize * env_.local_stride;
      warps_[w].index = w;
    }
    // The special registers that do not depend on the block, as every block starts with them:
    // one row of each warp for each special register (regs_ starts zeroed).
    const size_t specials = launch.program.specials.size();
    initial_specials_.assign(uint64_t(warp_count_) * specials * kWarpSize, 0);
    const LaunchShape &shape = launch.shape;
    Dim3 tid{0, 0, 0};
    for (uint64_t t = 0; t < threads_; ++t) {
      uint64_t *warp_rows = initial_specials_.data() + (t / kWarpSize) * specials * kWarpSize;
      for (size_t k = 0; k < specials; ++k)
        warp_rows[k * kWarpSize + t % kWarpSize] =
            special_value(launch.program.specials[k].which, tid, static_cast<uint32_t>(t),
                          shape.block, Dim3{0, 0, 0}, shape.grid, launch.facts);
      if (++tid.x == shape.block.x) {
        tid.x = 0;
        if (++tid.y == shape.block.y)
          tid.y = 0, ++tid.z;
      }
    }
  }

  size_t bytes() const {
    return shared_.size() + shared_shadow_.size() + race_cells_.size() * sizeof(RaceCell) +
           local_.size() + regs_.size() + warps_.size() * sizeof(WarpState);
  }
  uint64_t index() const { return index_; }

  void start(uint64_t block_index, unsigned worker, ScheduleRandom *random = nullptr) {
    worker_ = worker;
    index_ = block_index;
    ctaid_ = unflatten(block_index, launch_.shape.grid);
    env_.block_index = ctaid_;
    env_.race_block = static_cast<uint32_t>(block_index);
    std::fill(shared_.begin(), shared_.end(), std::byte{0});
    std::fill(shared_shadow_.begin(), shared_shadow_.end(), uint8_t{0});
    // racecheck: what an earlier block on this worker recorded is of an older epoch.
    if (env_.checks.race)
      next_race_epoch(env_);
    // Each lane's own frame starts zeroed; the stack beyond it holds what earlier calls left.
    const uint32_t frame = launch_.program.local_bytes;
    if (frame != 0 && !launch_.program.has_calls)
      std::memset(local_.data(), 0, local_.size()); // frames (and their padding) only
    else if (frame != 0)
      for (uint64_t lane = 0; lane < uint64_t(warp_count_) * kWarpSize; ++lane)
        std::memset(local_.data() + lane * env_.local_stride, 0, frame);
    // The special registers of each thread; only the block's own coordinates differ from block
    // to block. Other registers hold what the previous block on this worker left, as a GPU's
    // hold whatever they held: PTX gives a register no value before it is written.
    const Program &program = launch_.program;
    const bool copy_specials = !launch_.specials_stay || !specials_set_;
    specials_set_ = true;
    for (uint32_t w = 0; w < warp_count_; ++w) {
      WarpState &warp = warps_[w];
      const uint64_t first = uint64_t(w) * kWarpSize;
      warp.seeded = random != nullptr;
      if (random != nullptr)
        warp.random = random->split();
      launch_.engine.start_warp(env_, warp,
                 static_cast<uint32_t>(std::min<uint64_t>(kWarpSize, threads_ - first)));
      for (size_t k = 0; k < program.specials.size(); ++k) {
        const Program::SpecialSlot &special = program.specials[k];
        if (copy_specials)
          std::memcpy(warp.regs + uint64_t(special.slot) * kWarpSize,
                      initial_specials_.data() +
                          (uint64_t(w) * program.specials.size() + k) * kWarpSize,
                      kWarpSize * sizeof(uint64_t));
        const bool per_block = special.which == Special::CtaidX ||
                               special.which == Special::CtaidY ||
                               special.which == Special::CtaidZ || special.which == Special::SmId;
        if (!per_block)
          continue;
        const uint64_t value = special.which == Special::CtaidX   ? ctaid_.x
                               : special.which == Special::CtaidY ? ctaid_.y
                               : special.which == Special::CtaidZ ? ctaid_.z
                                                                  : worker_;
        std::fill_n(warp.regs + uint64_t(special.slot) * kWarpSize, kWarpSize, value);
      }
    }
  }

  enum class Outcome { Done, PutAside, Faulted };

  // Runs the block until it ends, faults, or has run `budget` warp instructions. With `random`
  // (a seeded schedule) the warps take their turns in an order and for lengths drawn from it.
  Outcome run(uint64_t budget, Fault &fault, ScheduleRandom *random = nullptr) {
    uint64_t used = 0;
    if (random != nullptr && turn_order_.size() != warps_.size()) {
      turn_order_.resize(warps_.size());
      for (uint32_t w = 0; w < warp_count_; ++w)
        turn_order_[w] = w;
    }
    for (;;) {
      bool progressed = false, all_exited = true;
      uint32_t pending = 0; // barriers with arrivals
      if (random != nullptr)
        for (size_t k = turn_order_.size(); k > 1; --k)
          std::swap(turn_order_[k - 1], turn_order_[random->below(k)]);
      for (uint32_t turn = 0; turn < warp_count_; ++turn) {
        WarpState &warp = warps_[random != nullptr ? turn_order_[turn] : turn];
        if (warp.live == 0)
          continue;
        const uint64_t slice = random != nullptr ? random->turn_length(kWarpSlice) : kWarpSlice;
        if (waits_at_barriers(warp)) {
          // Nothing to run until a barrier completes: the turn passes.
          all_exited = false;
          pending |= warp.arrivals;
          continue;
        }
        const uint64_t before = warp.steps;
        WarpFault warp_fault;
        const WarpStop stop = launch_.engine.run_warp(env_, warp, slice, warp_fault);
        used += warp.steps - before;
        progressed = progressed || warp.steps != before;
        if (stop == WarpStop::Faulted) {
          fault = report(warp, warp_fault);
          return Outcome::Faulted;
        }
        if (warp.live != 0) {
          all_exited = false;
          pending |= warp.arrivals;
        }
      }
      if (all_exited)
        return Outcome::Done;
      const bool released = pending != 0 && complete_barriers(pending);
      if (!progressed && !released) {
        fault = deadlock();
        return Outcome::Faulted;
      }
      if (used >= budget)
        return Outcome::PutAside;
    }
  }

  // For the watchdog: one line per unfinished warp and place its lanes are at, saying what they
  // wait for, at most `limit` lines in all (counted in `lines`). The first such place becomes
  // the fault's thread, instruction and source line.
  void describe(std::string &text, size_t &lines, size_t limit, Fault &fault) const {
    for (const WarpState &warp : warps_) {
      if (warp.live == 0)
        continue;
      // The lanes at each place: the running group is at group_pc, the others at their own pc.
      uint32_t left = warp.live;
      while (left != 0) {
        const uint32_t lane = static_cast<uint32_t>(std::countr_zero(left));
        const bool in_group = (warp.group >> lane) & 1;
        const uint32_t pc = in_group ? warp.group_pc : warp.pc[lane];
        const LaneState state = warp.state[lane];
        uint32_t lanes = 0;
        for (uint32_t rest = left; rest != 0; rest &= rest - 1) {
          const uint32_t l = static_cast<uint32_t>(std::countr_zero(rest));
          const bool group_l = (warp.group >> l) & 1;
          if ((group_l ? warp.group_pc : warp.pc[l]) == pc && warp.state[l] == state &&
              (state != LaneState::AtBarrier || warp.barrier[l] == warp.barrier[lane]))
            lanes |= 1u << l;
        }
        left &= ~lanes;
        const Dim3 thread = unflatten(uint64_t(warp.index) * kWarpSize + lane, launch_.shape.block);
        if (fault.instruction.empty()) {
          fault.block = ctaid_;
          fault.thread = thread;
          fault.instruction = text_at(pc);
          fault.source = launch_.program.source_lines.position(pc);
        }
        if (lines++ >= limit)
          continue;
        std::string what;
        switch (state) {
        case LaneState::AtBarrier: {
          const uint32_t b = warp.barrier[lane];
          uint64_t arrived = 0;
          for (const WarpState &other : warps_)
            for (uint32_t l = 0; l < kWarpSize; ++l)
              arrived += other.state[l] == LaneState::AtBarrier && other.barrier[l] == b;
          what = "waits at barrier " + std::to_string(b) + ", where " + std::to_string(arrived) +
                 " of the block's " + std::to_string(threads_) + " threads have arrived";
          break;
        }
        case LaneState::AtWarpSync:
          what = "waits at a warp operation for lanes of its warp that do not arrive";
          break;
        case LaneState::Ready:
          what = warp.loops != 0 ? "runs a loop (" + std::to_string(warp.loops) +
                                       " backward branches taken): spinning, perhaps on a flag "
                                       "no one sets"
                                 : "runs";
          break;
        case LaneState::Exited:
          what = "has exited";
          break;
        }
        text += "\n  block " + dim_text(ctaid_) + " warp " + std::to_string(warp.index) + " (" +
                std::to_string(std::popcount(lanes)) + " lanes from thread " + dim_text(thread) +
                ") is at `" + text_at(pc) + "`" + source_suffix(pc) + " and " + what;
      }
    }
  }

  bool first(Fault::Kind kind, uint32_t pc, uint64_t key) override {
    return launch_.tool_findings->first(kind, pc, key);
  }

  void note(const WarpState &warp, uint32_t lane, uint32_t pc, Fault::Kind kind, std::string detail,
            uint64_t address, uint32_t access_bytes) override {
    WarpFault finding;
    finding.kind = kind;
    finding.lane = lane;
    finding.pc = pc;
    finding.address = address;
    finding.access_bytes = access_bytes;
    finding.detail = std::move(detail);
    launch_.tool_findings->report(report(warp, finding));
  }

private:
  // synccheck, at a barrier about to complete: the threads that wait there wait at one
  // instruction, and every warp asked for the same thread count.
  void check_barrier(uint32_t b) {
    const WarpState *first_warp = nullptr;
    uint32_t first_lane = 0;
    for (const WarpState &warp : warps_) {
      if (warp.live == 0 || warp.arrived[b] == 0 || (warp.live & ~warp.arrived[b]) != 0)
        continue;
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        if (warp.state[l] != LaneState::AtBarrier || warp.barrier[l] != b)
          continue;
        if (first_warp == nullptr) {
          first_warp = &warp;
          first_lane = l;
          continue;
        }
        const uint32_t first_pc = first_warp->pc[first_lane];
        const std::string first_thread = dim_text(
            unflatten(uint64_t(first_warp->index) * kWarpSize + first_lane, launch_.shape.block));
        if (warp.pc[l] != first_pc) {
          if (first(Fault::Kind::DivergentBarrier, warp.pc[l], b))
            note(warp, l, warp.pc[l], Fault::Kind::DivergentBarrier,
                 "threads of the block wait at barrier " + std::to_string(b) +
                     " at two places: here, and thread " + first_thread + " at `" +
                     text_at(first_pc) + "`" + source_suffix(first_pc),
                 0, 0);
          return;
        }
        if (warp.barrier_count[b] != first_warp->barrier_count[b]) {
          auto count_text = [](uint32_t count) {
            return count == 0 ? std::string("every thread") : std::to_string(count) + " threads";
          };
          if (first(Fault::Kind::BarrierCountMismatch, warp.pc[l], b))
            note(warp, l, warp.pc[l], Fault::Kind::BarrierCountMismatch,
                 "this warp waits at barrier " + std::to_string(b) + " for " +
                     count_text(warp.barrier_count[b]) + ", thread " + first_thread + " for " +
                     count_text(first_warp->barrier_count[b]),
                 0, 0);
          return;
        }
        break; // the warp's other lanes share its count, and their places are compared too
      }
    }
  }

  // Completes every barrier of `pending` (those with arrivals, a bit each) at which all the
  // warps it waits for have arrived: a warp arrives once each of its lanes that has not exited
  // has arrived. Without a thread count a barrier waits for every warp that has not exited;
  // with one, for that many threads (whole warps).
  bool complete_barriers(uint32_t pending) {
    bool released = false;
    for (; pending != 0; pending &= pending - 1) {
      const uint32_t b = static_cast<uint32_t>(std::countr_zero(pending));
      uint32_t live_warps = 0, arrived_warps = 0, count = 0;
      BarrierReduction reduction;
      for (const WarpState &warp : warps_) {
        if (warp.live == 0)
          continue;
        ++live_warps;
        const uint32_t arrived = warp.arrived[b];
        if (arrived == 0 || (warp.live & ~arrived) != 0)
          continue;
        ++arrived_warps;
        count = std::max(count, warp.barrier_count[b]);
        reduction.popc += static_cast<uint32_t>(std::popcount(warp.red_true[b] & arrived));
        reduction.all = reduction.all && (warp.red_true[b] & arrived) == arrived;
        reduction.any = reduction.any || (warp.red_true[b] & arrived) != 0;
      }
      if (arrived_warps == 0)
        continue;
      const bool complete =
          count == 0 ? arrived_warps == live_warps : uint64_t(arrived_warps) * kWarpSize >= count;
      if (!complete)
        continue;
      if (env_.checks.sync)
        check_barrier(b);
      for (WarpState &warp : warps_)
        if (warp.live != 0 && warp.arrived[b] != 0 && (warp.live & ~warp.arrived[b]) == 0)
          launch_.engine.release_barrier(env_, warp, b, reduction);
      released = true;
      // racecheck: what the threads did before the barrier is ordered before what they do
      // after it.
      if (env_.checks.race)
        next_race_epoch(env_);
      if (env_.global_races != nullptr)
        race_barrier(env_);
    }
    return released;
  }

  std::string text_at(uint32_t pc) const {
    const Program &program = launch_.program;
    return pc < program.text.size() ? program.text[pc] : std::string("(end of kernel)");
  }

  // ", at app.cu:12" for an instruction with a source line, else "".
  std::string source_suffix(uint32_t pc) const {
    const std::string place = launch_.program.source_lines.position(pc).text;
    return place.empty() ? place : ", at " + place;
  }

  Fault report(const WarpState &warp, WarpFault &warp_fault) {
    Fault fault;
    fault.kind = warp_fault.kind;
    fault.block = ctaid_;
    fault.thread =
        unflatten(uint64_t(warp.index) * kWarpSize + warp_fault.lane, launch_.shape.block);
    fault.address = warp_fault.address;
    fault.access_bytes = warp_fault.access_bytes;
    fault.is_store = warp_fault.is_store;
    fault.instruction = text_at(warp_fault.pc);
    fault.source = launch_.program.source_lines.position(warp_fault.pc);
    const std::vector<Frame> &frames = warp.frames[warp_fault.lane];
    for (auto frame = frames.rbegin();
         frame != frames.rend() && fault.called_from.size() < Fault::kCallersReported; ++frame)
      if (std::string place = launch_.program.source_lines.position(frame->return_pc - 1).text;
          !place.empty())
        fault.called_from.push_back(std::move(place));
    fault.detail = std::move(warp_fault.detail);
    return fault;
  }

  // Every warp waits and no barrier can complete: names the places the threads wait at.
  Fault deadlock() {
    Fault fault;
    fault.kind = Fault::Kind::BarrierDeadlock;
    fault.block = ctaid_;
    uint64_t waiting = 0, exited = 0;
    std::string places;
    int named = 0;
    bool first = true;
    for (const WarpState &warp : warps_) {
      for (uint32_t l = 0; l < kWarpSize; ++l) {
        const uint64_t t = uint64_t(warp.index) * kWarpSize + l;
        if (t >= threads_)
          break;
        if (warp.state[l] == LaneState::Exited) {
          ++exited;
          continue;
        }
        ++waiting;
        if (first) {
          first = false;
          fault.thread = unflatten(t, launch_.shape.block);
          fault.instruction = text_at(warp.pc[l]);
          fault.source = launch_.program.source_lines.position(warp.pc[l]);
          if (warp.state[l] == LaneState::AtWarpSync)
            fault.kind = Fault::Kind::WarpSyncDeadlock;
        }
        // One entry per warp and place: where its lanes wait.
        if (l > 0 && warp.state[l - 1] == warp.state[l] && warp.pc[l - 1] == warp.pc[l])
          continue;
        if (named++ < 4) {
          const char *what = warp.state[l] == LaneState::AtBarrier ? "barrier " : "warp sync ";
          places += std::string(places.empty() ? "" : "; ") + "thread " +
                    dim_text(unflatten(t, launch_.shape.block)) + " waits at " + what +
                    (warp.state[l] == LaneState::AtBarrier ? std::to_string(warp.barrier[l]) + " "
                                                           : std::string()) +
                    "(`" + text_at(warp.pc[l]) + "`" + source_suffix(warp.pc[l]) + ")";
        }
      }
    }
    if (named > 4)
      places += "; ...";
    fault.detail = std::to_string(waiting) + " of " + std::to_string(threads_) +
                   " threads wait and none can go on (" + std::to_string(exited) +
                   " have exited): " + places;
    return fault;
  }

  const LaunchEnv &launch_;
  BlockEnv env_;
  const uint64_t threads_;
  const uint32_t warp_count_;
  std::vector<std::byte> shared_;
  RecycledBuffer local_;
  std::vector<uint8_t> shared_shadow_; // initcheck's
  std::vector<RaceCell> race_cells_;   // racecheck's
  uint32_t race_epoch_ = 1;
  RecycledBuffer regs_; // rows of uint64_t, zeroed at the launch's start
  std::vector<uint64_t> initial_specials_;
  std::vector<WarpState> warps_;
  bool specials_set_ = false;        // the special rows hold their values (but for ctaid and smid)
  std::vector<uint32_t> turn_order_; // of the warps, in a seeded schedule
  uint64_t index_ = 0;
  unsigned worker_ = 0;
  Dim3 ctaid_;
};

// The launch the watchdog gave up on: where each unfinished warp of `blocks` is.
Fault stuck_fault(const std::vector<const BlockRun *> &blocks, uint64_t not_started,
                  const LaunchWatch &watch, bool stopped = true) {
  constexpr size_t kPlacesReported = 64;
  Fault fault;
  fault.kind = Fault::Kind::Stuck;
  std::string places;
  size_t lines = 0;
  for (const BlockRun *block : blocks)
    block->describe(places, lines, kPlacesReported, fault);
  if (lines > kPlacesReported)
    places += "\n  ... and " + std::to_string(lines - kPlacesReported) + " more";
  fault.detail = std::string(stopped ? "no block has finished for too long"
                                     : "still running") +
                 " (" +
                 std::to_string(watch.blocks_done.load()) + " of " +
                 std::to_string(watch.blocks_total.load()) + " done, " +
                 std::to_string(blocks.size()) + " running, " + std::to_string(not_started) + " not started); where its warps are:" +
                 places;
  return fault;
}

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void note_block_done(const LaunchOptions &options) {
  if (options.watch == nullptr)
    return;
  options.watch->blocks_done.fetch_add(1, std::memory_order_relaxed);
  if (options.watch->timed)
    options.watch->last_block_done_ns.store(steady_now_ns(), std::memory_order_relaxed);
}

// How often a worker tells the watch of the blocks it finished: a counter that every worker
// bumped for each block would bounce its cache line between the cores.
constexpr int64_t kTellDoneEveryNs = 1'000'000;

// One worker's share of a launch, on a cache line of its own: the run of consecutive blocks it
// claimed and has not started yet, and the finished blocks the watch has not been told of.
struct alignas(64) WorkerShare {
  uint64_t next = 0, end = 0;
  uint64_t untold = 0;
  int64_t last_done_ns = 0, told_ns = 0;

  uint64_t unstarted() const { return end - next; }
  void block_done(const LaunchOptions &options) {
    if (options.watch == nullptr)
      return;
    ++untold;
    last_done_ns = steady_now_ns();
    if (last_done_ns - told_ns >= kTellDoneEveryNs)
      tell(options);
  }
  void tell(const LaunchOptions &options) {
    if (options.watch == nullptr || untold == 0)
      return;
    options.watch->blocks_done.fetch_add(untold, std::memory_order_relaxed);
    if (options.watch->timed)
      options.watch->last_block_done_ns.store(last_done_ns, std::memory_order_relaxed);
    untold = 0;
    told_ns = last_done_ns;
  }
};

// The blocks a worker claims at once: a few dozen small ones (one atomic increment on the shared
// counter for each claim, not for each block), fewer large ones, and each worker many claims,
// so that the last ones even out the work.
uint64_t blocks_per_claim(uint64_t blocks, uint64_t threads, unsigned workers, bool cooperative) {
  constexpr uint64_t kThreadsPerClaim = 16384, kClaimsPerWorker = 64;
  if (cooperative || workers <= 1)
    return 1;
  return std::max<uint64_t>(
      1, std::min(blocks / (uint64_t(workers) * kClaimsPerWorker), kThreadsPerClaim / threads));
}

// Runs every block of the launch on the calling thread in the order a seeded schedule draws.
std::optional<Fault> run_seeded(const LaunchEnv &launch, uint64_t blocks,
                                const LaunchOptions &options) {
  ScheduleRandom random{*options.schedule_seed};
  random = ScheduleRandom{random.next() ^ (options.number * 0xd1b54a32d192ed03ull)};
  // The order blocks start in: the grid cut into windows of a drawn size (1 to the whole grid),
  // each shuffled, or for grids too large to list an affine map i -> (a * i + b) mod blocks
  // with a prime to blocks. Small windows keep waits on lower-numbered blocks (a scan's
  // look-back) short, as a GPU's dispatch in increasing order does; large ones try any order.
  constexpr uint64_t kMaxListedBlocks = uint64_t(1) << 20;
  std::vector<uint64_t> order;
  uint64_t stride = 1, offset = 0;
  if (blocks <= kMaxListedBlocks) {
    order.resize(blocks);
    for (uint64_t b = 0; b < blocks; ++b)
      order[b] = b;
    const uint64_t window = random.turn_length(blocks);
    for (uint64_t start = 0; start < blocks; start += window)
      for (uint64_t k = std::min(window, blocks - start); k > 1; --k)
        std::swap(order[start + k - 1], order[start + random.below(k)]);
  } else {
    offset = random.below(blocks);
    do
      stride = 1 + random.below(blocks - 1);
    while (std::gcd(stride, blocks) != 1);
  }
  auto block_at = [&](uint64_t position) {
    return order.empty() ? static_cast<uint64_t>(
                               (static_cast<unsigned __int128>(stride) * position + offset) % blocks)
                         : order[position];
  };
  // Blocks started out of the drawn order: when the resident blocks fill the memory they may
  // have, the lowest-numbered block not yet started comes next, which the resident ones may be
  // waiting for.
  std::vector<bool> begun(order.size());
  uint64_t position = 0, lowest = 0, started = 0;
  auto next_block = [&](bool lowest_first) {
    if (order.empty())
      return block_at(position++);
    uint64_t block;
    if (lowest_first) {
      while (begun[lowest])
        ++lowest;
      block = lowest;
    } else {
      while (begun[order[position]])
        ++position;
      block = order[position];
    }
    begun[block] = true;
    return block;
  };
  std::vector<std::unique_ptr<BlockRun>> resident;
  std::unique_ptr<BlockRun> spare;
  size_t resident_bytes = 0;
  for (;;) {
    if (options.cancelled())
      return std::nullopt;
    if (options.watchdog_gave_up()) {
      std::vector<const BlockRun *> running;
      for (const std::unique_ptr<BlockRun> &block : resident)
        running.push_back(block.get());
      return stuck_fault(running, blocks - started, *options.watch);
    }
    if (options.description_asked()) {
      std::vector<const BlockRun *> running;
      for (const std::unique_ptr<BlockRun> &block : resident)
        running.push_back(block.get());
      options.watch->describe.store(false);
      options.watch->show(stuck_fault(running, blocks - started, *options.watch, false));
    }
    const bool room = options.cooperative || resident_bytes < kMaxResidentBytes;
    if (started < blocks && (resident.empty() || random.below(2) == 0)) {
      std::unique_ptr<BlockRun> run = spare ? std::move(spare) : std::make_unique<BlockRun>(launch);
      ++started;
      run->start(next_block(!room), 0, &random);
      resident_bytes += run->bytes();
      // The resident blocks stay in increasing order of their numbers.
      auto place = std::lower_bound(resident.begin(), resident.end(), run->index(),
                                    [](const std::unique_ptr<BlockRun> &block, uint64_t index) {
                                      return block->index() < index;
                                    });
      resident.insert(place, std::move(run));
    }
    if (resident.empty())
      return std::nullopt;
    // Half the turns go to any resident block, half to the lowest-numbered ones (the k-th
    // lowest with odds 1 in 2^(k+1)): a block waiting for lower ones, as a scan's look-back
    // does, wastes its turns, and the blocks it waits for soon get theirs.
    const size_t turn =
        random.below(2) == 0
            ? static_cast<size_t>(random.below(resident.size()))
            : std::min<size_t>(resident.size() - 1, std::countr_zero(random.next() | (1ull << 63)));
    Fault fault;
    switch (resident[turn]->run(random.turn_length(kSeededBlockTurn), fault, &random)) {
    case BlockRun::Outcome::Faulted:
      return fault;
    case BlockRun::Outcome::Done:
      note_block_done(options);
      resident_bytes -= resident[turn]->bytes();
      spare = std::move(resident[turn]);
      resident.erase(resident.begin() + static_cast<ptrdiff_t>(turn));
      break;
    case BlockRun::Outcome::PutAside:
      break;
    }
  }
}

} // namespace

std::optional<Fault> run_grid(const Engine &engine, const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options) {
  unsigned workers = options.workers;
  const unsigned cores = host_cores;
  if (!kernel.program || (params == nullptr && kernel.param_bytes > 0)) {
    Fault fault;
    fault.kind = Fault::Kind::IllegalInstruction;
    fault.detail = kernel.program ? "launch without a parameter block"
                                  : "kernel " + kernel.name + " was never decoded";
    return fault;
  }
  const uint64_t blocks = uint64_t(shape.grid.x) * shape.grid.y * shape.grid.z;
  const uint64_t threads = uint64_t(shape.block.x) * shape.block.y * shape.block.z;
  if (blocks == 0 || threads == 0)
    return std::nullopt;
  if (workers == 0) {
    // By default a grid gets one worker per core, but no more than its size is worth: waking
    // a worker costs about as much as running a few thousand CUDA threads of a small kernel.
    constexpr uint64_t kThreadsWorthAWorker = 4096;
    uint64_t worth = std::max<uint64_t>(1, blocks * threads / kThreadsWorthAWorker);
    workers = static_cast<unsigned>(std::min<uint64_t>(cores, worth));
  }
  workers = static_cast<unsigned>(std::min<uint64_t>(workers, blocks));

  const Program &program = *kernel.program;
  std::vector<uint64_t> constant_rows(program.constants.size() * kWarpSize);
  for (size_t k = 0; k < program.constants.size(); ++k)
    std::fill_n(constant_rows.begin() + k * kWarpSize, kWarpSize, program.constants[k]);
  LaunchEnv launch{engine, kernel, program, shape, {}, {}};
  launch.specials_stay = no_special_is_written(program);
  // A cooperative launch gets the workspace of its grid-wide barrier, which the code that
  // cooperative groups generate finds in %envreg1 and %envreg2; other launches have none.
  void *workspace = options.cooperative ? memory.allocate(64) : nullptr;
  struct Release {
    DeviceMemory &memory;
    void *block;
    ~Release() {
      if (block != nullptr)
        memory.release(block);
    }
  } release_workspace{memory, workspace};
  launch.facts = {shape.dynamic_shared_bytes,
                  kernel.static_shared_bytes + shape.dynamic_shared_bytes,
                  reinterpret_cast<uint64_t>(workspace), cores};
  BlockEnv &env = launch.block_env;
  env.program = &program;
  env.constant_rows = constant_rows.data();
  env.params = static_cast<const std::byte *>(params);
  env.param_bytes = kernel.param_bytes;
  env.shared_bytes = kernel.static_shared_bytes + shape.dynamic_shared_bytes;
  env.dynamic_shared_bytes = shape.dynamic_shared_bytes;
  // Calls get cudaLimitStackSize, or what their deepest chain needs if that is more, as a GPU's
  // driver provides, in PTX frames (kPtxFramesPerStackByte); the kernel's own frame comes
  // first, 16-byte aligned.
  const uint64_t stack =
      program.has_calls ? 16 + std::max<uint64_t>(options.stack_bytes * kPtxFramesPerStackByte,
                                                  program.static_stack_bytes)
                        : 0;
  env.local_stride = static_cast<uint32_t>(
      std::min<uint64_t>((program.local_bytes + stack + 15) / 16 * 16, DeviceMemory::kWindowBytes));
  env.memory = &memory;
  env.output = options.output;
  env.heap = options.heap;
  env.conditionals = options.conditionals;
  env.device_runtime = options.device_runtime;
  env.block_shape = shape.block;
  env.grid_shape = shape.grid;
  env.shared_window = memory.shared_window();
  env.local_window = memory.local_window();
  env.param_window = memory.param_window();
  std::optional<ToolFindings> tool_findings;
  if (options.checks.any() && options.tool_report) {
    tool_findings.emplace(options.tool_report);
    launch.tool_findings = &*tool_findings;
    env.checks = options.checks;
  }
  // racecheck follows global memory in grids whose blocks its records can name, one launch at
  // a time (launches from several host threads would see each other's records as their own).
  std::unique_lock<std::recursive_mutex> one_race_launch;
  std::optional<GlobalRaces> global_races;
  if (env.checks.race && memory.has_race_shadow() && blocks <= GlobalRaces::kMaxBlocks) {
    static std::recursive_mutex race_launches;
    one_race_launch = std::unique_lock(race_launches);
    global_races.emplace(blocks, memory.begin_race_launch());
    env.global_races = &*global_races;
  }
  const uint64_t warps = (threads + kWarpSize - 1) / kWarpSize;
  const uint64_t block_bytes =
      warps * kWarpSize * (uint64_t(program.slot_count) * sizeof(uint64_t) + env.local_stride) +
      env.shared_bytes;
  workers = static_cast<unsigned>(std::clamp<uint64_t>(
      kMaxRunningBytes / std::max<uint64_t>(block_bytes, 1), 1, workers));

  if (options.schedule_seed) {
    try {
      return run_seeded(launch, blocks, options);
    } catch (const std::exception &error) {
      Fault fault;
      fault.kind = Fault::Kind::HostOutOfMemory;
      fault.detail = std::string("the host had no memory for the state of the resident blocks (") +
                     error.what() + ")";
      return fault;
    }
  }

  // The counter the workers claim blocks from, apart from what they only read.
  struct alignas(64) {
    std::atomic<uint64_t> next{0};
  } claims;
  std::atomic<uint64_t> &next_block = claims.next;
  alignas(64) std::atomic<bool> stop{false};
  std::atomic<uint64_t> fault_block{UINT64_MAX};
  const uint64_t per_claim = blocks_per_claim(blocks, threads, workers, options.cooperative);
  std::vector<WorkerShare> shares(workers);
  // Blocks not started yet: those no worker has claimed and those claimed and not started.
  auto unstarted = [&] {
    uint64_t count = blocks - std::min(next_block.load(), blocks);
    for (const WorkerShare &share : shares)
      count += share.unstarted();
    return count;
  };
  std::mutex mutex; // guards the blocks put aside and the fault
  std::deque<std::unique_ptr<BlockRun>> aside;
  std::atomic<size_t> aside_count{0};
  size_t aside_bytes = 0;
  std::optional<Fault> first_fault;

  auto record = [&](uint64_t block, Fault fault) {
    std::lock_guard lock(mutex);
    if (block < fault_block.load()) {
      fault_block.store(block);
      first_fault = std::move(fault);
    }
    stop.store(true, std::memory_order_relaxed);
  };
  auto job = [&](unsigned worker) {
    WorkerShare &share = shares[worker];
    try {
      std::unique_ptr<BlockRun> spare;
      Fault fault; // filled only by a block that faults, and made anew after one
      for (;;) {
        std::unique_ptr<BlockRun> run;
        if (options.cancelled()) {
          stop.store(true, std::memory_order_relaxed);
          break;
        }
        if (options.watchdog_gave_up() || options.description_asked())
          break; // the blocks put aside stay, to be described, and the claimed ones to be run
        // The lock is taken only when blocks have been put aside: the common launch hands its
        // blocks out with one atomic increment for each claim.
        if (aside_count.load(std::memory_order_acquire) != 0) {
          std::lock_guard lock(mutex);
          const bool new_ones_left =
              share.unstarted() != 0 || (next_block.load() < blocks && !stop.load());
          const bool too_many_aside = !options.cooperative && aside_bytes > kMaxResidentBytes;
          if (!aside.empty() && (!new_ones_left || too_many_aside)) {
            run = std::move(aside.front());
            aside.pop_front();
            aside_count.fetch_sub(1, std::memory_order_release);
            aside_bytes -= run->bytes();
          }
        }
        if (!run) {
          // After a fault no more blocks are claimed, but the claimed ones below it still run:
          // another worker may have claimed them before the faulting one.
          if (share.unstarted() == 0) {
            if (stop.load(std::memory_order_relaxed))
              break;
            const uint64_t first = next_block.fetch_add(per_claim);
            if (first >= blocks) {
              if (aside_count.load(std::memory_order_acquire) == 0)
                break;
              continue;
            }
            share.next = first;
            share.end = std::min(blocks, first + per_claim);
          }
          const uint64_t block = share.next++;
          if (block > fault_block.load(std::memory_order_relaxed))
            continue;
          run = spare ? std::move(spare) : std::make_unique<BlockRun>(launch);
          run->start(block, worker);
        }
        // After a fault, only the blocks below the faulting one go on, so that the lowest
        // faulting block is the one reported.
        if (run->index() > fault_block.load()) {
          spare = std::move(run);
          continue;
        }
        // The blocks of a cooperative grid take turns often: they wait for each other at grid-wide
        // barriers.
        switch (run->run(options.cooperative ? kCooperativeSlice : kBlockSlice, fault)) {
        case BlockRun::Outcome::Done:
          share.block_done(options);
          spare = std::move(run);
          break;
        case BlockRun::Outcome::Faulted:
          record(run->index(), std::move(fault));
          fault = Fault{};
          spare = std::move(run);
          break;
        case BlockRun::Outcome::PutAside:
          if (stop.load()) {
            // A block below a fault that still does not finish is given up: it may be waiting
            // for blocks that will never run.
            spare = std::move(run);
            break;
          }
          std::lock_guard lock(mutex);
          aside_bytes += run->bytes();
          aside.push_back(std::move(run));
          aside_count.fetch_add(1, std::memory_order_release);
          break;
        }
      }
    } catch (const std::exception &error) {
      // Only the host can fail here (out of memory for a block's state); the launch stops.
      Fault fault;
      fault.kind = Fault::Kind::HostOutOfMemory;
      fault.detail = "a block needs " +
                     std::to_string(threads * env.local_stride + env.shared_bytes) +
                     " bytes of host memory (" + std::to_string(env.local_stride) +
                     " bytes of local memory for each of its " + std::to_string(threads) +
                     " threads, " + std::to_string(env.shared_bytes) + " of shared), " +
                     "which the host could not give (" + error.what() + ")";
      record(0, std::move(fault));
    }
    share.tell(options);
  };
  // A description asked for pauses every worker at its next block boundary; then the launch
  // goes on from where it was.
  for (;;) {
    if (workers == 1)
      job(0);
    else
      WorkerPool::instance().run(workers, job);
    if (first_fault || stop.load() || options.watchdog_gave_up() || !options.description_asked() ||
        (aside.empty() && unstarted() == 0))
      break;
    std::vector<const BlockRun *> running;
    for (const std::unique_ptr<BlockRun> &block : aside)
      running.push_back(block.get());
    options.watch->describe.store(false);
    options.watch->show(stuck_fault(running, unstarted(), *options.watch, false));
  }
  if (!first_fault && options.watchdog_gave_up()) {
    std::vector<const BlockRun *> running;
    for (const std::unique_ptr<BlockRun> &block : aside)
      running.push_back(block.get());
    return stuck_fault(running, unstarted(), *options.watch);
  }
  return first_fault;
}

} // namespace exec
