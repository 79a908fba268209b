// The audit library run-on-cpu gives the dynamic loader (LD_AUDIT) so that the calls of a
// static CUDA runtime linked into a program, or into a shared object it loads, reach the CPU
// device.
//
// nvcc links the static runtime by default. Such an object calls its own copy of every runtime
// call, which would reach for a driver. The loader tells this library of every object it maps
// and, once they are all mapped, before any of their constructors registers a device image;
// each object whose symbol table holds a static runtime then has the entry of every runtime call
// the CPU device exports overwritten with a jump to the CPU device's call of that name, in the
// CPU device library of the same CUDA version as that runtime (CUDA 12 and 13 lay out some
// structures differently). Nothing of the static runtime runs after. The library lives in the
// loader's audit namespace, apart from the program's: it reads the CPU device's exports from
// its file, not through dlsym.
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interpose/jumps.h"
#include "interpose/symbol_table.h"

namespace interpose {
namespace {

constexpr int kCannotRun = 126; // run-on-cpu's status for a program the CPU device cannot run
// Every static runtime defines it: the call each image's registration begins with. CUDA 12's
// also has the thread-named calls that CUDA 13 dropped.
constexpr std::string_view kRegistrationCall = "__cudaRegisterFatBinary",
                           kCuda12OnlyCall = "cudaThreadSynchronize";

bool is_runtime_name(std::string_view name) {
  return name.starts_with("cuda") || name.starts_with("__cuda");
}

// One CPU device library, libcudart.so.N, as run-on-cpu preloads it.
struct DeviceLibrary {
  std::string path;
  int major = 0;              // N
  link_map *map = nullptr;    // the library, once mapped
  std::map<std::string, uintptr_t> calls; // its exported calls, by name
};

struct State {
  std::vector<DeviceLibrary> devices; // in the order run-on-cpu lists them
  std::vector<link_map *> pending;    // objects mapped since the last consistent state
};

// N of a path ending in ".so.N", or 0.
int major_of(const std::string &path) {
  const size_t dot = path.rfind(".so.");
  if (dot == std::string::npos || dot + 4 >= path.size())
    return 0;
  int major = 0;
  for (size_t at = dot + 4; at < path.size(); ++at) {
    if (path[at] < '0' || path[at] > '9' || major > 1000)
      return 0;
    major = major * 10 + (path[at] - '0');
  }
  return major;
}

State &state() {
  static State instance;
  return instance;
}

[[noreturn]] void refuse(const std::string &object, const std::string &reason) {
  std::fprintf(stderr,
               "cpu-device: cannot send the calls of the static CUDA runtime in %s to the CPU "
               "device: %s\n",
               object.c_str(), reason.c_str());
  std::fflush(stderr);
  _exit(kCannotRun);
}

bool read_device_calls(DeviceLibrary &device) {
  const ElfSymbols exports =
      read_function_symbols(device.path, SymbolTable::Exported, is_runtime_name);
  for (const FunctionSymbol &function : exports.functions)
    device.calls.emplace(function.name, device.map->l_addr + function.address);
  return !device.calls.empty();
}

// Redirects the static runtime in the object at `path`, loaded `load_address` from its
// addresses, if it carries one.
void redirect_object(State &state, const std::string &path, const std::string &shown,
                     uintptr_t load_address) {
  const ElfSymbols symbols = read_function_symbols(path, SymbolTable::Full, is_runtime_name);
  bool carries_runtime = false, cuda12 = false;
  for (const FunctionSymbol &function : symbols.functions) {
    carries_runtime = carries_runtime || function.name == kRegistrationCall;
    cuda12 = cuda12 || function.name == kCuda12OnlyCall;
  }
  if (!carries_runtime)
    return;
  const int major = cuda12 ? 12 : 13;
#ifdef __x86_64__
  const bool redirectable = symbols.machine == EM_X86_64;
#else
  const bool redirectable = false;
#endif
  if (!redirectable)
    refuse(shown, "function entries are rewritten on x86-64 only");
  DeviceLibrary *device = nullptr;
  for (DeviceLibrary &candidate : state.devices)
    if (candidate.major == major && device == nullptr)
      device = &candidate;
  const std::string runtime = "CUDA " + std::to_string(major) + "'s runtime";
  if (device == nullptr)
    refuse(shown, "it carries " + runtime + ", and no CPU device library for it is listed");
  if (device->map == nullptr || (device->calls.empty() && !read_device_calls(*device)))
    refuse(shown, "it carries " + runtime + ", and the CPU device library for it (" +
                      device->path + ") is not loaded");
  std::map<uintptr_t, uintptr_t> targets; // entry -> the CPU device's call
  std::vector<Redirection> redirections;
  for (const FunctionSymbol &function : symbols.functions) {
    const auto call = device->calls.find(function.name);
    if (call == device->calls.end())
      continue; // not a runtime call: the object's own
    const uintptr_t entry = load_address + function.address;
    if (auto [at, inserted] = targets.emplace(entry, call->second); !inserted) {
      if (at->second == call->second)
        continue;
      refuse(shown, function.name + " shares its code with another runtime call");
    }
    const auto *code = reinterpret_cast<const uint8_t *>(entry);
    const size_t room =
        function.size + padding_length(code + function.size, function.extent - function.size);
    redirections.push_back({function.name, entry, room, call->second});
  }
  std::map<std::string, uintptr_t> seen;
  for (const Redirection &redirection : redirections)
    if (auto [at, inserted] = seen.emplace(redirection.name, redirection.entry); !inserted)
      refuse(shown, "it has two functions named " + redirection.name);
  std::string error;
  if (!redirect(redirections, symbols.segments, load_address, error))
    refuse(shown, error);
}

void redirect_pending(State &state) {
  std::vector<link_map *> objects;
  objects.swap(state.pending);
  for (link_map *object : objects) {
    const bool is_main = object->l_name == nullptr || object->l_name[0] == '\0';
    const std::string path = is_main ? "/proc/self/exe" : object->l_name;
    if (path.find('/') == std::string::npos)
      continue; // the vDSO, which has no file
    redirect_object(state, path, is_main ? "the program" : path, object->l_addr);
  }
}

} // namespace
} // namespace interpose

extern "C" {

// The interface this library uses (la_objopen, la_activity) is in every version of it.
__attribute__((visibility("default"))) unsigned la_version(unsigned version) {
  // The CPU device's libraries, separated by ':' (their paths hold none).
  const char *listed = std::getenv("CPU_DEVICE_LIBRARY");
  std::string paths = listed ? listed : "";
  for (size_t start = 0; start < paths.size();) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos)
      end = paths.size();
    if (end > start) {
      interpose::DeviceLibrary device;
      device.path = paths.substr(start, end - start);
      device.major = interpose::major_of(device.path);
      interpose::state().devices.push_back(std::move(device));
    }
    start = end + 1;
  }
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

__attribute__((visibility("default"))) unsigned la_objopen(link_map *map, Lmid_t lmid,
                                                           uintptr_t *cookie) {
  interpose::State &state = interpose::state();
  *cookie = reinterpret_cast<uintptr_t>(map);
  if (lmid != LM_ID_BASE)
    return 0;
  for (interpose::DeviceLibrary &device : state.devices)
    if (map->l_name != nullptr && device.path == map->l_name) {
      device.map = map;
      return 0;
    }
  state.pending.push_back(map);
  return 0;
}

// An object unloaded before the loader reached a consistent state (a dlopen whose dependencies
// are missing) is not looked at: its map is gone.
__attribute__((visibility("default"))) unsigned la_objclose(uintptr_t *cookie) {
  interpose::State &state = interpose::state();
  auto *map = reinterpret_cast<link_map *>(*cookie);
  std::erase(state.pending, map);
  for (interpose::DeviceLibrary &device : state.devices)
    if (device.map == map) {
      device.map = nullptr;
      device.calls.clear();
    }
  return 0;
}

__attribute__((visibility("default"))) void la_activity(uintptr_t *, unsigned flag) {
  if (flag == LA_ACT_CONSISTENT)
    interpose::redirect_pending(interpose::state());
}

} // extern "C"
