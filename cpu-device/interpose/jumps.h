// Function entries in loaded code overwritten with jumps to other functions (x86-64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interpose/symbol_table.h"

namespace interpose {

// Bytes a jump needs at an entry: an absolute one (jmp *0(%rip) and the target's address), or a
// relative one to a nearby slot that holds the absolute one.
constexpr size_t kAbsoluteJumpSize = 14, kRelativeJumpSize = 5;

// How many bytes at the start of `code` (at most `length`) are the no-operations assemblers
// pad functions with: nop in its one- to eleven-byte forms (0x66 and 0x2e prefixes), and int3.
size_t padding_length(const uint8_t *code, size_t length);

struct Redirection {
  std::string name;
  uintptr_t entry = 0;  // where the function starts in memory
  size_t room = 0;      // bytes from there that may be overwritten
  uintptr_t target = 0; // the function it becomes
};

// Overwrites every entry with a jump to its target, making the pages writable only meanwhile.
// `segments` are the object's loaded segments, `load_address` their displacement. An entry with
// too little room for either jump, or outside the segments, stops it before any entry changes:
// false, with the reason in `error`.
bool redirect(const std::vector<Redirection> &redirections,
              const std::vector<LoadSegment> &segments, uintptr_t load_address, std::string &error);

} // namespace interpose
