// The audit library run-on-cpu gives the dynamic loader (LD_AUDIT) so that the calls of a
// static CUDA runtime linked into a program, or into a shared object it loads, reach the CPU
// device.
//
// nvcc links the static runtime by default. Such an object calls its own copy of every runtime
// call, which would reach for a driver. The loader tells this library of every object it maps
// and, once they are all mapped, before any of their constructors registers a device image;
// each object whose symbol table holds a static runtime then has the entry of every runtime call
// the CPU device exports overwritten with a jump to the CPU device's call of that name. Nothing
// of the static runtime runs after. The library lives in the loader's audit namespace, apart
// from the program's: it reads the CPU device's exports from its file, not through dlsym.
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
// Every static runtime defines it: the call each image's registration begins with.
constexpr std::string_view kRegistrationCall = "__cudaRegisterFatBinary";

bool is_runtime_name(std::string_view name) {
  return name.starts_with("cuda") || name.starts_with("__cuda");
}

struct State {
  std::string device_path;    // the CPU device library, as run-on-cpu preloads it
  link_map *device = nullptr; // that library, once mapped
  std::map<std::string, uintptr_t> device_calls; // its exported calls, by name
  std::vector<link_map *> pending;               // objects mapped since the last consistent state
};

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

bool read_device_calls(State &state) {
  const ElfSymbols exports =
      read_function_symbols(state.device_path, SymbolTable::Exported, is_runtime_name);
  for (const FunctionSymbol &function : exports.functions)
    state.device_calls.emplace(function.name, state.device->l_addr + function.address);
  return !state.device_calls.empty();
}

// Redirects the static runtime in the object at `path`, loaded `load_address` from its
// addresses, if it carries one.
void redirect_object(State &state, const std::string &path, const std::string &shown,
                     uintptr_t load_address) {
  const ElfSymbols symbols = read_function_symbols(path, SymbolTable::Full, is_runtime_name);
  bool carries_runtime = false;
  for (const FunctionSymbol &function : symbols.functions)
    carries_runtime = carries_runtime || function.name == kRegistrationCall;
  if (!carries_runtime)
    return;
#ifdef __x86_64__
  const bool redirectable = symbols.machine == EM_X86_64;
#else
  const bool redirectable = false;
#endif
  if (!redirectable)
    refuse(shown, "function entries are rewritten on x86-64 only");
  if (state.device == nullptr || (state.device_calls.empty() && !read_device_calls(state)))
    refuse(shown, "the CPU device library (" + state.device_path + ") is not loaded");
  std::map<uintptr_t, uintptr_t> targets; // entry -> the CPU device's call
  std::vector<Redirection> redirections;
  for (const FunctionSymbol &function : symbols.functions) {
    const auto call = state.device_calls.find(function.name);
    if (call == state.device_calls.end())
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
  const char *device = std::getenv("CPU_DEVICE_LIBRARY");
  interpose::state().device_path = device ? device : "";
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

__attribute__((visibility("default"))) unsigned la_objopen(link_map *map, Lmid_t lmid,
                                                           uintptr_t *cookie) {
  interpose::State &state = interpose::state();
  *cookie = reinterpret_cast<uintptr_t>(map);
  if (lmid != LM_ID_BASE)
    return 0;
  if (map->l_name != nullptr && !state.device_path.empty() && state.device_path == map->l_name)
    state.device = map;
  else
    state.pending.push_back(map);
  return 0;
}

// An object unloaded before the loader reached a consistent state (a dlopen whose dependencies
// are missing) is not looked at: its map is gone.
__attribute__((visibility("default"))) unsigned la_objclose(uintptr_t *cookie) {
  interpose::State &state = interpose::state();
  auto *map = reinterpret_cast<link_map *>(*cookie);
  std::erase(state.pending, map);
  if (state.device == map) {
    state.device = nullptr;
    state.device_calls.clear();
  }
  return 0;
}

__attribute__((visibility("default"))) void la_activity(uintptr_t *, unsigned flag) {
  if (flag == LA_ACT_CONSISTENT)
    interpose::redirect_pending(interpose::state());
}

} // extern "C"
