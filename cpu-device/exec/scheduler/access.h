// Where an access lands: a lane's address resolved in its state space and checked (alignment,
// and the allocation, shared, local or parameter memory it must lie in), with the fault text
// every engine reports. The interpreter and the compiler's run-time both resolve through here,
// so that they fault alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "exec/scheduler/engine.h"

namespace exec {

inline std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "store of 4 bytes at 0x1000": the start of every access fault's detail.
inline std::string access_text(uint64_t address, uint32_t bytes, bool store) {
  return std::string(store ? "store of " : "load of ") + std::to_string(bytes) +
         (bytes == 1 ? " byte at " : " bytes at ") + hex(address);
}

// What an access that faults records, through the engine's `fail(kind, detail)`.
template <class Fail>
std::byte *in_buffer(Fail &fail, std::byte *base, uint64_t size, uint64_t offset, uint64_t address,
                     uint32_t bytes, bool store, const char *space) {
  if (offset <= size && bytes <= size - offset)
    return base + offset;
  return fail(Fault::Kind::IllegalAddress, access_text(address, bytes, store) + " is outside the " +
                                               std::to_string(size) + " bytes of " + space +
                                               " memory");
}

template <class Fail>
[[gnu::noinline, gnu::cold]] std::byte *fail_global(Fail &fail, const BlockEnv &env,
                                                    uint64_t address, uint32_t bytes, bool store,
                                                    bool generic) {
  return fail(Fault::Kind::IllegalAddress,
              access_text(address, bytes, store) +
                  (generic ? " (a generic address of global memory) is " : " (global memory) is ") +
                  env.memory->describe_outside(address, bytes));
}

template <class Fail>
inline std::byte *in_global(Fail &fail, const BlockEnv &env, uint64_t address, uint32_t bytes,
                            bool store, bool generic = false) {
  if (env.memory->contains(address, bytes))
    return reinterpret_cast<std::byte *>(address);
  return fail_global(fail, env, address, bytes, store, generic);
}

// Where an access of `bytes` (a power of two) at `address` in `space` lands, for a lane whose
// local memory starts at `local`; nullptr after `fail` recorded the fault.
template <class Fail>
inline std::byte *resolve_access(Fail &fail, const BlockEnv &env, std::byte *local, Space space,
                                 uint64_t address, uint32_t bytes, bool store) {
  if ((address & (bytes - 1)) != 0)
    return fail(Fault::Kind::MisalignedAddress, access_text(address, bytes, store) +
                                                    " is not aligned to " +
                                                    std::to_string(bytes) + " bytes");
  switch (space) {
  case Space::Global:
    return in_global(fail, env, address, bytes, store);
  case Space::Shared:
    return in_buffer(fail, env.shared, env.shared_bytes, address, address, bytes, store, "shared");
  case Space::Local:
    return in_buffer(fail, local, env.local_stride, address, address, bytes, store, "local");
  case Space::Param:
    return in_buffer(fail, const_cast<std::byte *>(env.params), env.param_bytes, address, address,
                     bytes, store, "parameter");
  case Space::Generic:
    break;
  }
  if (address - env.shared_window < DeviceMemory::kWindowBytes)
    return in_buffer(fail, env.shared, env.shared_bytes, address - env.shared_window, address,
                     bytes, store, "shared");
  if (address - env.local_window < DeviceMemory::kWindowBytes)
    return in_buffer(fail, local, env.local_stride, address - env.local_window, address, bytes,
                     store, "local");
  if (address - env.param_window < DeviceMemory::kParamWindowBytes) {
    // A kernel's parameters are read-only, through their generic address as through ld.param.
    if (store)
      return fail(Fault::Kind::IllegalAddress,
                  access_text(address, bytes, store) +
                      " is in the kernel's parameters, which are read-only");
    return in_buffer(fail, const_cast<std::byte *>(env.params), env.param_bytes,
                     address - env.param_window, address, bytes, store, "parameter");
  }
  return in_global(fail, env, address, bytes, store, true);
}

} // namespace exec
