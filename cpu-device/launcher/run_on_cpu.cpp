// run-on-cpu: runs a CUDA program with the CPU device in place of the CUDA runtime.
//
// The CPU device is a library with the runtime's soname, built once per CUDA major version, on
// top of a library with the driver's soname (libcuda.so.1), which the runtime libraries need.
// run-on-cpu picks the one the program needs (its DT_NEEDED libcudart.so.N, or libcuda.so.1 for
// a program on the driver API alone) and preloads it, so that the dynamic loader satisfies that
// need with it whatever RPATH or RUNPATH the program carries. A program carrying the static
// runtime instead gets the library for that runtime's version and, for the dynamic loader, the
// audit library that sends the static runtime's calls to it (cpu-device/interpose/). Settings
// reach the library through CPU_DEVICE_* variables. The program runs as a child, with its own
// arguments and streams; its exit status passes through, unless the CPU device counted
// findings that make the run prove nothing (see kUnsupportedStatus).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/call_table.h"
#include "core/devices.h"
#include "launcher/explore.h"
#include "launcher/program_file.h"
#include "launcher/reports.h"
#include "launcher/supervise.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotRun = 126, kNotFound = 127;
// The program exited 0 although the CPU device refused work a GPU would have done.
constexpr int kUnsupportedStatus = 70;
// A log or report file could not be created or written.
constexpr int kReportNotWritten = 74;
// --explore found a schedule under which the program's run differs from the first one.
constexpr int kScheduleDependent = 3;
constexpr uint64_t kMaxExploredRuns = 1000000;
// The runtime a program gets when its file does not say (a script, say).
constexpr int kDefaultCudaMajor = 13;
constexpr int kBuiltCudaMajors[] = {12, 13};
constexpr char kStaticRuntimeAudit[] = "libcpu-device-static-runtime.so";
// The JIT linker's stand-in (on the driver's linker), loaded before any other copy of it; in a
// folder of its own beside the CPU device, which the library path does not name.
constexpr char kJitLinker[] = "jit-linker/libnvJitLink.so.13";
// The audit library writes jumps in x86-64 code only.
#ifdef __x86_64__
constexpr bool kRedirectsStaticRuntime = true;
#else
constexpr bool kRedirectsStaticRuntime = false;
#endif
// The driver API's library, which programs written against cuda.h need.
constexpr const char *kDriverLibrary = "libcuda.so.1";

const char *const kUsage =
    "Usage: run-on-cpu [options] PROGRAM [ARGS...]\n"
    "Runs PROGRAM, a CUDA program built by nvcc with the shared or the static CUDA runtime\n"
    "(nvcc's default), or written against the driver API, on the CPU device.\n"
    "\n"
    "Options:\n"
    "  --trace            write one line per runtime or driver call to standard error\n"
    "  --fail NAME[=ERR]  make the first call of NAME fail, with ERR or the call's usual\n"
    "                     error (for example --fail cudaMalloc); may be given more than once\n"
    "  --threads N        run blocks on N worker threads (default: one per core, but one\n"
    "                     per 4,096 CUDA threads of the grid at most)\n"
    "  --devices N        show N CPU devices, 1 to 64 (default 1); they share the host's\n"
    "                     memory and worker threads\n"
    "  --engine NAME      run kernels on NAME: auto (the default: a kernel is compiled to\n"
    "                     native code once its launches have taken 250 ms on the interpreter),\n"
    "                     interpreter, or compiler (each kernel compiled at its first launch)\n"
    "  --cache-dir DIR    keep compiled kernels in DIR (default: $CPU_DEVICE_CACHE_DIR, else\n"
    "                     $XDG_CACHE_HOME/cpu-device/kernels, else ~/.cache/cpu-device/kernels)\n"
    "  --no-cache         keep compiled kernels for the run only\n"
    "  --schedule SEED    run blocks, warps and the diverged lane groups of warps in an order\n"
    "                     drawn from SEED (0 to 2^64-1), on one thread: the same SEED gives\n"
    "                     the same order and the same output every time\n"
    "  --explore N        run PROGRAM up to N times (1 to 1,000,000), under the seeds 1, 2,\n"
    "                     ... (or from --schedule's SEED on), and stop at the first run whose\n"
    "                     exit status, output or findings differ from the first run's; show\n"
    "                     the first run's output and the command that replays the other\n"
    "  --progress         show a line of progress (blocks done, time) on standard error for\n"
    "                     a kernel that runs longer than a second; the default on a terminal\n"
    "  --watchdog SECONDS end the run when no block of a running kernel has finished for\n"
    "                     SECONDS (1 to 86400), saying where each unfinished warp is and\n"
    "                     what it waits for; exit status 71\n"
    "  --tool NAME        the checking tool: memcheck (the default: every memory access, and\n"
    "                     with a tool named, every free), synccheck (barriers and warp\n"
    "                     operations some threads miss), initcheck (reads of memory nothing\n"
    "                     wrote) or racecheck (shared memory that threads of a block, lanes\n"
    "                     of one warp too, use with no barrier or warp operation between,\n"
    "                     and global memory that threads use with no atomic, fence or\n"
    "                     barrier between); the tools run on the interpreter. With a tool\n"
    "                     named, the run ends with the line 'ERROR SUMMARY: N errors'\n"
    "  --leak-check full  report the device allocations not freed when the program exits\n"
    "                     (with memcheck; 'no' is the default)\n"
    "  --error-exitcode N exit with N (1 to 255) when the CPU device found anything: a fault\n"
    "                     of the program, or work it could not do; the run ends with the line\n"
    "                     'ERROR SUMMARY: N errors'\n"
    "  --log-file FILE    write the findings and the summary line to FILE instead of\n"
    "                     standard error\n"
    "  --report FILE      also write the findings to FILE: JSON when it ends in .json, SARIF\n"
    "                     2.1.0 when it ends in .sarif; may be given more than once\n"
    "  --version          show the version and exit\n"
    "  --static-plugins   also send the calls of a static CUDA runtime in the shared objects\n"
    "                     PROGRAM loads (plugins, Python extension modules) to the CPU device;\n"
    "                     implied when PROGRAM itself carries one\n"
    "  --help             show this help and exit\n"
    "  --                 end of options\n"
    "\n"
    "PROGRAM's own arguments and standard streams pass through unchanged, and so does its\n"
    "exit status, or the signal that killed it, except:\n"
    "  70       PROGRAM exited 0, but the CPU device refused work a GPU would have done\n"
    "           (an instruction or call it does not implement, an image it cannot use)\n"
    "  N        --error-exitcode N was given and anything was found\n"
    "  3        --explore found a run that differs from the first\n"
    "  71       --watchdog ended a kernel that made no progress\n"
    "  2        a bad option\n"
    "  74       a log or report file cannot be written\n"
    "  126/127  PROGRAM cannot be run on the CPU device (for instance a static-runtime\n"
    "           program stripped of its symbol table) / is not found\n"
    "When anything was found, a line on standard error counts it (with --error-exitcode,\n"
    "the summary line follows it).\n";

// A schedule seed: decimal digits, below 2^64.
std::optional<uint64_t> parse_seed(const std::string &text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const unsigned long long seed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0)
    return std::nullopt;
  return seed;
}

// The checking tools; the library reads the name from CPU_DEVICE_TOOL.
bool is_tool(const std::string &name) {
  for (const char *tool : {"memcheck", "synccheck", "initcheck", "racecheck"})
    if (name == tool)
      return true;
  return false;
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "run-on-cpu: %s\nTry 'run-on-cpu --help' for more information.\n",
               message.c_str());
  return kUsageError;
}

// The CPU device's library `name` beside the launcher in the build tree, or under lib/ after
// installation.
std::string find_library(const std::string &name) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return "";
  std::string dir(self, static_cast<size_t>(length));
  dir.resize(dir.rfind('/') + 1);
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
std::string library_for(const launcher::ProgramFile &file, const char *program_name) {
  int major = launcher::needed_cuda_runtime(file.needed);
  // Why the calls of a static runtime in the program cannot be sent to the CPU device, if so.
  const char *static_runtime_obstacle =
      !file.contains_static_runtime ? nullptr
      : !file.has_interpreter       ? "linked statically, so that no library can be loaded into it"
      : !file.is_x86_64 || !kRedirectsStaticRuntime
          ? "built for another machine than x86-64, the only one whose runtime calls the CPU "
            "device redirects"
      : file.static_runtime_major == 0
          ? "stripped of the symbol table that its runtime calls are found by"
          : nullptr;
  if (static_runtime_obstacle != nullptr) {
    std::fprintf(stderr,
                 "run-on-cpu: %s is built with the static CUDA runtime and %s; rebuild it with "
                 "-cudart shared to run it on the CPU device\n",
                 program_name, static_runtime_obstacle);
    return "";
  }
  if (file.contains_static_runtime)
    major = file.static_runtime_major;
  if (major == 0)
    for (const std::string &name : file.needed)
      if (name == kDriverLibrary) {
        std::string library = find_library(kDriverLibrary);
        if (library.empty())
          std::fprintf(stderr,
                       "run-on-cpu: %s needs %s; that CPU device library is not beside "
                       "run-on-cpu\n",
                       program_name, kDriverLibrary);
        return library;
      }
  if (major == 0)
    major = kDefaultCudaMajor;
  bool built = false;
  for (int known : kBuiltCudaMajors)
    built = built || known == major;
  std::string library = built ? find_library("libcudart.so." + std::to_string(major)) : "";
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

// A log or report file: created or truncated before the program runs, so that one that cannot
// be written stops the run at once, and written when the program has ended. Only the path the
// user gave is ever opened; nothing the program does chooses where reports go.
struct OutputFile {
  std::string path;
  launcher::ReportFormat format = launcher::ReportFormat::Json; // of a --report file
  int fd = -1;
};

bool open_output(OutputFile &file, const char *what) {
  file.fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (file.fd >= 0)
    return true;
  std::fprintf(stderr, "run-on-cpu: cannot write the %s '%s': %s\n", what, file.path.c_str(),
               std::strerror(errno));
  return false;
}

bool write_output(OutputFile &file, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(file.fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      std::fprintf(stderr, "run-on-cpu: cannot write '%s': %s\n", file.path.c_str(),
                   std::strerror(written < 0 ? errno : EIO));
      close(file.fd);
      return false;
    }
    done += static_cast<size_t>(written);
  }
  if (close(file.fd) != 0) {
    std::fprintf(stderr, "run-on-cpu: cannot write '%s': %s\n", file.path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// True when two of the files are one (the same path twice, or two names of one file).
bool same_file_twice(const std::vector<const OutputFile *> &files) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const OutputFile *file : files) {
    struct stat info;
    if (fstat(file->fd, &info) != 0)
      continue;
    for (const auto &[device, inode] : seen)
      if (device == info.st_dev && inode == info.st_ino) {
        std::fprintf(stderr, "run-on-cpu: '%s' is given for two reports\n", file->path.c_str());
        return true;
      }
    seen.emplace_back(info.st_dev, info.st_ino);
  }
  return false;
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
  bool trace = false, static_plugins = false;
  std::string failures, threads, engine, schedule, watchdog, devices, cache_dir;
  bool no_cache = false;
  std::string tool; // "" when --tool was not given
  bool progress = false, leak_check = false;
  int error_exitcode = 0; // 0: faults of the program pass through
  uint64_t explore_runs = 0;
  std::vector<std::string> replay_options; // the options but --explore and --schedule
  OutputFile log_file;
  std::vector<OutputFile> reports;
  int index = 1;
  for (; index < argc; ++index) {
    const int option_start = index;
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
    } else if (option == "--version" && !has_inline_value) {
      std::printf("run-on-cpu %s\n", CPU_DEVICE_VERSION);
      return 0;
    } else if (option == "--log-file") {
      if (!take_value("FILE") || value.empty())
        return usage_error("option '--log-file' needs a file name");
      log_file.path = value;
    } else if (option == "--report") {
      if (!take_value("FILE") || value.empty())
        return usage_error("option '--report' needs a file name");
      OutputFile report{value};
      if (value.ends_with(".json"))
        report.format = launcher::ReportFormat::Json;
      else if (value.ends_with(".sarif"))
        report.format = launcher::ReportFormat::Sarif;
      else
        return usage_error("--report: '" + value + "' ends in neither .json nor .sarif");
      reports.push_back(report);
    } else if (option == "--trace" && !has_inline_value) {
      trace = true;
    } else if (option == "--progress" && !has_inline_value) {
      progress = true;
    } else if (option == "--watchdog") {
      if (!take_value("SECONDS"))
        return usage_error("option '--watchdog' needs a number of seconds");
      const std::optional<uint64_t> seconds = parse_seed(value);
      if (!seconds || *seconds < 1 || *seconds > 86400)
        return usage_error("--watchdog: '" + value + "' is not a number of seconds from 1 to 86400");
      watchdog = value;
    } else if (option == "--static-plugins" && !has_inline_value) {
      static_plugins = true;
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
    } else if (option == "--devices") {
      if (!take_value("N"))
        return usage_error("option '--devices' needs a number");
      char *end = nullptr;
      errno = 0;
      unsigned long count = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || count < 1 ||
          count > unsigned(runtime::kMaxDevices) || value[0] == '-' || value[0] == '+')
        return usage_error("--devices: '" + value + "' is not a device count from 1 to " +
                           std::to_string(runtime::kMaxDevices));
      devices = value;
    } else if (option == "--engine") {
      if (!take_value("NAME"))
        return usage_error("option '--engine' needs interpreter, compiler or auto");
      if (value != "interpreter" && value != "compiler" && value != "auto")
        return usage_error("--engine: '" + value + "' is not interpreter, compiler or auto");
      engine = value;
    } else if (option == "--cache-dir") {
      if (!take_value("DIR") || value.empty())
        return usage_error("option '--cache-dir' needs a folder");
      cache_dir = value;
    } else if (option == "--no-cache" && !has_inline_value) {
      no_cache = true;
    } else if (option == "--schedule") {
      if (!take_value("SEED"))
        return usage_error("option '--schedule' needs a seed");
      if (!parse_seed(value))
        return usage_error("--schedule: '" + value + "' is not a seed (a number from 0 to 2^64-1)");
      schedule = value;
    } else if (option == "--explore") {
      if (!take_value("N"))
        return usage_error("option '--explore' needs a number of runs");
      const std::optional<uint64_t> runs = parse_seed(value);
      if (!runs || *runs < 1 || *runs > kMaxExploredRuns)
        return usage_error("--explore: '" + value + "' is not a number of runs from 1 to 1000000");
      explore_runs = *runs;
    } else if (option == "--tool") {
      if (!take_value("NAME"))
        return usage_error("option '--tool' needs a tool name");
      if (!is_tool(value))
        return usage_error("--tool: '" + value +
                           "' is none of memcheck, synccheck, initcheck and racecheck");
      tool = value;
    } else if (option == "--leak-check") {
      if (!take_value("full|no") || (value != "full" && value != "no"))
        return usage_error("option '--leak-check' takes 'full' or 'no'");
      leak_check = value == "full";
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
    if (option != "--explore" && option != "--schedule")
      replay_options.insert(replay_options.end(), argv + option_start, argv + index + 1);
  }
  if (index >= argc)
    return usage_error("no PROGRAM given");
  if (leak_check && !tool.empty() && tool != "memcheck")
    return usage_error("--leak-check full goes with memcheck, not with --tool " + tool);

  const std::string program = launcher::find_program(argv[index]);
  if (program.empty()) {
    std::fprintf(stderr, "run-on-cpu: cannot run '%s': %s\n", argv[index], std::strerror(ENOENT));
    return kNotFound;
  }
  const launcher::ProgramFile program_file = launcher::inspect_program(program);
  // The program carries its own runtime, whose calls are sent to the library.
  const bool static_runtime = program_file.contains_static_runtime;
  const std::string library = library_for(program_file, argv[index]);
  if (library.empty())
    return kCannotRun;
  // LD_PRELOAD separates entries by spaces and colons, so such a path cannot be preloaded.
  if (library.find_first_of(" :") != std::string::npos) {
    std::fprintf(stderr, "run-on-cpu: the CPU device's path must not contain ' ' or ':': %s\n",
                 library.c_str());
    return kCannotRun;
  }
  // The files are made only for a program that runs.
  std::vector<const OutputFile *> outputs;
  if (!log_file.path.empty()) {
    if (!open_output(log_file, "log file"))
      return kReportNotWritten;
    outputs.push_back(&log_file);
  }
  for (OutputFile &report : reports) {
    if (!open_output(report, "report"))
      return kReportNotWritten;
    outputs.push_back(&report);
  }
  if (same_file_twice(outputs))
    return kUsageError;
  // Loaded first, the stand-in is the nvJitLink that Python libraries find (they look for a
  // loaded one before their own wheels'), so they link PTX with the driver's linker. A program
  // that binds the call the stand-in leaves out gets the real library it needs instead (whose
  // machine code the CPU device then refuses, saying so).
  const std::string jit_linker = library.substr(0, library.rfind('/') + 1) + kJitLinker;
  if (!program_file.binds_jit_linker_version && access(jit_linker.c_str(), R_OK) == 0)
    prepend_to_variable("LD_PRELOAD", jit_linker, ':');
  // A static runtime in a shared object may be another CUDA version's than the program's: the
  // runtime libraries of every version built are loaded too (each binds only the calls of its
  // own symbol version), so that each object's calls reach the library of its own version.
  std::string device_libraries = library;
  if (static_runtime || static_plugins)
    for (int major : kBuiltCudaMajors) {
      const std::string other = find_library("libcudart.so." + std::to_string(major));
      if (!other.empty() && other != library && other.find_first_of(" :") == std::string::npos) {
        prepend_to_variable("LD_PRELOAD", other, ':');
        device_libraries += ":" + other;
      }
    }
  prepend_to_variable("LD_PRELOAD", library, ':');
  if (static_runtime || static_plugins) {
    // The audit library beside it sends the calls of a static CUDA runtime in the program and
    // in the shared objects it loads to the CPU device.
    const std::string audit = library.substr(0, library.rfind('/') + 1) + kStaticRuntimeAudit;
    if (access(audit.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "run-on-cpu: %s is missing beside the CPU device\n", audit.c_str());
      return kCannotRun;
    }
    prepend_to_variable("LD_AUDIT", audit, ':');
    setenv("CPU_DEVICE_LIBRARY", device_libraries.c_str(), 1);
#ifdef CPU_DEVICE_PRELOAD_FIRST
    // With an audit library the loader sets up the static TLS block before it loads the
    // preloaded libraries, whose initial-exec TLS must then fit in the block's spare room; a
    // sanitizer's runtime needs far more (ThreadSanitizer's some 770 KiB) than the default.
    prepend_to_variable("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=2097152", ':');
#endif
  }
#ifdef CPU_DEVICE_PRELOAD_FIRST
  // Sanitizer builds: the sanitizer's runtime must come before every other library.
  prepend_to_variable("LD_PRELOAD", CPU_DEVICE_PRELOAD_FIRST, ':');
#endif
  prepend_to_variable("LD_LIBRARY_PATH", library.substr(0, library.rfind('/')), ':');
  // CuPy compiles its kernels with NVRTC to machine code unless told to keep PTX, which is what
  // the CPU device runs; a user's own choice stays.
  setenv("CUPY_COMPILE_WITH_PTX", "1", 0);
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
  // The progress line is for a terminal, never for a log or a pipe unless asked for; never in
  // the captured streams of an exploration's runs, where its timing would differ run to run.
  if ((progress || isatty(STDERR_FILENO)) && explore_runs == 0)
    setenv("CPU_DEVICE_PROGRESS", "1", 1);
  else
    unsetenv("CPU_DEVICE_PROGRESS");
  if (!watchdog.empty())
    setenv("CPU_DEVICE_WATCHDOG", watchdog.c_str(), 1);
  else
    unsetenv("CPU_DEVICE_WATCHDOG");
  if (!schedule.empty())
    setenv("CPU_DEVICE_SCHEDULE", schedule.c_str(), 1);
  else
    unsetenv("CPU_DEVICE_SCHEDULE");
  // Without --devices, CPU_DEVICE_COUNT passes through (one device when it is not set).
  if (!devices.empty())
    setenv("CPU_DEVICE_COUNT", devices.c_str(), 1);
  if (!tool.empty())
    setenv("CPU_DEVICE_TOOL", tool.c_str(), 1);
  else
    unsetenv("CPU_DEVICE_TOOL");
  if (leak_check)
    setenv("CPU_DEVICE_LEAK_CHECK", "1", 1);
  else
    unsetenv("CPU_DEVICE_LEAK_CHECK");
  if (!log_file.path.empty())
    setenv(runtime::kLogToLauncherVariable, "1", 1);
  else
    unsetenv(runtime::kLogToLauncherVariable);
  // Without --engine, CPU_DEVICE_ENGINE passes through (auto when it is not set).
  if (!engine.empty())
    setenv("CPU_DEVICE_ENGINE", engine.c_str(), 1);
  // Without --cache-dir and --no-cache, the cache's variables pass through.
  if (!cache_dir.empty()) {
    setenv("CPU_DEVICE_CACHE_DIR", cache_dir.c_str(), 1);
    unsetenv("CPU_DEVICE_NO_CACHE");
  }
  if (no_cache)
    setenv("CPU_DEVICE_NO_CACHE", "1", 1);

  const std::vector<char *> program_argv(argv + index, argv + argc + 1);
  launcher::Outcome outcome;
  bool schedule_dependent = false;
  if (explore_runs != 0) {
    const uint64_t first_seed = schedule.empty() ? 1 : *parse_seed(schedule);
    const launcher::Exploration exploration =
        launcher::explore_schedules(program, program_argv, first_seed, explore_runs);
    outcome = exploration.first;
    auto replay = [&](uint64_t seed) {
      std::vector<std::string> words{argv[0]};
      words.insert(words.end(), replay_options.begin(), replay_options.end());
      words.push_back("--schedule");
      words.push_back(std::to_string(seed));
      words.insert(words.end(), argv + index, argv + argc);
      return launcher::shell_command(words);
    };
    if (exploration.differs) {
      schedule_dependent = true;
      std::fprintf(stderr,
                   "run-on-cpu: --explore: the run with seed %llu differs from the first (seed "
                   "%llu) in %s\nrun-on-cpu: replay it with: %s\n"
                   "run-on-cpu: and the first with: %s\n",
                   static_cast<unsigned long long>(exploration.differing_seed),
                   static_cast<unsigned long long>(first_seed), exploration.difference.c_str(),
                   replay(exploration.differing_seed).c_str(), replay(first_seed).c_str());
    } else if (outcome.started) {
      std::fprintf(stderr, "run-on-cpu: --explore: %llu runs (seeds %llu to %llu) all ended alike\n",
                   static_cast<unsigned long long>(exploration.runs),
                   static_cast<unsigned long long>(first_seed),
                   static_cast<unsigned long long>(first_seed + exploration.runs - 1));
    }
  } else {
    outcome = launcher::run_program(program, program_argv);
  }
  if (!outcome.started) {
    std::fprintf(stderr, "run-on-cpu: cannot run '%s': %s\n", argv[index],
                 std::strerror(outcome.start_error));
    return outcome.start_error == ENOENT ? kNotFound : kCannotRun;
  }
  int status = exit_status_for(outcome, error_exitcode);
  if (schedule_dependent)
    status = kScheduleDependent;
  launcher::RunSummary summary;
  summary.errors = count_of(outcome, runtime::Finding::Unsupported) +
                   count_of(outcome, runtime::Finding::ProgramFault);
  summary.dropped = outcome.reports_claimed > runtime::FindingCounts::kMaxReports
                        ? outcome.reports_claimed - runtime::FindingCounts::kMaxReports
                        : 0;
  summary.version = CPU_DEVICE_VERSION;
  // The summary line ends every run that asks for it, clean runs included.
  const std::string summary_line = launcher::error_summary(summary.errors) + "\n";
  bool written = true;
  if (!log_file.path.empty())
    written = write_output(log_file, launcher::log_text(outcome.reports, summary) + summary_line);
  else if (error_exitcode != 0 || !tool.empty() || leak_check)
    std::fputs(summary_line.c_str(), stderr);
  for (OutputFile &report : reports)
    written =
        write_output(report, launcher::report_document(report.format, outcome.reports, summary)) &&
        written;
  if (!written && status == 0)
    status = kReportNotWritten;
  if (schedule_dependent)
    std::exit(status); // not the first run's signal, if it had one: the verdict is the difference
  launcher::end_like(outcome, status);
}
