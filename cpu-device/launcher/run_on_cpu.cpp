// run-on-cpu: runs a CUDA program with the CPU device in place of the CUDA runtime.
//
// The CPU device is a library with the runtime's soname. Preloading it makes the dynamic loader
// satisfy the program's need for libcudart.so.13 with it, whatever RPATH or RUNPATH the program
// carries. Settings reach the library through CPU_DEVICE_* variables; then the program replaces
// this process, so its arguments, streams and exit status are its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/call_table.h"

namespace {

constexpr int kUsageError = 2;
constexpr const char *kLibraryName = "libcudart.so.13";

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
    "  --help             show this help and exit\n"
    "  --                 end of options\n"
    "\n"
    "PROGRAM's own arguments, standard streams and exit status pass through unchanged.\n"
    "Exit status 2: a bad option; 126/127: PROGRAM cannot be run or is not found.\n";

int usage_error(const std::string &message) {
  std::fprintf(stderr, "run-on-cpu: %s\nTry 'run-on-cpu --help' for more information.\n",
               message.c_str());
  return kUsageError;
}

// The library beside the launcher in the build tree, or under lib/ after installation.
std::string find_library() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return "";
  std::filesystem::path dir = self.parent_path();
  for (const std::filesystem::path &candidate :
       {dir / "cpu-device" / kLibraryName, dir / CPU_DEVICE_INSTALLED_LIBRARY_DIR / kLibraryName}) {
    if (std::filesystem::exists(candidate, error))
      return std::filesystem::weakly_canonical(candidate, error).string();
  }
  return "";
}

void prepend_to_variable(const char *name, const std::string &value, char separator) {
  const char *old = std::getenv(name);
  std::string updated = value;
  if (old && *old)
    updated += separator + std::string(old);
  setenv(name, updated.c_str(), 1);
}

} // namespace

int main(int argc, char **argv) {
  bool trace = false;
  std::string failures, threads;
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
    } else {
      return usage_error("unknown option '" + std::string(argv[index]) + "'");
    }
  }
  if (index >= argc)
    return usage_error("no PROGRAM given");

  std::string library = find_library();
  if (library.empty()) {
    std::fprintf(stderr, "run-on-cpu: cannot find the CPU device (%s) beside %s\n", kLibraryName,
                 argv[0]);
    return kUsageError;
  }
  // LD_PRELOAD separates entries by spaces and colons, so such a path cannot be preloaded.
  if (library.find_first_of(" :") != std::string::npos) {
    std::fprintf(stderr, "run-on-cpu: the CPU device's path must not contain ' ' or ':': %s\n",
                 library.c_str());
    return kUsageError;
  }
  prepend_to_variable("LD_PRELOAD", library, ':');
#ifdef CPU_DEVICE_PRELOAD_FIRST
  // Sanitizer builds: the sanitizer's runtime must come before every other library.
  prepend_to_variable("LD_PRELOAD", CPU_DEVICE_PRELOAD_FIRST, ':');
#endif
  prepend_to_variable("LD_LIBRARY_PATH", std::filesystem::path(library).parent_path().string(),
                      ':');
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

  execvp(argv[index], argv + index);
  int error = errno;
  std::fprintf(stderr, "run-on-cpu: cannot run '%s': %s\n", argv[index], std::strerror(error));
  return error == ENOENT ? 127 : 126;
}
