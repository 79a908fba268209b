// Findings of a run: what the CPU device refused and what faults the program made, counted
// where run-on-cpu can read them after the program has exited.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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

// One finding as the reports show it.
struct FindingReport {
  std::string kind;    // "illegal-address", "trap", "unsupported", ...: see the README's list
  std::string message; // the whole finding in one line, as written on standard error
  std::string kernel;  // demangled, with its parameter types; "" outside a kernel
  bool has_thread = false;
  uint32_t block[3] = {}, thread[3] = {};
  std::string file;  // source file, "" when unknown
  uint32_t line = 0; // 0 when unknown
  std::string instruction;
  bool has_address = false;
  uint64_t address = 0, size = 0;
};
// Keeps a finding's report for run-on-cpu's report files, when it runs us (without counting
// it: count_finding does that). Text fields are cut to the record's room.
void record_finding(const FindingReport &report);
// Writes the report's line on standard error ("cpu-device: MESSAGE") and records it; when
// run-on-cpu writes the reports to its log file, it records only.
void report_finding(const FindingReport &report);
// The same for work the CPU device refused (kind "unsupported"), outside any kernel or naming
// one (mangled: it is demangled here). Counting it stays with the caller.
void report_unsupported(const std::string &message, const std::string &kernel = "");
// "kernelTest(int*, int)" for "_Z10kernelTestPii"; a name that is not mangled stays as it is.
std::string demangled_name(const std::string &name);

// How run-on-cpu hands the library the shared memory it counts into: a sealed memfd whose
// number is in this variable, holding a FindingCounts.
constexpr const char *kFindingsFdVariable = "CPU_DEVICE_FINDINGS_FD";
// Set to 1 by run-on-cpu's --log-file: reports are recorded, and run-on-cpu writes them.
constexpr const char *kLogToLauncherVariable = "CPU_DEVICE_LOG_TO_LAUNCHER";

// A finding's report as it travels to run-on-cpu: fixed-size fields, each string ended by a NUL
// within its field (the reader bounds every read all the same: the program may write here).
struct SharedFinding {
  enum State : uint32_t { Empty, Writing, Complete };
  std::atomic<uint32_t> state;
  uint32_t has_thread, has_address, line;
  uint32_t block[3], thread[3];
  uint64_t address, size;
  char kind[32];
  char kernel[512];
  char file[512];
  char instruction[256];
  char message[2048];
};

struct FindingCounts {
  static constexpr uint64_t kMagic = 0x32676e69646e6966; // "finding2"
  // Reports kept for the report files; findings past these are counted only.
  static constexpr uint32_t kMaxReports = 512;
  uint64_t magic;
  std::atomic<uint64_t> counts[static_cast<unsigned>(Finding::Count)];
  std::atomic<uint32_t> reports_claimed; // may run past kMaxReports
  SharedFinding reports[kMaxReports];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counts are shared between processes");

} // namespace runtime
#pragma GCC visibility pop
