// The CPU device's process-wide state: settings from the launcher, the last and sticky errors,
// the trace, deliberate failures and device memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/call_table.h"
#include "core/cuda_abi.h"
#include "exec/memory/device_memory.h"
#include "exec/scheduler/scheduler.h"

// Marks a function the library exports; everything else stays hidden.
#define CPU_DEVICE_EXPORT extern "C" __attribute__((visibility("default")))

#pragma GCC visibility push(default)
namespace runtime {

// Read once from the environment that run-on-cpu sets up.
// The checking tool run-on-cpu's --tool selected (CPU_DEVICE_TOOL); None: no tool was asked
// for, and memory accesses are checked as always.
enum class Tool : uint8_t { None, Memcheck, Synccheck, Initcheck, Racecheck };

struct Settings {
  bool trace = false;          // CPU_DEVICE_TRACE=1
  unsigned worker_threads = 0; // CPU_DEVICE_THREADS=N; 0 means one per core
  unsigned device_count = 1;   // CPU_DEVICE_COUNT=N, from 1 to kMaxDevices
  // CPU_DEVICE_ENGINE=interpreter|compiler|auto
  exec::EngineChoice engine = exec::EngineChoice::Auto;
  // CPU_DEVICE_COMPILE_AFTER_MS=N: under auto, compile a kernel once its launches have spent N
  // ms on the interpreter.
  unsigned compile_after_ms = 250;
  // CPU_DEVICE_SCHEDULE=SEED: kernels run in an order drawn from SEED, on one thread.
  std::optional<uint64_t> schedule_seed;
  bool progress = false;          // CPU_DEVICE_PROGRESS=1: a progress line for long kernels
  unsigned watchdog_seconds = 0;  // CPU_DEVICE_WATCHDOG=S: give up on a kernel stuck this long
  Tool tool = Tool::None;
  bool leak_check = false; // CPU_DEVICE_LEAK_CHECK=1 (--leak-check full)
};
// "memcheck" for Tool::Memcheck; nullopt for a name that is no tool.
std::optional<Tool> tool_named(std::string_view name);
const Settings &settings();
// A schedule seed as CPU_DEVICE_SCHEDULE and --schedule give it: decimal digits, below 2^64.
std::optional<uint64_t> parse_schedule_seed(const char *text);

// What a call returns before it does anything: for a call that uses the device, the sticky
// error of a corrupted device; else the failure `--fail` asked for. cudaSuccess: go ahead.
Status early_status(Call call, bool uses_device);

// True once a runtime call has passed early_status: the runtime has initialised the device and
// made the primary context current, as far as the driver's calls are concerned.
bool runtime_in_use();

// Ends a call: a failure becomes the calling thread's last error. Returns `status`.
Status record(Status status);
// The thread's last error: taking it resets it to cudaSuccess unless a sticky error holds.
Status take_last_error();
Status peek_last_error();
// An error that corrupts the current device (a fault in a kernel; work on a stream runs with
// the stream's device current): every later call that uses that device returns it, as on a
// GPU, until the process ends. The other devices go on.
void make_sticky(Status status);
// The current device's sticky error, or cudaSuccess; and that of a given device.
Status sticky_error();
Status sticky_error_of(int device);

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
// The device memory when a call has made it, else null (nothing was ever allocated).
const exec::DeviceMemory *device_memory_if_made();

// A device reset: waits for every stream, destroys every stream, event and graph, runs the
// handlers the front ends added for what they keep of their own, and releases every allocation.
void add_reset_handler(void (*handler)());
void reset_device();
// Before an allocation is freed through either API: the handlers the front ends added for what
// they keep of it (the runtime's pools) forget it.
void add_release_handler(void (*handler)(uint64_t base));
void forget_allocation(uint64_t base);

} // namespace runtime
#pragma GCC visibility pop
