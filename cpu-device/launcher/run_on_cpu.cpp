// run-on-cpu: runs a CUDA program with the CPU device in place of the CUDA runtime.
//
// The CPU device is a library with the runtime's soname, built once per CUDA major version.
// run-on-cpu picks the one the program needs (its DT_NEEDED libcudart.so.N) and preloads it,
// so that the dynamic loader satisfies that need with it whatever RPATH or RUNPATH the program
// carries. Settings reach the library through CPU_DEVICE_* variables. The program runs as a
// child, with its own arguments and streams; its exit status passes through, unless the CPU
// device counted findings that make the run prove nothing (see kUnsupportedStatus).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/call_table.h"
#include "launcher/program_file.h"
#include "launcher/supervise.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotRun = 126, kNotFound = 127;
// The program exited 0 although the CPU device refused work a GPU would have done.
constexpr int kUnsupportedStatus = 70;
// The runtime a program gets when its file does not say (a script, say).
constexpr int kDefaultCudaMajor = 13;
constexpr int kBuiltCudaMajors[] = {12, 13};

const char *const kUsage =
    "Usage: run-on-cpu [options] PROGRAM [ARGS...]\n"
    "Runs PROGRAM, a CUDA program linked against the shared CUDA runtime, on the CPU device.\n"
    "\n"
    "Options:\n"
    "  --trace            write one line per runtime call to standard error\n"
    "  --fail NAME[=ERR]  make the first call of NAME fail, with ERR or the call's usual\n"
    "                     error (for example --fail cudaMalloc); may be given more than once\n"
    "  --threads N        run blocks on N worker threads (default: one per core, but one\n"
    "                     per 4,096 CUDA threads of the grid at most)\n"
    "  --engine NAME      run kernels on NAME: interpreter (the default), compiler (each\n"
    "                     kernel compiled to native code at its first launch) or auto\n"
    "                     (compiled once it has run enough threads)\n"
    "  --error-exitcode N exit with N (1 to 255) when the CPU device found anything: a fault\n"
    "                     of the program, or work it could not do\n"
    "  --help             show this help and exit\n"
    "  --                 end of options\n"
    "\n"
    "PROGRAM's own arguments and standard streams pass through unchanged, and so does its\n"
    "exit status, or the signal that killed it, except:\n"
    "  70       PROGRAM exited 0, but the CPU device refused work a GPU would have done\n"
    "           (an instruction or call it does not implement, an image it cannot use)\n"
    "  N        --error-exitcode N was given and anything was found\n"
    "  2        a bad option\n"
    "  126/127  PROGRAM cannot be run on the CPU device / is not found\n"
    "When anything was found, the last line on standard error counts it.\n";

int usage_error(const std::string &message) {
  std::fprintf(stderr, "run-on-cpu: %s\nTry 'run-on-cpu --help' for more information.\n",
               message.c_str());
  return kUsageError;
}

// The library for CUDA `major` beside the launcher in the build tree, or under lib/ after
// installation.
std::string find_library(int major) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return "";
  std::string dir(self, static_cast<size_t>(length));
  dir.resize(dir.rfind('/') + 1);
  const std::string name = "libcudart.so." + std::to_string(major);
  for (const std::string &candidate :
       {dir + "cpu-device/" + name, dir + CPU_DEVICE_INSTALLED_LIBRARY_DIR + "/" + name}) {
    if (access(candidate.c_str(), R_OK) == 0) {
      char resolved[PATH_MAX];
      return realpath(candidate.c_str(), resolved) ? resolved : candidate;
    }
  }
  return "";
}

// The CPU device library for the program, or a message on standard error and an empty result.
std::string library_for(const std::string &program_path, const char *program_name) {
  const launcher::ProgramFile file = launcher::inspect_program(program_path);
  int major = launcher::needed_cuda_runtime(file.needed);
  if (file.contains_static_runtime) {
    std::fprintf(stderr,
                 "run-on-cpu: %s is built with the static CUDA runtime; rebuild it with "
                 "-cudart shared to run it on the CPU device\n",
                 program_name);
    return "";
  }
  for (const std::string &name : file.needed)
    if (name == "libcuda.so.1" && major == 0) {
      std::fprintf(stderr,
                   "run-on-cpu: %s uses the CUDA driver API (libcuda.so.1), which the CPU "
                   "device does not provide\n",
                   program_name);
      return "";
    }
  if (major == 0)
    major = kDefaultCudaMajor;
  bool built = false;
  for (int known : kBuiltCudaMajors)
    built = built || known == major;
  std::string library = built ? find_library(major) : "";
  if (library.empty())
    std::fprintf(stderr, "run-on-cpu: %s needs libcudart.so.%d; %s\n", program_name, major,
                 built ? "that CPU device library is not beside run-on-cpu"
                       : "the CPU device stands in for CUDA 12 and 13 only");
  return library;
}

void prepend_to_variable(const char *name, const std::string &value, char separator) {
  const char *old = std::getenv(name);
  std::string updated = value;
  if (old && *old)
    updated += separator + std::string(old);
  setenv(name, updated.c_str(), 1);
}

uint64_t count_of(const launcher::Outcome &outcome, runtime::Finding kind) {
  return outcome.counts[static_cast<unsigned>(kind)];
}

// The status run-on-cpu exits with, and the closing line that counts the findings.
int exit_status_for(const launcher::Outcome &outcome, int error_exitcode) {
  const uint64_t unsupported = count_of(outcome, runtime::Finding::Unsupported);
  const uint64_t faults = count_of(outcome, runtime::Finding::ProgramFault);
  if (unsupported == 0 && faults == 0)
    return outcome.exit_status;
  int status = outcome.exit_status;
  if (error_exitcode != 0)
    status = error_exitcode;
  else if (unsupported != 0 && outcome.exit_status == 0)
    status = kUnsupportedStatus;
  std::string line = "run-on-cpu: found " + std::to_string(unsupported) +
                     " unsupported (work a GPU would have done, refused by the CPU device), " +
                     std::to_string(faults) + (faults == 1 ? " fault" : " faults") +
                     " of the program";
  if (outcome.signaled)
    line += "; the program was killed by signal " + std::to_string(outcome.signal) + " (" +
            strsignal(outcome.signal) + ")";
  else if (status != outcome.exit_status)
    line += "; exit status " + std::to_string(status) + " instead of the program's " +
            std::to_string(outcome.exit_status) +
            (error_exitcode != 0 ? " (--error-exitcode)" : ": the run proves nothing");
  std::fprintf(stderr, "%s\n", line.c_str());
  return status;
}

} // namespace

int main(int argc, char **argv) {
  bool trace = false;
  std::string failures, threads, engine;
  int error_exitcode = 0; // 0: faults of the program pass through
  int index = 1;
  for (; index < argc; ++index) {
    std::string option = argv[index];
    if (option == "--") {
      ++index;
      break;
    }
    if (option.empty() || option[0] != '-')
      break;
    std::string value;
    bool has_inline_value = false;
    if (size_t equals = option.find('=');
        option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
      has_inline_value = true;
    }
    auto take_value = [&](const char *what) -> bool {
      if (has_inline_value)
        return true;
      if (index + 1 >= argc)
        return false;
      value = argv[++index];
      (void)what;
      return true;
    };
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--trace" && !has_inline_value) {
      trace = true;
    } else if (option == "--fail") {
      if (!take_value("NAME"))
        return usage_error("option '--fail' needs a call name");
      std::string error;
      if (!runtime::parse_failure_request(value, error))
        return usage_error("--fail: " + error);
      failures += (failures.empty() ? "" : ",") + value;
    } else if (option == "--threads") {
      if (!take_value("N"))
        return usage_error("option '--threads' needs a number");
      char *end = nullptr;
      errno = 0;
      unsigned long count = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || count < 1 || count > 4096 ||
          value[0] == '-' || value[0] == '+')
        return usage_error("--threads: '" + value + "' is not a thread count from 1 to 4096");
      threads = value;
    } else if (option == "--engine") {
      if (!take_value("NAME"))
        return usage_error("option '--engine' needs interpreter, compiler or auto");
      if (value != "interpreter" && value != "compiler" && value != "auto")
        return usage_error("--engine: '" + value + "' is not interpreter, compiler or auto");
      engine = value;
    } else if (option == "--error-exitcode") {
      if (!take_value("N"))
        return usage_error("option '--error-exitcode' needs a number");
      char *end = nullptr;
      long status = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || status < 1 || status > 255 || value[0] == '+')
        return usage_error("--error-exitcode: '" + value + "' is not an exit status from 1 to 255");
      error_exitcode = static_cast<int>(status);
    } else {
      return usage_error("unknown option '" + std::string(argv[index]) + "'");
    }
  }
  if (index >= argc)
    return usage_error("no PROGRAM given");

  const std::string program = launcher::find_program(argv[index]);
  if (program.empty()) {
    std::fprintf(stderr, "run-on-cpu: cannot run '%s': %s\n", argv[index], std::strerror(ENOENT));
    return kNotFound;
  }
  const std::string library = library_for(program, argv[index]);
  if (library.empty())
    return kCannotRun;
  // LD_PRELOAD separates entries by spaces and colons, so such a path cannot be preloaded.
  if (library.find_first_of(" :") != std::string::npos) {
    std::fprintf(stderr, "run-on-cpu: the CPU device's path must not contain ' ' or ':': %s\n",
                 library.c_str());
    return kCannotRun;
  }
  prepend_to_variable("LD_PRELOAD", library, ':');
#ifdef CPU_DEVICE_PRELOAD_FIRST
  // Sanitizer builds: the sanitizer's runtime must come before every other library.
  prepend_to_variable("LD_PRELOAD", CPU_DEVICE_PRELOAD_FIRST, ':');
#endif
  prepend_to_variable("LD_LIBRARY_PATH", library.substr(0, library.rfind('/')), ':');
  if (trace)
    setenv("CPU_DEVICE_TRACE", "1", 1);
  else
    unsetenv("CPU_DEVICE_TRACE");
  if (!failures.empty())
    setenv("CPU_DEVICE_FAIL", failures.c_str(), 1);
  else
    unsetenv("CPU_DEVICE_FAIL");
  if (!threads.empty())
    setenv("CPU_DEVICE_THREADS", threads.c_str(), 1);
  else
    unsetenv("CPU_DEVICE_THREADS");
  // Without --engine, CPU_DEVICE_ENGINE passes through (the interpreter when it is not set).
  if (!engine.empty())
    setenv("CPU_DEVICE_ENGINE", engine.c_str(), 1);

  const launcher::Outcome outcome =
      launcher::run_program(program, std::vector<char *>(argv + index, argv + argc + 1));
  if (!outcome.started) {
    std::fprintf(stderr, "run-on-cpu: cannot run '%s': %s\n", argv[index],
                 std::strerror(outcome.start_error));
    return outcome.start_error == ENOENT ? kNotFound : kCannotRun;
  }
  launcher::end_like(outcome, exit_status_for(outcome, error_exitcode));
}
