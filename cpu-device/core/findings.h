// Findings of a run: what the CPU device refused and what faults the program made, counted
// where run-on-cpu can read them after the program has exited.
#pragma once

#include <atomic>
#include <cstdint>

#pragma GCC visibility push(default)
namespace runtime {

enum class Finding : unsigned {
  // The CPU device could not do what a GPU would have done: an instruction or feature it does
  // not execute, a call it does not implement, a device image it cannot use.
  Unsupported,
  // The program's own fault, as a GPU reports it too: an illegal or misaligned address, a trap,
  // a barrier that cannot complete.
  ProgramFault,
  Count
};

// Counts one finding. Cheap, lock-free and safe from any thread; never fails.
void count_finding(Finding kind);
// The findings of this process so far.
uint64_t finding_count(Finding kind);

// How run-on-cpu hands the library the shared memory it counts into: a sealed memfd whose
// number is in this variable, holding a FindingCounts.
constexpr const char *kFindingsFdVariable = "CPU_DEVICE_FINDINGS_FD";
struct FindingCounts {
  static constexpr uint64_t kMagic = 0x73676e69646e6966; // "findings"
  uint64_t magic;
  std::atomic<uint64_t> counts[static_cast<unsigned>(Finding::Count)];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counts are shared between processes");

} // namespace runtime
#pragma GCC visibility pop
