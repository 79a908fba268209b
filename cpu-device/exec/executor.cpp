// The executor: hands a kernel's grid to the scheduler with the engine that runs its warps, the
// interpreter or the kernel's compiled code. The compiler is a library of its own
// (libcpu-device-compiler.so, beside the runtime's), loaded the first time a kernel is compiled,
// so that programs that never compile never load LLVM.
#include "exec/executor.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "exec/compiler/compiler.h"
#include "exec/interpreter/interpreter.h"

namespace exec {
namespace {

// What the executor knows of one kernel's engine.
struct KernelEngine {
  std::weak_ptr<const Program> program; // the entry is stale once the program is gone
  double interpreted_seconds = 0; // the wall time of its launches on the interpreter
  bool decided = false; // compiled, or known to stay on the interpreter
  std::shared_ptr<const Engine> compiled;
};

// Held while a kernel compiles, so that the same kernel is compiled once.
std::mutex engines_mutex;
// Set (under engines_mutex) once the process's end has begun on its main thread: no compile
// starts after that.
bool process_ending = false;
std::map<const Program *, KernelEngine> &engines() {
  static auto *map = new std::map<const Program *, KernelEngine>;
  return *map;
}

// The compiler library, loaded once: next to the library holding this code, else in the build
// tree (for test programs that link the executor themselves).
CompileEntry compile_entry(std::string &error) {
  static std::string load_error;
  static CompileEntry entry = []() -> CompileEntry {
    const char *name = "libcpu-device-compiler.so";
    std::string candidates[2];
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&compile_entry), &info) != 0 && info.dli_fname) {
      std::string path = info.dli_fname;
      const size_t slash = path.rfind('/');
      candidates[0] =
          (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
    }
#ifdef CPU_DEVICE_COMPILER_BUILD_PATH
    candidates[1] = CPU_DEVICE_COMPILER_BUILD_PATH;
#endif
    for (const std::string &candidate : candidates) {
      if (candidate.empty())
        continue;
      void *library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        load_error = dlerror();
        continue;
      }
      if (void *symbol = dlsym(library, kCompileEntryName)) {
        // The forms compiled code leaves to the interpreter.
        if (void *use = dlsym(library, kInterpreterEntryName))
          reinterpret_cast<InterpreterEntry>(use)(&run_instruction);
        return reinterpret_cast<CompileEntry>(symbol);
      }
      load_error = std::string(candidate) + " has no " + kCompileEntryName;
    }
    if (load_error.empty())
      load_error = std::string(name) + " was not found";
    return nullptr;
  }();
  error = load_error;
  return entry;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  return text;
}

// The compiled engine to run `kernel` on now; null: the interpreter. Under `auto` a kernel is
// interpreted until its launches have taken options.compile_after_ms there, so that a short
// run (most tests) never pays for a compile, and a long one pays once it is known to be long;
// `timed` says that this launch's time on the interpreter counts.
std::shared_ptr<const Engine> compiled_engine(const Kernel &kernel, const LaunchOptions &options,
                                              bool &timed) {
  timed = false;
  if (options.engine == EngineChoice::Interpreter || !kernel.program)
    return nullptr;
  // The checking tools' instrumentation and seeded schedules are the interpreter's: compiled code
  // would run unchecked, in its own order.
  if (options.checks.any() || options.schedule_seed) {
    static std::atomic<bool> said{false};
    if (options.note && options.engine == EngineChoice::Compiler && !said.exchange(true))
      options.note("kernels run on the interpreter under a checking tool or a seeded schedule");
    return nullptr;
  }
  std::lock_guard lock(engines_mutex);
  KernelEngine &known = engines()[kernel.program.get()];
  if (known.program.lock() != kernel.program) {
    known = KernelEngine{};
    known.program = kernel.program;
  }
  if (!known.decided && options.engine == EngineChoice::Auto &&
      known.interpreted_seconds * 1e3 < options.compile_after_ms) {
    timed = true;
    return nullptr;
  }
  if (!known.decided && process_ending)
    return nullptr;
  if (!known.decided) {
    known.decided = true;
    std::string error;
    CompileResult result;
    // A fork waits for the compile under way: the child gets no lock of the compiler's (nor
    // LLVM's) taken by a thread it does not have.
    static const bool fork_hooked = pthread_atfork([] { engines_mutex.lock(); },
                                                   [] { engines_mutex.unlock(); },
                                                   [] { engines_mutex.unlock(); }) == 0;
    (void)fork_hooked;
    if (CompileEntry compile = compile_entry(error)) {
      compile(*kernel.program, result);
      error = result.error;
    }
    known.compiled = std::move(result.engine);
    if (options.note) {
      for (const std::string &line : result.notes)
        options.note(line);
      if (!result.unsupported.empty())
        options.note(kernel.name + " runs on the interpreter: " + result.unsupported +
                     " is not compiled yet");
      else if (!known.compiled)
        options.note(kernel.name + " runs on the interpreter: it could not be compiled: " + error);
      else if (std::getenv("CPU_DEVICE_COMPILE_TIMES"))
        switch (result.from) {
        case CompiledFrom::Translation:
          options.note(kernel.name + " compiled in " + seconds_text(result.seconds) + " (" +
                       std::to_string(kernel.program->code.size()) + " instructions, " +
                       std::to_string(result.call_outs) + " through the interpreter's handlers)");
          break;
        case CompiledFrom::Process:
          options.note(kernel.name + " was compiled before in this process");
          break;
        case CompiledFrom::DiskCache:
          options.note(kernel.name + " loaded from the kernel cache in " +
                       seconds_text(result.seconds));
          break;
        }
    }
  }
  return known.compiled;
}

// Waits, as its thread ends, for the compile under way. exit() runs a thread's thread_local
// destructors before any atexit handler or static destructor, and LLVM makes some static
// objects during a compile (instruction selection's tables of value types among them), whose
// destructors would otherwise run under a compile going on in another thread.
struct CompileWaiter {
  ~CompileWaiter() {
    std::lock_guard lock(engines_mutex); // a compile holds it to its end
    if (getpid() == gettid())
      process_ending = true;
  }
};

} // namespace

void wait_for_compiles_at_thread_end() {
  thread_local CompileWaiter waiter;
  (void)waiter;
}

std::optional<Fault> run_kernel(const Kernel &kernel, const LaunchShape &shape, const void *params,
                                DeviceMemory &memory, const LaunchOptions &options) {
  bool timed = false;
  const std::shared_ptr<const Engine> compiled = compiled_engine(kernel, options, timed);
  if (!timed)
    return run_grid(compiled ? *compiled : interpreter_engine(), kernel, shape, params, memory,
                    options);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Fault> fault =
      run_grid(interpreter_engine(), kernel, shape, params, memory, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(engines_mutex);
  KernelEngine &known = engines()[kernel.program.get()];
  if (known.program.lock() == kernel.program)
    known.interpreted_seconds += seconds;
  return fault;
}

} // namespace exec
