// initcheck in the interpreter: every store marks the bytes it wrote in the shadow of global or
// shared memory, and every load of bytes nothing wrote is reported.
#include <atomic>
#include <bit>
#include <cstdint>

#include "exec/interpreter/ops_memory.h"

namespace exec {
namespace {

// The shadow of an access: `bytes` a power of two up to 16 and the shadow aligned as the
// access is, so that it is set or tested a word at a time.
template <class Word> void set_words(uint8_t *shadow, uint32_t bytes) {
  constexpr Word ones = static_cast<Word>(0x0101010101010101ull);
  for (uint32_t k = 0; k < bytes; k += sizeof(Word))
    std::atomic_ref<Word>(*reinterpret_cast<Word *>(shadow + k))
        .store(ones, std::memory_order_relaxed);
}

void mark_written(uint8_t *shadow, uint32_t bytes) {
  switch (bytes) {
  case 1:
    std::atomic_ref<uint8_t>(*shadow).store(1, std::memory_order_relaxed);
    return;
  case 2:
    return set_words<uint16_t>(shadow, bytes);
  case 4:
    return set_words<uint32_t>(shadow, bytes);
  default:
    if (bytes % 8 == 0 && reinterpret_cast<uintptr_t>(shadow) % 8 == 0)
      return set_words<uint64_t>(shadow, bytes);
    for (uint32_t k = 0; k < bytes; ++k)
      std::atomic_ref<uint8_t>(shadow[k]).store(1, std::memory_order_relaxed);
  }
}

// True when every byte of the access was written.
bool all_written(const uint8_t *shadow, uint32_t bytes) {
  if (bytes % 8 == 0 && reinterpret_cast<uintptr_t>(shadow) % 8 == 0) {
    for (uint32_t k = 0; k < bytes; k += 8) {
      auto *word = const_cast<uint64_t *>(reinterpret_cast<const uint64_t *>(shadow + k));
      if (std::atomic_ref<uint64_t>(*word).load(std::memory_order_relaxed) != 0x0101010101010101ull)
        return false;
    }
    return true;
  }
  for (uint32_t k = 0; k < bytes; ++k)
    if (std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(shadow + k))
            .load(std::memory_order_relaxed) == 0)
      return false;
  return true;
}

} // namespace

void check_initialized_lanes(Lanes &w, uint32_t bytes, bool store, std::byte *const *where) {
  // A lane at the address the lane before it used finds what that one found.
  const std::byte *previous = nullptr;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = static_cast<uint32_t>(std::countr_zero(lanes));
    if (where[l] == previous)
      continue;
    previous = where[l];
    check_initialized(w, l, where[l], bytes, store);
  }
}

void check_initialized(Lanes &w, uint32_t lane, const std::byte *at, uint32_t bytes, bool store) {
  const BlockEnv &env = w.env;
  const uint64_t address = reinterpret_cast<uintptr_t>(at);
  uint8_t *shadow = nullptr;
  const bool in_shared = at >= env.shared && at < env.shared + env.shared_bytes;
  if (in_shared)
    shadow = env.shared_shadow + (at - env.shared);
  else if ((shadow = env.memory->init_shadow(address)) == nullptr)
    return; // local or parameter memory, or host memory registered with the device
  if (store) {
    mark_written(shadow, bytes);
    return;
  }
  if (all_written(shadow, bytes))
    return;
  // The allocation, or 0 for shared memory.
  const uint64_t key = in_shared ? 0 : env.memory->allocation_key(address);
  uint32_t unwritten = 0;
  for (uint32_t k = 0; k < bytes; ++k)
    unwritten += std::atomic_ref<uint8_t>(shadow[k]).load(std::memory_order_relaxed) == 0;
  const uint32_t pc = w.warp.group_pc;
  if (!env.tools->first(Fault::Kind::UninitializedRead, pc, key))
    return;
  const std::string what =
      unwritten == bytes ? "none of which" : std::to_string(unwritten) + " of which";
  std::string detail;
  if (key == 0) {
    const uint64_t offset = static_cast<uint64_t>(at - env.shared);
    detail = access_text(offset, bytes, false) + " (shared memory), " + what + " this block wrote";
  } else {
    std::string where = "global memory";
    if (std::optional<Allocation> allocation = env.memory->find(address))
      where = "offset " + with_separators(address - allocation->base) + " of a " +
              with_separators(allocation->bytes) + "-byte allocation at " + hex(allocation->base);
    detail = access_text(address, bytes, false) + " (" + where + "), " + what +
             " a copy, a set or a kernel wrote";
  }
  env.tools->note(w.warp, lane, pc, Fault::Kind::UninitializedRead, std::move(detail), address,
                  bytes);
}

} // namespace exec
