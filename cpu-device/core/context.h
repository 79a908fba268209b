// The CPU device's process-wide state: settings from the launcher, the last and sticky errors,
// the trace, deliberate failures and device memory.
#pragma once

#include <cstdint>
#include <optional>

#include "core/call_table.h"
#include "core/cuda_abi.h"
#include "exec/memory/device_memory.h"

// Marks a function the library exports; everything else stays hidden.
#define CPU_DEVICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace runtime {

// Read once from the environment that run-on-cpu sets up.
struct Settings {
  bool trace = false;          // CPU_DEVICE_TRACE=1
  unsigned worker_threads = 0; // CPU_DEVICE_THREADS=N; 0 means one per core
  // CPU_DEVICE_SCHEDULE=SEED: kernels run in an order drawn from SEED, on one thread.
  std::optional<uint64_t> schedule_seed;
  bool progress = false;          // CPU_DEVICE_PROGRESS=1: a progress line for long kernels
  unsigned watchdog_seconds = 0;  // CPU_DEVICE_WATCHDOG=S: give up on a kernel stuck this long
};
const Settings &settings();
// A schedule seed as CPU_DEVICE_SCHEDULE and --schedule give it: decimal digits, below 2^64.
std::optional<uint64_t> parse_schedule_seed(const char *text);

// What a call returns before it does anything: for a call that uses the device, the sticky
// error of a corrupted device; else the failure `--fail` asked for. cudaSuccess: go ahead.
Status early_status(Call call, bool uses_device);

// Ends a call: a failure becomes the calling thread's last error. Returns `status`.
Status record(Status status);
// The thread's last error: taking it resets it to cudaSuccess unless a sticky error holds.
Status take_last_error();
Status peek_last_error();
// An error that corrupts the device (a fault in a kernel): every later call that uses the
// device returns it, as on a GPU, until the process ends.
void make_sticky(Status status);
// The sticky error, or cudaSuccess.
Status sticky_error();

// Passed as the status of a call that returns none, so its trace line shows no result.
constexpr cudaError_t kNoStatus = -1;

// One trace line on standard error when tracing: "cpu-device: NAME(ARGS) -> STATUS".
void trace_call(const char *name, cudaError_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a call whose result is a string: "cpu-device: NAME(ARGS) -> \"RESULT\"".
void trace_call_returning(const char *name, const char *result, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A line on standard error, always: "cpu-device: MESSAGE".
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

exec::DeviceMemory &device_memory();

} // namespace runtime
