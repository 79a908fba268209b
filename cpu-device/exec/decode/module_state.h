// A module's own memory: its module-scope .global and .const variables, laid out once per
// loaded image in device memory and filled from their initializers, so that every kernel of the
// image sees the same variables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/memory/device_memory.h"
#include "exec/program/program.h"
#include "ptx/module.h"

namespace exec {

struct ModuleVariable {
  uint64_t address = 0; // a device address, inside a live allocation
  uint64_t bytes = 0;
  bool constant = false; // .const rather than .global
};

struct ModuleState {
  enum class Status { Ok, Invalid, Unsupported, OutOfMemory };
  Status status = Status::Ok;
  std::string message;
  std::unordered_map<std::string, ModuleVariable> variables;
  std::vector<void *> blocks; // the allocations that hold them

  const ModuleVariable *find(const std::string &name) const {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : &it->second;
  }
};

// The pointer value of function `name`: its position among the module's functions, counting
// the definition (with a body) rather than earlier declarations. 0 when there is none.
uint64_t function_address(const ptx::Module &module, const std::string &name);

// Lays out and initialises the .global and .const variables of `module` in `memory`.
ModuleState create_module_state(const ptx::Module &module, DeviceMemory &memory);
// Releases the variables' memory.
void release_module_state(ModuleState &state, DeviceMemory &memory);

} // namespace exec
