// initcheck in the interpreter: every store marks the bytes it wrote in the shadow of global or
// shared memory, and every load of bytes nothing wrote is reported.
#include <atomic>

#include "exec/interpreter/ops_memory.h"

namespace exec {

void check_initialized(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  const uint64_t address = reinterpret_cast<uintptr_t>(at);
  uint8_t *shadow = nullptr;
  uint64_t key = 0; // the allocation, or 0 for shared memory
  if (at >= env.shared && at < env.shared + env.shared_bytes) {
    shadow = env.shared_shadow + (at - env.shared);
  } else if ((shadow = env.memory->init_shadow(address)) != nullptr) {
    key = env.memory->allocation_key(address);
  } else {
    return; // local or parameter memory, or host memory registered with the device
  }
  if (store) {
    for (uint32_t k = 0; k < bytes; ++k)
      std::atomic_ref<uint8_t>(shadow[k]).store(1, std::memory_order_relaxed);
    return;
  }
  uint32_t unwritten = 0;
  for (uint32_t k = 0; k < bytes; ++k)
    unwritten += std::atomic_ref<uint8_t>(shadow[k]).load(std::memory_order_relaxed) == 0;
  if (unwritten == 0)
    return;
  const uint32_t pc = w.warp.group_pc;
  if (!env.tools->first(Fault::Kind::UninitializedRead, pc, key))
    return;
  const std::string what = unwritten == bytes ? "none of which" : std::to_string(unwritten) +
                                                                      " of which";
  std::string detail;
  if (key == 0) {
    const uint64_t offset = static_cast<uint64_t>(at - env.shared);
    detail = access_text(offset, bytes, false) + " (shared memory), " + what +
             " this block wrote";
  } else {
    std::string where = "global memory";
    if (std::optional<Allocation> allocation = env.memory->find(address))
      where = "offset " + with_separators(address - allocation->base) + " of a " +
              with_separators(allocation->bytes) + "-byte allocation at " +
              hex(allocation->base);
    detail = access_text(address, bytes, false) + " (" + where + "), " + what +
             " a copy, a set or a kernel wrote";
  }
  env.tools->note(w.warp, lane, pc, Fault::Kind::UninitializedRead, std::move(detail), address,
                  bytes);
}

} // namespace exec
