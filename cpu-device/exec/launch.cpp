// The scheduler: hands a grid's blocks to a persistent pool of worker threads and runs each
// block's CUDA threads as explicit states, round by round between barriers.
//
// Which fault is reported when several threads fault: the one in the lowest-numbered block
// (blocks numbered x fastest, then y, then z), and within that block the first in execution
// order: threads run in thread order (x fastest) from one barrier to the next. Blocks are handed
// out in increasing order and a block once started always runs to its end, so every block
// below a faulting one has run too: the report is the same for any number of workers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/interpreter.h"
#include "exec/launch.h"
#include "exec/program.h"

namespace exec {
namespace {

// Threads that stay alive between launches. One launch uses the pool at a time.
class WorkerPool {
public:
  static WorkerPool &instance() {
    // Never destroyed: launches may come from static destructors of the program.
    static WorkerPool *pool = new WorkerPool();
    return *pool;
  }

  // Runs job(0) on the calling thread and job(1) .. job(count - 1) on pool threads; returns
  // when all have finished.
  void run(unsigned count, const std::function<void(unsigned)> &job) {
    std::lock_guard launch_lock(launch_mutex_);
    {
      std::unique_lock lock(mutex_);
      while (threads_.size() < count - 1) {
        unsigned index = static_cast<unsigned>(threads_.size()) + 1;
        threads_.emplace_back([this, index] { serve(index); });
        threads_.back().detach();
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
  std::vector<std::thread> threads_;
  const std::function<void(unsigned)> *job_ = nullptr;
  unsigned job_count_ = 0, remaining_ = 0;
  uint64_t epoch_ = 0;
};

Dim3 unflatten(uint64_t index, const Dim3 &shape) {
  return {static_cast<uint32_t>(index % shape.x), static_cast<uint32_t>(index / shape.x % shape.y),
          static_cast<uint32_t>(index / (uint64_t(shape.x) * shape.y))};
}

uint64_t special_value(Special which, const Dim3 &tid, uint32_t linear_tid, const Dim3 &ntid,
                       const Dim3 &ctaid, const Dim3 &nctaid) {
  const uint32_t lane = linear_tid % 32;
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
    return linear_tid / 32;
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
  }
  return 0;
}

// One worker's storage for running blocks, reused from block to block.
class BlockRunner {
public:
  BlockRunner(const Kernel &kernel, const LaunchShape &shape, const void *params,
              const DeviceMemory &memory)
      : program_(*kernel.program), shape_(shape),
        threads_(uint64_t(shape.block.x) * shape.block.y * shape.block.z),
        slot_count_(program_.initial_slots.size()) {
    env_.program = &program_;
    env_.params = static_cast<const std::byte *>(params);
    env_.param_bytes = kernel.param_bytes;
    env_.shared_bytes = kernel.static_shared_bytes + shape.dynamic_shared_bytes;
    env_.local_bytes = program_.local_bytes;
    env_.memory = &memory;
    env_.shared_window = memory.shared_window();
    env_.local_window = memory.local_window();
    shared_.resize(env_.shared_bytes);
    local_.resize(threads_ * env_.local_bytes);
    slots_.resize(threads_ * slot_count_);
    states_.resize(threads_);
    status_.resize(threads_);
    env_.shared = shared_.data();
  }

  std::optional<Fault> run(uint64_t block_index) {
    const Dim3 ctaid = unflatten(block_index, shape_.grid);
    std::fill(shared_.begin(), shared_.end(), std::byte{0});
    std::fill(local_.begin(), local_.end(), std::byte{0});
    Dim3 tid{0, 0, 0};
    for (uint64_t t = 0; t < threads_; ++t) {
      uint64_t *slots = slots_.data() + t * slot_count_;
      std::memcpy(slots, program_.initial_slots.data(), slot_count_ * sizeof(uint64_t));
      for (const Program::SpecialSlot &special : program_.specials)
        slots[special.slot] = special_value(special.which, tid, static_cast<uint32_t>(t),
                                            shape_.block, ctaid, shape_.grid);
      states_[t] = {slots, local_.data() + t * env_.local_bytes, 0};
      status_[t] = Status::Ready;
      if (++tid.x == shape_.block.x) {
        tid.x = 0;
        if (++tid.y == shape_.block.y)
          tid.y = 0, ++tid.z;
      }
    }
    for (;;) {
      uint64_t waiting = 0;
      for (uint64_t t = 0; t < threads_; ++t) {
        if (status_[t] != Status::Ready)
          continue;
        ThreadFault fault;
        switch (run_thread(env_, states_[t], fault)) {
        case ThreadStop::Exited:
          status_[t] = Status::Exited;
          break;
        case ThreadStop::AtBarrier:
          status_[t] = Status::Waiting;
          ++waiting;
          break;
        case ThreadStop::Faulted: {
          Fault report;
          report.kind = fault.kind;
          report.block = ctaid;
          report.thread = unflatten(t, shape_.block);
          report.address = fault.address;
          report.access_bytes = fault.access_bytes;
          report.is_store = fault.is_store;
          report.instruction = text_at(states_[t].pc);
          report.detail = std::move(fault.detail);
          return report;
        }
        }
      }
      if (waiting == 0)
        return std::nullopt;
      if (waiting < threads_)
        return divergence(ctaid, waiting);
      for (uint64_t t = 0; t < threads_; ++t)
        status_[t] = Status::Ready;
    }
  }

private:
  enum class Status : uint8_t { Ready, Waiting, Exited };

  std::string text_at(uint32_t pc) const {
    return pc < program_.text.size() ? program_.text[pc] : std::string("(end of kernel)");
  }

  // Some threads wait at a barrier that others, having exited, will never reach.
  Fault divergence(const Dim3 &ctaid, uint64_t waiting) {
    uint64_t first_waiting = 0, first_exited = 0;
    while (status_[first_waiting] != Status::Waiting)
      ++first_waiting;
    while (status_[first_exited] != Status::Exited)
      ++first_exited;
    Fault report;
    report.kind = Fault::Kind::BarrierDivergence;
    report.block = ctaid;
    report.thread = unflatten(first_waiting, shape_.block);
    report.instruction = text_at(states_[first_waiting].pc - 1);
    const Dim3 exited = unflatten(first_exited, shape_.block);
    report.detail = std::to_string(waiting) + " of " + std::to_string(threads_) +
                    " threads wait at the barrier, but the other " +
                    std::to_string(threads_ - waiting) +
                    " exited without reaching it (first: " + "thread (" + std::to_string(exited.x) +
                    "," + std::to_string(exited.y) + "," + std::to_string(exited.z) + "))";
    return report;
  }

  const Program &program_;
  const LaunchShape &shape_;
  const uint64_t threads_;
  const size_t slot_count_;
  BlockEnv env_;
  std::vector<std::byte> shared_, local_;
  std::vector<uint64_t> slots_;
  std::vector<ThreadState> states_;
  std::vector<Status> status_;
};

} // namespace

std::optional<Fault> run_kernel(const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options) {
  unsigned workers = options.workers;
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
    // Asking the system is a file read, too slow to repeat for every launch.
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    uint64_t worth = std::max<uint64_t>(1, blocks * threads / kThreadsWorthAWorker);
    workers = static_cast<unsigned>(std::min<uint64_t>(cores, worth));
  }
  workers = static_cast<unsigned>(std::min<uint64_t>(workers, blocks));

  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> stop{false};
  std::mutex fault_mutex;
  std::optional<Fault> first_fault;
  uint64_t first_fault_block = UINT64_MAX;

  auto record = [&](uint64_t block, Fault fault) {
    std::lock_guard lock(fault_mutex);
    if (block < first_fault_block) {
      first_fault_block = block;
      first_fault = std::move(fault);
    }
    stop.store(true, std::memory_order_relaxed);
  };
  auto job = [&](unsigned) {
    try {
      BlockRunner runner(kernel, shape, params, memory);
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t block = next_block.fetch_add(1, std::memory_order_relaxed);
        if (block >= blocks)
          break;
        // A block taken is run to its end even after a fault elsewhere; see the file comment.
        if (std::optional<Fault> fault = runner.run(block))
          record(block, std::move(*fault));
      }
    } catch (const std::exception &error) {
      // Only the host can fail here (out of memory for a block's state); the launch stops.
      Fault fault;
      fault.kind = Fault::Kind::IllegalInstruction;
      fault.detail = std::string("the CPU device could not run the block: ") + error.what();
      record(0, std::move(fault));
    }
  };
  if (workers == 1)
    job(0);
  else
    WorkerPool::instance().run(workers, job);
  return first_fault;
}

} // namespace exec
