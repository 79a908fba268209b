// Settings, error state, tracing and device memory shared by every exported call.
#include "core/context.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/devices.h"
#include "core/streams.h"
#include <string_view>
#include <utility>

namespace runtime {
namespace {

struct State {
  State();
  Settings settings;
  std::array<std::optional<Status>, static_cast<size_t>(Call::Count)> failures;
  std::array<std::atomic<bool>, static_cast<size_t>(Call::Count)> failure_used{};
  // Each device's sticky error, as each GPU's primary context has its own.
  std::array<std::atomic<int>, kMaxDevices> sticky{};
};

void write_line(const std::string &line) {
  // One write per line, so lines of concurrent calls never interleave.
  std::string text = "cpu-device: " + line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0)
      return;
    done += static_cast<size_t>(written);
  }
}

std::string vformat(const char *format, va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0)
    return "";
  if (static_cast<size_t>(length) < sizeof buffer)
    return std::string(buffer, length);
  std::string big(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(length);
  return big;
}

State::State() {
  State &state = *this;
  if (const char *trace = std::getenv("CPU_DEVICE_TRACE"))
    state.settings.trace = *trace && *trace != '0';
  if (const char *threads = std::getenv("CPU_DEVICE_THREADS"); threads && *threads) {
    char *end = nullptr;
    unsigned long count = std::strtoul(threads, &end, 10);
    if (*end == '\0' && count >= 1 && count <= 4096)
      state.settings.worker_threads = static_cast<unsigned>(count);
    else
      write_line("CPU_DEVICE_THREADS='" + std::string(threads) +
                 "' is not a thread count from 1 to 4096; using one thread per core");
  }
  if (const char *devices = std::getenv("CPU_DEVICE_COUNT"); devices && *devices) {
    char *end = nullptr;
    unsigned long count = std::strtoul(devices, &end, 10);
    if (*end == '\0' && devices[0] != '-' && count >= 1 && count <= kMaxDevices)
      state.settings.device_count = static_cast<unsigned>(count);
    else
      write_line("CPU_DEVICE_COUNT='" + std::string(devices) + "' is not a device count from 1 to " +
                 std::to_string(kMaxDevices) + "; using one device");
  }
  if (const char *engine = std::getenv("CPU_DEVICE_ENGINE"); engine && *engine) {
    const std::string name = engine;
    if (name == "interpreter")
      state.settings.engine = exec::EngineChoice::Interpreter;
    else if (name == "compiler")
      state.settings.engine = exec::EngineChoice::Compiler;
    else if (name == "auto")
      state.settings.engine = exec::EngineChoice::Auto;
    else
      write_line("CPU_DEVICE_ENGINE='" + name +
                 "' is not interpreter, compiler or auto; using auto");
  }
  if (const char *after = std::getenv("CPU_DEVICE_COMPILE_AFTER_MS"); after && *after) {
    char *end = nullptr;
    unsigned long ms = std::strtoul(after, &end, 10);
    if (*end == '\0' && std::isdigit(static_cast<unsigned char>(*after)) && ms <= 3600000)
      state.settings.compile_after_ms = static_cast<unsigned>(ms);
    else
      write_line("CPU_DEVICE_COMPILE_AFTER_MS='" + std::string(after) +
                 "' is not a time in ms from 0 to 3600000; compiling after 250 ms");
  }
  if (const char *seed = std::getenv("CPU_DEVICE_SCHEDULE"); seed && *seed) {
    std::optional<uint64_t> parsed = parse_schedule_seed(seed);
    if (parsed)
      state.settings.schedule_seed = parsed;
    else
      write_line("CPU_DEVICE_SCHEDULE='" + std::string(seed) +
                 "' is not a seed (a number from 0 to 2^64-1); using the usual schedule");
  }
  if (const char *progress = std::getenv("CPU_DEVICE_PROGRESS"))
    state.settings.progress = *progress && *progress != '0';
  if (const char *watchdog = std::getenv("CPU_DEVICE_WATCHDOG"); watchdog && *watchdog) {
    char *end = nullptr;
    unsigned long seconds = std::strtoul(watchdog, &end, 10);
    if (*end == '\0' && seconds >= 1 && seconds <= 86400 && std::isdigit(static_cast<unsigned char>(*watchdog)))
      state.settings.watchdog_seconds = static_cast<unsigned>(seconds);
    else
      write_line("CPU_DEVICE_WATCHDOG='" + std::string(watchdog) +
                 "' is not a number of seconds from 1 to 86400; no watchdog");
  }
  if (const char *tool = std::getenv("CPU_DEVICE_TOOL"); tool && *tool) {
    if (std::optional<Tool> named = tool_named(tool))
      state.settings.tool = *named;
    else
      write_line("CPU_DEVICE_TOOL='" + std::string(tool) + "' is no tool; checking as always");
  }
  if (const char *leaks = std::getenv("CPU_DEVICE_LEAK_CHECK"))
    state.settings.leak_check = std::string_view(leaks) == "1";
  // CPU_DEVICE_FAIL holds requests separated by commas: NAME or NAME=STATUS.
  if (const char *fail = std::getenv("CPU_DEVICE_FAIL")) {
    std::string_view rest = fail;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty())
        continue;
      std::string error;
      if (auto request = parse_failure_request(item, error))
        state.failures[static_cast<size_t>(request->call)] = request->status;
      else
        write_line("CPU_DEVICE_FAIL: " + error);
    }
  }
}

State &state() {
  static State instance;
  return instance;
}

thread_local Status last_error = cudaSuccess;

// The failure `--fail` asked for when this is the first call of `call`, else nullopt.
std::optional<Status> take_deliberate_failure(Call call) {
  State &s = state();
  size_t index = static_cast<size_t>(call);
  if (!s.failures[index] || s.failure_used[index].exchange(true))
    return std::nullopt;
  return s.failures[index];
}

} // namespace

std::optional<uint64_t> parse_schedule_seed(const char *text) {
  if (!std::isdigit(static_cast<unsigned char>(*text)))
    return std::nullopt;
  errno = 0;
  char *end = nullptr;
  const unsigned long long seed = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0)
    return std::nullopt;
  return seed;
}

const Settings &settings() { return state().settings; }

namespace {
std::atomic<bool> runtime_called{false};
} // namespace

bool runtime_in_use() { return runtime_called.load(std::memory_order_relaxed); }

std::optional<Tool> tool_named(std::string_view name) {
  constexpr std::pair<std::string_view, Tool> kTools[] = {{"memcheck", Tool::Memcheck},
                                                          {"synccheck", Tool::Synccheck},
                                                          {"initcheck", Tool::Initcheck},
                                                          {"racecheck", Tool::Racecheck}};
  for (const auto &[known, tool] : kTools)
    if (name == known)
      return tool;
  return std::nullopt;
}

Status early_status(Call call, bool uses_device) {
  if (!runtime_called.load(std::memory_order_relaxed))
    runtime_called.store(true, std::memory_order_relaxed);
  if (uses_device)
    if (Status sticky = sticky_error(); sticky != cudaSuccess)
      return sticky;
  return take_deliberate_failure(call).value_or(cudaSuccess);
}

Status record(Status status) {
  if (status != cudaSuccess)
    last_error = status;
  return status;
}

Status take_last_error() {
  Status status = last_error;
  last_error = cudaSuccess;
  if (status == cudaSuccess)
    status = sticky_error();
  return status;
}

Status peek_last_error() { return last_error != cudaSuccess ? last_error : sticky_error(); }

void make_sticky(Status status) {
  std::atomic<int> &sticky = state().sticky[current_device()];
  int expected = cudaSuccess;
  sticky.compare_exchange_strong(expected, status);
  last_error = static_cast<Status>(sticky.load());
}

Status sticky_error() { return sticky_error_of(current_device()); }

Status sticky_error_of(int device) { return static_cast<Status>(state().sticky[device].load()); }

void trace_call(const char *name, cudaError_t status, const char *format, ...) {
  if (!settings().trace)
    return;
  va_list args;
  va_start(args, format);
  std::string line = std::string(name) + "(" + vformat(format, args) + ")";
  va_end(args);
  if (status != kNoStatus) {
    const char *label = status_name(status);
    line += " -> " + (label ? std::string(label) : std::to_string(status));
  }
  write_line(line);
}

void trace_call_returning(const char *name, const char *result, const char *format, ...) {
  if (!settings().trace)
    return;
  va_list args;
  va_start(args, format);
  std::string line = std::string(name) + "(" + vformat(format, args) + ") -> \"" + result + "\"";
  va_end(args);
  write_line(line);
}

void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  write_line(message);
}

namespace {
std::atomic<exec::DeviceMemory *> made_memory{nullptr};
} // namespace

exec::DeviceMemory &device_memory() {
  // Never destroyed: exit handlers of the program may still free device memory.
  static exec::DeviceMemory *memory = [] {
    auto *created = new exec::DeviceMemory();
    if (settings().tool == Tool::Initcheck && !created->enable_init_shadow())
      write_line("initcheck cannot run: the system gives no address space for its shadow "
                 "memory; memory is checked as without it");
    if (settings().tool == Tool::Racecheck && !created->enable_race_shadow())
      write_line("racecheck cannot check global memory: the system gives no address space for "
                 "its shadow memory; shared memory is checked as without it");
    made_memory.store(created, std::memory_order_release);
    pthread_atfork([] { device_memory().lock_for_fork(); },
                   [] { device_memory().unlock_after_fork(); },
                   [] { device_memory().unlock_after_fork(); });
    return created;
  }();
  return *memory;
}

namespace {
struct ResetHandlers {
  std::mutex mutex;
  std::vector<void (*)()> handlers;
  std::vector<void (*)(uint64_t)> release_handlers;
};
ResetHandlers &reset_handlers() {
  static ResetHandlers *instance = new ResetHandlers(); // never destroyed
  return *instance;
}
} // namespace

void add_reset_handler(void (*handler)()) {
  ResetHandlers &r = reset_handlers();
  std::lock_guard lock(r.mutex);
  r.handlers.push_back(handler);
}

void add_release_handler(void (*handler)(uint64_t base)) {
  ResetHandlers &r = reset_handlers();
  std::lock_guard lock(r.mutex);
  r.release_handlers.push_back(handler);
}

void forget_allocation(uint64_t base) {
  ResetHandlers &r = reset_handlers();
  std::lock_guard lock(r.mutex);
  for (void (*handler)(uint64_t) : r.release_handlers)
    handler(base);
}

void reset_device() {
  reset_streams();
  {
    ResetHandlers &r = reset_handlers();
    std::lock_guard lock(r.mutex);
    for (void (*handler)() : r.handlers)
      handler();
  }
  device_memory().release_all();
}

const exec::DeviceMemory *device_memory_if_made() {
  return made_memory.load(std::memory_order_acquire);
}

} // namespace runtime
